#pragma once

// The host names a service may be exposed under, and when two spellings name
// one host.

#include <string>
#include <string_view>

namespace vorla::edge {

struct VorladConfig;

// The host as DNS compares it: every trailing "." removed, ASCII letters in
// lower case. It is also how the host is written wherever it leaves the
// edge (the Traefik rule, the DNS record's name), whatever spelling a row
// was stored with.
std::string host_key(std::string_view host);

// The edge's own API name, whose A record the edge keeps: the
// `control_plane_host` of the DNS section, or empty.
std::string_view edge_host(VorladConfig const& config);

// Whether host, in any spelling, is the edge's own name (none when empty).
bool is_edge_host(std::string_view host, std::string_view edge_host);

// "host {} belongs to the edge itself"
std::string edge_host_taken(std::string_view host);

}
