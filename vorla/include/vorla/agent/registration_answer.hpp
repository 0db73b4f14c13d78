#pragma once

#include <vorla-api/api_records.hpp>
#include <vorla-wg/driver/link.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::node {

// The edge's registration answer steers this host's routing table: the hub
// peer's allowed IPs become routes through the tunnel. Throws an Error naming
// the field unless `overlay_cidr` is a private IPv4 network (10/8,
// 172.16/12, 192.168/16 or 100.64/10) of prefix 8 to 30, `server.allowed_ips`
// is exactly that network, `prefix` is its prefix and `tunnel_ip` lies
// inside it. Checked before anything is saved or configured.
void check_registration_answer(api::RegisterResp const& answer);

// A network is this host's when another of its links than the tunnel
// (interface) holds an address or a route in it: an overlay laid over it
// would take the host's own traffic there to the edge. Names the first of
// networks that the overlay (holding tunnel_ip) lies over, its link and the
// range they share; nothing when it lies over none. An overlay or address
// that does not parse lies over nothing here (check_registration_answer
// refuses it).
std::optional<std::string> overlay_over_host_network(std::string_view overlay, std::string_view tunnel_ip,
    std::string const& interface, std::vector<wg::HostNetwork> const& networks);

// This host's networks but those of the links that hold the node's key
// (private_key): its own tunnels, also another agent's of the same key.
// Reads them over rtnetlink: blocks.
std::vector<wg::HostNetwork> networks_not_of_key(std::string const& private_key);

// Throws the edge's answer back, naming overlay_cidr and where it lies over
// networks_not_of_key, when it does. Blocks.
void check_overlay_clear_of_host(
    api::RegisterResp const& answer, std::string const& interface, std::string const& private_key);

}
