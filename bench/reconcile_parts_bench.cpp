// The parts of one reconciliation at fleet sizes, on a userspace WireGuard
// hub that already holds every peer: the store's two reads, the interface
// read, the peer sync with nothing and with one node different, the Traefik
// file rendered and compared with the one in place, the same with one route
// different (written, fsync'd, renamed), and the whole run that a single
// revival pays. Every node has one service.
#include "bench_fixture.hpp"

#include <vorla-wg/driver/driver.hpp>
#include <vorlad/ingress/ingress_writer.hpp>
#include <vorlad/ingress/reconcile.hpp>
#include <vorlad/store/store.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <functional>
#include <memory>

namespace vorla::bench {
namespace {

// One edge of `nodes` nodes at a time on the one interface: each size's
// benchmarks run together, and the next size replaces the fleet.
struct Fleet {
    std::size_t nodes = 0;
    std::unique_ptr<BenchDir> dir;
    std::shared_ptr<wg::NetlinkWg> wg;
    std::optional<edge::AppState> state;

    ~Fleet()
    {
        if (state)
            remove_hub_interface(*state);
    }
};

Fleet& fleet_of(std::size_t nodes)
{
    static Fleet fleet;
    if (fleet.nodes == nodes)
        return fleet;
    if (fleet.state)
        remove_hub_interface(*fleet.state);
    fleet.state.reset();
    fleet.dir = std::make_unique<BenchDir>();
    if (!fleet.wg)
        fleet.wg = std::make_shared<wg::NetlinkWg>(userspace_interface());
    fleet.state = bench_state(bench_config(fleet.dir->path(), userspace_interface()), fleet.wg);
    populate(*fleet.state->store, nodes, 1);
    edge::reconcile(*fleet.state->store, *fleet.state->wg, *fleet.state->ingress);
    fleet.nodes = nodes;
    return fleet;
}

std::vector<wg::PeerSpec> desired_peers(edge::Store& store)
{
    std::vector<wg::PeerSpec> peers;
    for (auto const& node : store.active_nodes())
        peers.push_back(edge::peer_for_node(node));
    return peers;
}

using Part = std::function<void(benchmark::State&, edge::AppState&)>;

// Every other call lacks the last item, so that each call differs from the
// one before by one; the whole list is applied again at the end.
template <typename T, typename Apply>
void alternate(benchmark::State& state, std::vector<T> const& all, Apply apply)
{
    auto const fewer = std::vector(all.begin(), all.end() - 1);
    bool full = false;
    for (auto _ : state) {
        apply(full ? all : fewer);
        full = !full;
    }
    apply(all);
}

void register_part(char const* name, std::size_t nodes, Part part)
{
    benchmark::RegisterBenchmark(fmt::format("BM_RunPart{}/{}", name, nodes).c_str(),
        [nodes, part](benchmark::State& state) {
            if (userspace_interface().empty()) {
                state.SkipWithError("set VORLA_BENCH_WG_INTERFACE and run inside a network namespace");
                return;
            }
            part(state, *fleet_of(nodes).state);
        })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void register_parts(std::size_t nodes)
{
    register_part("StoreActiveNodes", nodes, [](benchmark::State& state, edge::AppState& edge) {
        for (auto _ : state)
            benchmark::DoNotOptimize(edge.store->active_nodes());
    });
    register_part("StoreActiveRoutes", nodes, [](benchmark::State& state, edge::AppState& edge) {
        for (auto _ : state)
            benchmark::DoNotOptimize(edge.store->active_routes());
    });
    register_part("InterfaceRead", nodes, [](benchmark::State& state, edge::AppState&) {
        auto name = userspace_interface();
        auto driver = wg::driver_for(name);
        for (auto _ : state)
            benchmark::DoNotOptimize(driver->get_device(name));
    });
    register_part("SyncPeersNoChange", nodes, [](benchmark::State& state, edge::AppState& edge) {
        auto peers = desired_peers(*edge.store);
        for (auto _ : state)
            edge.wg->sync_peers(peers);
    });
    register_part("SyncPeersOneDiffers", nodes, [](benchmark::State& state, edge::AppState& edge) {
        alternate(state, desired_peers(*edge.store), [&](auto const& peers) { edge.wg->sync_peers(peers); });
    });
    register_part("TraefikUnchanged", nodes, [](benchmark::State& state, edge::AppState& edge) {
        auto routes = edge::collect_routes(edge.store->active_routes());
        for (auto _ : state)
            edge.ingress->write(routes);
    });
    register_part("TraefikOneDiffers", nodes, [](benchmark::State& state, edge::AppState& edge) {
        alternate(state, edge::collect_routes(edge.store->active_routes()),
            [&](auto const& routes) { edge.ingress->write(routes); });
    });
    // What a revival's run costs: the node dead, then active again, a whole
    // run after each (two runs per iteration; the time is per run).
    register_part("WholeRunOneRevived", nodes, [](benchmark::State& state, edge::AppState& edge) {
        auto const node = edge.store->active_nodes().back().id;
        for (auto _ : state) {
            edge.store->set_status(node, edge::NodeStatus::Dead);
            edge::reconcile(*edge.store, *edge.wg, *edge.ingress);
            edge.store->set_status(node, edge::NodeStatus::Active);
            edge::reconcile(*edge.store, *edge.wg, *edge.ingress);
        }
        state.SetItemsProcessed(2 * state.iterations());
    });
}

[[maybe_unused]] bool const registered = [] {
    register_parts(1000);
    register_parts(10000);
    return true;
}();

}
}
