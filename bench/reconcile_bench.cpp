// One reconcile with 250 active nodes and 1,000 routes, and the registration
// of 250 nodes one after another, each over a counting backend and over a
// userspace WireGuard interface.
#include "bench_fixture.hpp"

#include <vorla-wg/keys.hpp>
#include <vorlad/api/api_nodes.hpp>
#include <vorlad/ingress/reconcile.hpp>
#include <vorlad/store/store.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>

namespace vorla::bench {
namespace {

constexpr std::size_t NODES = 250;
// 250 nodes with 4 services each give the 1,000 service rows.
constexpr std::size_t SERVICES_PER_NODE = 4;

// The backend under test, or null (with the reason given to state) when the
// userspace one was asked for and no interface is named.
std::shared_ptr<wg::WgBackend> backend(benchmark::State& state, bool userspace)
{
    if (!userspace)
        return std::make_shared<RecordingWg>();
    auto name = userspace_interface();
    if (name.empty()) {
        // The skip only marks the benchmark, so every caller has to return before entering the
        // state loop; they do so on the null result.
        state.SkipWithError("set VORLA_BENCH_WG_INTERFACE and run inside a network namespace (bench/run.sh does)");
        return nullptr;
    }
    return std::make_shared<wg::NetlinkWg>(name);
}

void reconcile_full_edge(benchmark::State& state, bool userspace)
{
    auto wg = backend(state, userspace);
    if (!wg)
        return;
    BenchDir dir;
    // The interface name is "" with the counting backend, which ignores it.
    auto edge_state = bench_state(bench_config(dir.path(), userspace_interface()), wg);
    // The store is filled once before timing, and every iteration reconciles the same store.
    populate(*edge_state.store, NODES, SERVICES_PER_NODE);
    for (auto _ : state)
        edge::reconcile(*edge_state.store, *edge_state.wg, *edge_state.ingress);
    // The counters are read back from the store after the loop.
    state.counters["peers"] = static_cast<double>(edge_state.store->active_nodes().size());
    state.counters["routes"] = static_cast<double>(edge_state.store->active_routes().size());
    // The hub is removed so that the next benchmark's store, with a key of its own, can configure
    // it.
    if (userspace)
        remove_hub_interface(edge_state);
}

void register_nodes_in_turn(benchmark::State& state, bool userspace)
{
    auto wg = backend(state, userspace);
    if (!wg)
        return;
    for (auto _ : state) {
        // Setup is untimed: each iteration gets a new directory, store and hub, plus 250 fresh key
        // pairs.
        state.PauseTiming();
        auto dir = std::make_unique<BenchDir>();
        auto edge_state = bench_state(bench_config(dir->path(), userspace_interface()), wg);
        std::vector<api::RegisterReq> requests;
        for (std::size_t n = 0; n < NODES; ++n)
            requests.push_back(api::RegisterReq { fmt::format("n{}", n), wg::generate_keypair().public_key, std::nullopt });
        state.ResumeTiming();
        // The handler reconciles after the registration's transaction.
        for (auto const& request : requests) {
            // DoNotOptimize keeps the result of the registration from being discarded.
            benchmark::DoNotOptimize(edge::register_blocking(edge_state, request, edge::unix_now()));
            edge::reconcile(*edge_state.store, *edge_state.wg, *edge_state.ingress);
        }
        state.PauseTiming();
        if (userspace)
            remove_hub_interface(edge_state);
        // The app state, with the store inside it, is released before the directory it lives in is
        // removed.
        edge_state = {};
        dir.reset();
        state.ResumeTiming();
    }
    // kIsRate divides by elapsed time, giving registrations per second; 3 iterations count 750.
    state.counters["registrations"] = benchmark::Counter(
        static_cast<double>(NODES * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReconcileRecording(benchmark::State& state) { reconcile_full_edge(state, false); }
void BM_ReconcileUserspace(benchmark::State& state) { reconcile_full_edge(state, true); }
void BM_Register250Recording(benchmark::State& state) { register_nodes_in_turn(state, false); }
void BM_Register250Userspace(benchmark::State& state) { register_nodes_in_turn(state, true); }

BENCHMARK(BM_ReconcileRecording)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileUserspace)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Register250Recording)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Register250Userspace)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}
}
