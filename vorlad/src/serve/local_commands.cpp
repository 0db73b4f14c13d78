/*
 * Runs the edge-local commands straight against the database. Listing nodes or services only reads
 * the store. Forcing a reconcile and removing a node first go through bring_up_hub, which opens
 * the existing store, configures the hub interface with the stored private key and builds the
 * ingress writer. They then reconcile store, interface and ingress, and print the outcome.
 */
#include "vorlad/serve/local_commands.hpp"

#include "vorlad/config/config.hpp"
#include "vorlad/api/fleet_log.hpp"
#include "vorlad/ingress/ingress_writer.hpp"
#include "vorlad/ingress/reconcile.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_output.hpp>
#include <vorla-wg/backend.hpp>

#include <fmt/format.h>

namespace vorla::edge {

using core::escape_control;
using core::pad_right;
using core::write_stdout;

namespace {

// The set-up that `reconcile` and `node-rm` share, in their order.
struct Edge {
    std::shared_ptr<Store> store;
    std::unique_ptr<wg::WgBackend> wg;
    std::shared_ptr<IngressWriter> ingress;
};

Edge bring_up_hub(VorladConfig const& config)
{
    Edge edge;
    edge.store = Store::open_existing(config.database);
    auto keys = edge.store->server_keypair();
    edge.wg = std::make_unique<wg::NetlinkWg>(config.wg.interface);
    edge.ingress = build_ingress_writer(config.ingress);
    // This runs last because it needs the key read from the store; the interface holds no peers
    // until the caller reconciles.
    configure_hub_interface(*edge.wg, config, keys.private_key);
    return edge;
}

}

void force_reconcile(VorladConfig const& config)
{
    auto edge = bring_up_hub(config);
    reconcile(*edge.store, *edge.wg, *edge.ingress);
    auto active = edge.store->active_nodes();
    write_stdout(fmt::format("reconciled: {} active node(s); ingress -> {}/{}\n", active.size(),
        config.ingress.dynamic_dir, config.ingress.output_file));
}

void print_nodes(VorladConfig const& config)
{
    auto store = Store::open_existing(config.database);
    write_stdout(fmt::format("{} {} {} {} LAST_SEEN\n", pad_right("ID", 34), pad_right("NAME", 16),
        pad_right("TUNNEL_IP", 13), pad_right("STATUS", 7)));
    for (auto const& node : store->list_nodes()) {
        write_stdout(fmt::format("{} {} {} {} {}\n", pad_right(escape_control(node.id), 34),
            pad_right(escape_control(node.name), 16), pad_right(escape_control(node.tunnel_ip), 13),
            pad_right(to_text(node.status), 7), node.last_seen));
    }
}

void print_services(VorladConfig const& config)
{
    auto store = Store::open_existing(config.database);
    write_stdout(fmt::format("{} {} {} AUTH\n", pad_right("NAME", 24), pad_right("ROUTE", 36), pad_right("PORT", 6)));
    for (auto const& service : store->list_services()) {
        // The route is the host followed by the path prefix, and an absent prefix adds nothing:
        // host a.example with prefix /x shows as a.example/x.
        std::string route = escape_control(service.host + service.path_prefix.value_or(""));
        // The value shows "basic" only when auth is present and lists at least one basic entry; an
        // empty list prints a dash.
        bool has_users = service.auth && !service.auth->basic.empty();
        write_stdout(fmt::format("{} {} {} {}\n", pad_right(escape_control(service.name), 24), pad_right(route, 36),
            pad_right(std::to_string(service.port), 6), has_users ? "basic" : "-"));
    }
}

void remove_node(VorladConfig const& config, std::string const& id)
{
    auto edge = bring_up_hub(config);
    // The node is looked up before the delete so the removal log can still name it; if the lookup
    // finds nothing, the log gets an empty name.
    auto node = edge.store->node_by_id(id);
    bool removed = edge.store->delete_node(id);
    if (removed)
        log_node_removed(node ? node->name : "", id);
    // Reconciled on both paths: the hub interface was just configured with no
    // peers, and a mistyped id must not leave every node's tunnel cut.
    reconcile(*edge.store, *edge.wg, *edge.ingress);
    write_stdout(removed ? fmt::format("removed node {}\n", id) : fmt::format("no such node: {}\n", id));
}

}
