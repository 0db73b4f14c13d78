// A reconciliation that changes nothing, with 1,000 active nodes and their
// 1,000 routes on a userspace WireGuard hub, beside `wg syncconf` of the same
// peer set on the same interface, and the backend's peer sync alone.
#include "bench_fixture.hpp"

#include <vorlad/ingress/reconcile.hpp>
#include <vorlad/store/store.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <stdexcept>

extern char** environ;

namespace vorla::bench {
namespace {

constexpr std::size_t NODES = 1000;

// Runs wg with args and waits; its standard output goes to out when given.
void run_wg(std::vector<std::string> args, std::string const& out = "")
{
    args.insert(args.begin(), "wg");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "wg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(fmt::format("wg {} failed", args[1]));
}

// The edge with NODES active nodes, one service each, reconciled once so
// that the hub already has every peer; then measure runs, and the interface
// goes at the end.
void with_reconciled_hub(benchmark::State& state, std::function<void(edge::AppState&, std::string const&)> const& measure)
{
    auto name = userspace_interface();
    if (name.empty()) {
        state.SkipWithError("set VORLA_BENCH_WG_INTERFACE and run inside a network namespace (bench/run.sh does)");
        return;
    }
    auto wg = std::make_shared<wg::NetlinkWg>(name);
    BenchDir dir;
    {
        auto edge_state = bench_state(bench_config(dir.path(), name), wg);
        populate(*edge_state.store, NODES, 1);
        edge::reconcile(*edge_state.store, *edge_state.wg, *edge_state.ingress);
        measure(edge_state, (dir.path() / "hub.conf").string());
        state.counters["peers"] = static_cast<double>(wg->read_interface_data().size());
        remove_hub_interface(edge_state);
    }
}

void BM_ReconciliationNoChange1000Userspace(benchmark::State& state)
{
    with_reconciled_hub(state, [&](edge::AppState& edge_state, std::string const&) {
        for (auto _ : state)
            edge::reconcile(*edge_state.store, *edge_state.wg, *edge_state.ingress);
    });
}

void BM_SyncPeersNoChange1000Userspace(benchmark::State& state)
{
    with_reconciled_hub(state, [&](edge::AppState& edge_state, std::string const&) {
        std::vector<wg::PeerSpec> peers;
        for (auto const& node : edge_state.store->active_nodes())
            peers.push_back(edge::peer_for_node(node));
        for (auto _ : state)
            edge_state.wg->sync_peers(peers);
    });
}

void BM_WgSyncconfNoChange1000Userspace(benchmark::State& state)
{
    with_reconciled_hub(state, [&](edge::AppState&, std::string const& conf) {
        auto name = userspace_interface();
        run_wg({ "showconf", name }, conf);
        for (auto _ : state)
            run_wg({ "syncconf", name, conf });
    });
}

BENCHMARK(BM_ReconciliationNoChange1000Userspace)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncPeersNoChange1000Userspace)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WgSyncconfNoChange1000Userspace)->UseRealTime()->Unit(benchmark::kMillisecond);

}
}
