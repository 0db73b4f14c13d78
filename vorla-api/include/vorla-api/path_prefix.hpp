#pragma once

#include <optional>
#include <string>

namespace vorla::api {

// A route's path prefix in its one stored form: trimmed, no trailing "/",
// exactly one leading "/" ("api/" -> "/api"). Absent, empty or slashes only
// give no prefix.
std::optional<std::string> normalize_prefix(std::optional<std::string> const& prefix);

}
