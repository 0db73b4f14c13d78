#pragma once

// A node's life on the edge: registration, heartbeats, the listing and removal.

#include <vorla-api/api_records.hpp>
#include "vorlad/serve/app_state.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/http/headers.hpp>
#include <vorla-core/runtime.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vorla::edge {

struct OverlayConfig;

// POST /v1/register (enrollment token).
core::Task<api::RegisterResp> handle_register(AppState state, core::Headers headers, api::RegisterReq request);
// POST /v1/nodes/:id/heartbeat (node token).
core::Task<api::OkResp> handle_heartbeat(AppState state, core::Headers headers, std::string node_id);
// GET /v1/nodes (enrollment token).
core::Task<api::NodesResp> handle_list_nodes(AppState state, core::Headers headers);
// DELETE /v1/nodes/:id (node token).
core::Task<api::OkResp> handle_delete_node(AppState state, core::Headers headers, std::string node_id);

// The registration's store writes, on the blocking pool; the handler then
// awaits the reconciliation that makes them real.
api::RegisterResp register_blocking(AppState const& state, api::RegisterReq const& request, std::int64_t now);

// The first address of the overlay range that is neither the hub's nor
// stored; EdgeError PoolExhausted when none is left.
boost::asio::ip::address_v4 allocate_tunnel_ip(
    OverlayConfig const& overlay, std::vector<boost::asio::ip::address_v4> const& used);

// One view per node, in the nodes' order, each with its own services.
std::vector<api::NodeView> node_views(std::vector<NodeRow> const& nodes, std::vector<ServiceRow> const& services);

// 44 characters of standard base64 that decode to 32 bytes.
bool is_wireguard_key(std::string_view text);

// The wall clock in whole Unix seconds; before 1970 counts as 0.
std::int64_t unix_now();

}
