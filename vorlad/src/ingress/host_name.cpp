/*
 * Brings host names to one comparable form, lowercase with trailing dots dropped, and tests a name
 * against the edge's own control-plane host from the configuration.
 */
#include "vorlad/ingress/host_name.hpp"

#include "vorlad/config/config.hpp"

#include <fmt/format.h>

namespace vorla::edge {

namespace {

std::string_view without_trailing_dots(std::string_view host)
{
    while (host.ends_with('.'))
        host.remove_suffix(1);
    return host;
}

}

std::string host_key(std::string_view host)
{
    std::string key;
    // Only ASCII A–Z are lowered and every other byte is kept, so "Api.Example.COM." becomes
    // "api.example.com".
    for (char c : without_trailing_dots(host))
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
}

std::string_view edge_host(VorladConfig const& config)
{
    return config.dns ? std::string_view(config.dns->control_plane_host) : std::string_view();
}

bool is_edge_host(std::string_view host, std::string_view edge_host)
{
    // An empty edge host, as edge_host gives without DNS configured, matches no name.
    return !edge_host.empty() && host_key(host) == host_key(edge_host);
}

std::string edge_host_taken(std::string_view host)
{
    return fmt::format("host {} belongs to the edge itself", host);
}

}
