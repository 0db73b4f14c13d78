#pragma once

// The host names a service may be exposed under, and when two spellings name
// one host.

#include <optional>
#include <string>
#include <string_view>

namespace vorla::edge {

struct VorladConfig;

// The host as DNS compares it: every trailing "." removed, ASCII letters in
// lower case.
std::string host_key(std::string_view host);

// Why host is no DNS name, as a message naming it and the rule it breaks, or
// nothing when it is one: labels of letters, digits and hyphens, 1 to 63
// characters each, neither beginning nor ending with a hyphen, 253
// characters at most. Trailing dots and letter case are free.
std::optional<std::string> host_name_fault(std::string_view host);

// The edge's own API name, whose A record the edge keeps: the
// `control_plane_host` of the DNS section, or empty.
std::string_view edge_host(VorladConfig const& config);

// Whether host, in any spelling, is the edge's own name (none when empty).
bool is_edge_host(std::string_view host, std::string_view edge_host);

// "host {} belongs to the edge itself"
std::string edge_host_taken(std::string_view host);

}
