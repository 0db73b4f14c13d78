#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorla::core {

// The standard reason phrase of a status code ("Not Found" for 404), or
// nullopt for a number that has none.
std::optional<std::string_view> reason_phrase(unsigned status);

// The number, a blank and the reason phrase: "404 Not Found", or
// "599 <unknown status code>" for a number without a phrase.
std::string status_text(unsigned status);

}
