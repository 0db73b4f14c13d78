#include "vorlad/ingress/reconcile.hpp"

#include <vorla-api/cidr.hpp>
#include "vorlad/config/config.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/log.hpp>
#include <vorla-core/own_files.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vorla::edge {

namespace {

// Two reconciliations that overlap would interleave their peer changes and
// share the writer's temporary file. Every reconciliation on an edge (of the
// running `serve`, `vorla reconcile`, `vorla node-rm`) holds an advisory lock
// beside the database they share. flock belongs to the open file, so threads
// of one process that each open it queue as well; closing the descriptor
// releases it, also when the process dies.
class DatabaseLock {
public:
    explicit DatabaseLock(std::filesystem::path const& database)
    {
        std::string path = database.string() + ".lock";
        // In the database's folder, which is the edge's own: a link at this
        // name, another user's file or one of more links is refused rather
        // than followed to a file it would make or lock.
        m_file = core::with_context(fmt::format("lock {}", path),
            [&] { return core::open_own_file(AT_FDCWD, path, path, O_RDWR | O_CREAT); });
        while (::flock(m_file.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                throw core::Error::from_io(errno).context(fmt::format("lock {}", path));
        }
    }

private:
    core::UniqueFd m_file;
};

}

wg::PeerSpec peer_for_node(NodeRow const& node)
{
    return wg::PeerSpec { node.public_key, { fmt::format("{}/32", node.tunnel_ip) }, std::nullopt, std::nullopt };
}

IngressRoute route_for_row(RouteRow const& row)
{
    return IngressRoute {
        fmt::format("vorla-{}-{}", row.node_name, row.service_name),
        row.host,
        row.path_prefix,
        fmt::format("http://{}:{}", row.tunnel_ip, row.port),
        row.auth,
        Tls::Yes,
        row.node_id,
        row.service_name,
    };
}

std::vector<wg::PeerSpec> desired_peers(Store& store, std::vector<wg::PeerStatus> const& on_hub)
{
    auto const nodes = store.active_nodes();
    std::unordered_set<std::string_view> active;
    active.reserve(nodes.size());
    for (auto const& node : nodes)
        active.insert(node.public_key);
    // A peer about to be withdrawn leaves the endpoint the hub learned from
    // its handshakes, so that it can be reached again as soon as it is back.
    std::unordered_set<std::string_view> held;
    held.reserve(on_hub.size());
    for (auto const& peer : on_hub) {
        held.insert(peer.public_key);
        if (peer.endpoint && !active.contains(peer.public_key))
            store.set_endpoint(peer.public_key, *peer.endpoint);
    }
    std::vector<wg::PeerSpec> desired;
    desired.reserve(nodes.size());
    std::optional<std::unordered_map<std::string, std::string>> endpoints;
    for (auto const& node : nodes) {
        desired.push_back(peer_for_node(node));
        // Only a peer the hub lacks gets one: a peer the hub holds may have
        // roamed since, and its endpoint is the hub's to follow.
        if (held.contains(node.public_key))
            continue;
        if (!endpoints)
            endpoints = store.key_endpoints();
        if (auto found = endpoints->find(node.public_key); found != endpoints->end())
            desired.back().endpoint = found->second;
    }
    return desired;
}

std::vector<IngressRoute> collect_routes(std::vector<RouteRow> const& rows)
{
    std::vector<IngressRoute> routes;
    routes.reserve(rows.size());
    for (auto const& row : rows)
        routes.push_back(route_for_row(row));
    return routes;
}

void reconcile(Store& store, wg::WgBackend& wg, IngressWriter& ingress, std::function<void()> const& before_store_read)
{
    DatabaseLock whole_run(store.path());
    // A file deleted or replaced under this process is one no one else sees,
    // and what it holds goes with the process: a change made in it fails
    // here instead of reaching the hub and being reported done.
    store.check_file();

    // The hub is read first, the store after: a large hub takes longest to
    // read, and changes stored meanwhile are still in this run.
    std::size_t peers = 0;
    wg.sync_peers_read_first([&](std::vector<wg::PeerStatus> const& on_hub) {
        if (before_store_read)
            before_store_read();
        auto desired = desired_peers(store, on_hub);
        peers = desired.size();
        return desired;
    });

    auto routes = collect_routes(store.active_routes());
    ingress.write(routes);

    core::logger("vorlad::reconcile").debug("reconciled: {} peers, {} routes", peers, routes.size());
}

void configure_hub_interface(wg::WgBackend& wg, VorladConfig const& config, std::string const& private_key)
{
    auto overlay = api::parse_cidr(config.overlay.cidr);
    try {
        wg.configure_interface(wg::InterfaceSpec {
            config.wg.interface,
            private_key,
            config.overlay.hub_ip,
            config.overlay.listen_port,
            overlay.prefix,
            // A restart of the hub, or a local command beside a running one,
            // must not cut every tunnel: the reconciliation that follows
            // removes what is no longer wanted and leaves the rest in session.
            wg::ExistingPeers::Keep,
        });
    } catch (wg::ForeignInterface& error) {
        error.context(fmt::format("{0} is another program's WireGuard interface: the edge takes only a new one or "
                                  "one that holds the hub's key — name the hub's own with `interface` in the [wg] "
                                  "section; if it is this edge's hub from before its database was replaced, remove "
                                  "it (ip link del {0}) and start again",
            config.wg.interface));
        throw;
    }
}

}
