#include "vorlad/edge_commands.hpp"

#include "vorlad/config.hpp"
#include "vorlad/ingress.hpp"
#include "vorlad/reconcile.hpp"
#include "vorlad/store.hpp"

#include <vorla-core/error.hpp>
#include <vorla-wg/backend.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

namespace vorla::edge {

namespace {

// Columns are padded to a width counted in characters, not bytes; a longer
// value is written whole.
std::string pad(std::string_view text, std::size_t width)
{
    std::size_t characters = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++characters;
    }
    std::string out(text);
    if (characters < width)
        out.append(width - characters, ' ');
    return out;
}

// Flushed line by line, so that a closed pipe or a full disk shows up here as
// an error rather than being lost at exit.
void print_line(std::string line)
{
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        int saved = errno;
        std::clearerr(stdout);
        throw core::Error::from_io(saved).context("write to standard output");
    }
}

// The set-up that `reconcile` and `node-rm` share, in their order.
struct Edge {
    std::shared_ptr<Store> store;
    std::unique_ptr<wg::WgBackend> wg;
    std::shared_ptr<IngressWriter> ingress;
};

Edge bring_up_hub(VorladConfig const& config)
{
    Edge edge;
    edge.store = Store::open(config.database);
    auto keys = edge.store->server_keypair();
    edge.wg = std::make_unique<wg::NetlinkWg>(config.wg.interface);
    edge.ingress = build_ingress_writer(config.ingress);
    configure_hub_interface(*edge.wg, config, keys.private_key);
    return edge;
}

}

void force_reconcile(VorladConfig const& config)
{
    auto edge = bring_up_hub(config);
    reconcile(*edge.store, *edge.wg, *edge.ingress);
    auto active = edge.store->active_nodes();
    print_line(fmt::format("reconciled: {} active node(s); ingress -> {}/{}", active.size(),
        config.ingress.dynamic_dir, config.ingress.output_file));
}

void print_nodes(VorladConfig const& config)
{
    auto store = Store::open(config.database);
    print_line(fmt::format("{} {} {} {} LAST_SEEN", pad("ID", 34), pad("NAME", 16), pad("TUNNEL_IP", 13),
        pad("STATUS", 7)));
    for (auto const& node : store->list_nodes()) {
        print_line(fmt::format("{} {} {} {} {}", pad(node.id, 34), pad(node.name, 16), pad(node.tunnel_ip, 13),
            pad(to_text(node.status), 7), node.last_seen));
    }
}

void print_services(VorladConfig const& config)
{
    auto store = Store::open(config.database);
    print_line(fmt::format("{} {} {} AUTH", pad("NAME", 24), pad("ROUTE", 36), pad("PORT", 6)));
    for (auto const& service : store->list_services()) {
        std::string route = service.host + service.path_prefix.value_or("");
        bool has_users = service.auth && !service.auth->basic.empty();
        print_line(fmt::format("{} {} {} {}", pad(service.name, 24), pad(route, 36),
            pad(std::to_string(service.port), 6), has_users ? "basic" : "-"));
    }
}

void remove_node(VorladConfig const& config, std::string const& id)
{
    auto edge = bring_up_hub(config);
    bool removed = edge.store->delete_node(id);
    // Reconciled on both paths: the hub interface was just configured with no
    // peers, and a mistyped id must not leave every node's tunnel cut.
    reconcile(*edge.store, *edge.wg, *edge.ingress);
    print_line(removed ? fmt::format("removed node {}", id) : fmt::format("no such node: {}", id));
}

}
