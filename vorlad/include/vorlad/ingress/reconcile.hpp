#pragma once

// The step that makes the hub's WireGuard peers and the ingress file match
// the store. It compares nothing: every call imposes the whole peer set and
// rewrites the whole file from a fresh read of the store.

#include "vorlad/ingress/ingress_writer.hpp"

#include <vorla-wg/backend.hpp>

#include <functional>
#include <string>
#include <vector>

namespace vorla::edge {

class Store;
struct NodeRow;
struct RouteRow;
struct VorladConfig;

// Active nodes become the hub's peers, their services the ingress routes.
// Whole reconciliations never overlap: an advisory lock on "{database}.lock",
// shared with the edge-local commands, is held from the first read to the
// file write. The server's requests share runs through its Reconciler. The first failing step ends
// the call; what it already changed stays. before_store_read is called once,
// after the hub has been read and right before the store is: a change stored
// before that call is in what this run makes real.
void reconcile(Store& store, wg::WgBackend& wg, IngressWriter& ingress,
    std::function<void()> const& before_store_read = {});

// Creates the hub interface when missing and gives it the hub address with
// the overlay's prefix, the hub key and the listen port. Its peers stay for
// the next reconcile to sort out, so that tunnels survive a restart.
// A malformed overlay cidr fails before the kernel is touched.
void configure_hub_interface(wg::WgBackend& wg, VorladConfig const& config, std::string const& private_key);

// The node's one address as its only allowed IP; no endpoint, no keepalive.
wg::PeerSpec peer_for_node(NodeRow const& node);

// A peer per active node; one that the hub does not hold (re-added after
// its node was dead) gets the endpoint the hub last knew for its key. Peers
// of the hub that are about to go leave their endpoint in the store.
std::vector<wg::PeerSpec> desired_peers(Store& store, std::vector<wg::PeerStatus> const& on_hub);

// "vorla-{node}-{service}" reached at "http://{tunnel_ip}:{port}" over TLS.
IngressRoute route_for_row(RouteRow const& row);
std::vector<IngressRoute> collect_routes(std::vector<RouteRow> const& rows);

}
