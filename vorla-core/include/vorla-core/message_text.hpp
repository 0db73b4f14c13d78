#pragma once

#include <string>
#include <string_view>

namespace vorla::core {

// A found text as the file readers show it in their messages: in double
// quotes, with quotes, backslashes and control characters escaped.
std::string quote_for_message(std::string_view text);

}
