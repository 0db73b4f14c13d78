// The disk's side of a heartbeat: the bare commit of one last-seen update on
// a database file set up as the store sets up its own, the same update
// through the store, a batch of heartbeats as the edge writes them, and the
// reads a reconcile starts with.
#include "bench_fixture.hpp"

#include <vorla-api/tokens.hpp>
#include <vorlad/api/heartbeats.hpp>
#include <vorlad/store/store.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>

namespace vorla::bench {
namespace {

constexpr std::size_t NODES = 250;

void check(int rc, sqlite3* db, char const* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

void BM_BareLastSeenCommit(benchmark::State& state)
{
    BenchDir dir;
    auto path = dir.path() / "vorla.db";
    // Kept open as the edge keeps its own: the last close would checkpoint
    // and delete the WAL, and the loop would start by growing a new one.
    auto store = edge::Store::open(path);
    populate(*store, NODES, 0);
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr), db, "pragma");
    sqlite3_stmt* update = nullptr;
    check(sqlite3_prepare_v2(db, "UPDATE nodes SET last_seen=?2 WHERE id=?1", -1, &update, nullptr), db, "prepare");
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < NODES; ++n)
        ids.push_back(fmt::format("node-{}", n));
    std::int64_t now = 1'700'000'000;
    std::size_t next = 0;
    for (auto _ : state) {
        auto const& id = ids[next++ % NODES];
        sqlite3_bind_text(update, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(update, 2, ++now);
        check(sqlite3_step(update), db, "step");
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

void BM_StoreSetLastSeen(benchmark::State& state)
{
    BenchDir dir;
    auto store = edge::Store::open(dir.path() / "vorla.db");
    populate(*store, NODES, 0);
    std::int64_t now = 1'700'000'000;
    std::size_t next = 0;
    for (auto _ : state)
        store->set_last_seen(fmt::format("node-{}", next++ % NODES), ++now);
    state.SetItemsProcessed(state.iterations());
}

// One group commit of heartbeats from distinct nodes: each token checked
// against its node's digest and last_seen written, in one transaction.
void BM_RecordHeartbeatBatch(benchmark::State& state)
{
    auto const batch_size = static_cast<std::size_t>(state.range(0));
    BenchDir dir;
    auto store = edge::Store::open(dir.path() / "vorla.db");
    populate(*store, NODES, 0);
    std::vector<edge::Heartbeat> heartbeats;
    for (std::size_t n = 0; n < NODES; ++n) {
        auto id = fmt::format("node-{}", n);
        auto token = fmt::format("token-{}", n);
        store->set_token_hash(id, api::hash_token(token));
        heartbeats.push_back({ std::move(id), std::move(token) });
    }
    std::int64_t now = 1'700'000'000;
    std::size_t next = 0;
    std::vector<edge::Heartbeat> batch(batch_size);
    for (auto _ : state) {
        for (auto& heartbeat : batch)
            heartbeat = heartbeats[next++ % NODES];
        benchmark::DoNotOptimize(edge::record_heartbeats(*store, batch, ++now));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch_size));
}

void BM_StoreReadForReconcile(benchmark::State& state)
{
    BenchDir dir;
    auto store = edge::Store::open(dir.path() / "vorla.db");
    populate(*store, NODES, 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(store->active_nodes());
        benchmark::DoNotOptimize(store->active_routes());
    }
}

BENCHMARK(BM_BareLastSeenCommit)->UseRealTime();
BENCHMARK(BM_StoreSetLastSeen)->UseRealTime();
BENCHMARK(BM_RecordHeartbeatBatch)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_StoreReadForReconcile)->UseRealTime()->Unit(benchmark::kMillisecond);

}
}
