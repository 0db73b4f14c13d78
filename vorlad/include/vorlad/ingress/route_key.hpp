#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorla::edge {

// Whether two services claim the same route: host_key of the host, U+0000,
// then the normalised prefix (nothing when there is none).
std::string route_key(std::string_view host, std::optional<std::string> const& prefix);

}
