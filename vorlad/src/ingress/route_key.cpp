#include "vorlad/ingress/route_key.hpp"

#include "vorlad/ingress/host_name.hpp"

namespace vorla::edge {

std::string route_key(std::string_view host, std::optional<std::string> const& prefix)
{
    // The key is the host key, a NUL, then the prefix, so a missing prefix and an empty one give
    // the same key.
    std::string key = host_key(host);
    key += '\0';
    if (prefix)
        key += *prefix;
    return key;
}

}
