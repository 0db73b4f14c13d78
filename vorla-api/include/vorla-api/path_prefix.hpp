#pragma once

#include <optional>
#include <string>

namespace vorla::api {

// A route's path prefix in its one stored form: trimmed, no trailing "/",
// exactly one leading "/" ("api/" -> "/api"). Absent, empty or slashes only
// give no prefix. One holding a control character is not trimmed, so that
// it is refused whole rather than cut short.
std::optional<std::string> normalize_prefix(std::optional<std::string> const& prefix);

}
