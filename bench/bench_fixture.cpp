/*
 * Builds the pieces an edge benchmark shares: a scratch directory, a configuration that puts the
 * database and the dynamic ingress directory inside it, a store filled with synthetic nodes and
 * services, and an AppState over a given WireGuard backend. The usual order is bench_config, then
 * bench_state, then populate on the state's store. bench_state configures the hub with the private
 * key of the store's server key pair, and remove_hub_interface passes that same key at the end.
 */
#include "bench_fixture.hpp"

#include <vorla-wg/keys.hpp>
#include <vorlad/ingress/ingress_writer.hpp>
#include <vorlad/ingress/reconcile.hpp>
#include <vorlad/store/store.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace vorla::bench {

namespace {

std::filesystem::path bench_parent_dir()
{
    char const* base = std::getenv("VORLA_BENCH_DIR");
    // A variable that is set but empty counts as unset, so the directory falls back to the system
    // temporary directory.
    return base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
}

}

BenchDir::BenchDir()
    : ScratchDir(bench_parent_dir(), "vorla-bench")
{
}

edge::VorladConfig bench_config(std::filesystem::path const& dir, std::string const& interface)
{
    edge::VorladConfig config;
    config.database = (dir / "vorla.db").string();
    config.enrollment_token = "bench-enrollment";
    config.overlay.public_endpoint = "203.0.113.10:51820";
    // bench/run.sh's edge holds the default port in the same namespace.
    config.overlay.listen_port = 51830;
    config.wg.interface = interface;
    config.ingress.dynamic_dir = (dir / "dynamic").string();
    return config;
}

void populate(edge::Store& store, std::size_t nodes, std::size_t services_per_node)
{
    for (std::size_t n = 0; n < nodes; ++n) {
        auto id = fmt::format("node-{}", n);
        auto ip = fmt::format("10.100.{}.{}", (n + 2) / 256, (n + 2) % 256);
        // Each node gets a freshly generated key pair, of which only the public half is stored,
        // and the literal "hash" is passed alongside the row.
        store.insert_node(edge::NodeRow { id, fmt::format("n{}", n), wg::generate_keypair().public_key, ip,
                              edge::NodeStatus::Active, 0, 0 },
            "hash");
        // Service ids are "<node id>-<s>" and hosts s<s>.n<n>.example.com on port 8080, so nodes ×
        // services_per_node rows go in.
        for (std::size_t s = 0; s < services_per_node; ++s)
            store.upsert_service(edge::ServiceRow { fmt::format("{}-{}", id, s), id, fmt::format("svc{}", s),
                fmt::format("s{}.n{}.example.com", s, n), std::nullopt, 8080, std::nullopt });
    }
}

std::string userspace_interface()
{
    char const* name = std::getenv("VORLA_BENCH_WG_INTERFACE");
    // Both an unset and an empty variable yield "", which the benchmarks take to mean no userspace
    // interface.
    return name ? name : "";
}

void remove_hub_interface(edge::AppState const& state)
{
    // The key comes from the store's own key pair, the same one bench_state configured the hub
    // with.
    state.wg->remove_interface(state.store->server_keypair().private_key);
}

edge::AppState bench_state(edge::VorladConfig const& config, std::shared_ptr<wg::WgBackend> wg)
{
    auto store = edge::Store::open(config.database);
    // The key pair is read from the freshly opened store, so the hub is configured before any
    // handler runs.
    auto keypair = store->server_keypair();
    edge::configure_hub_interface(*wg, config, keypair.private_key);
    // The configuration is copied once into a shared const object, and both the ingress writer and
    // the app state are built from that copy.
    auto shared = std::make_shared<edge::VorladConfig const>(config);
    return edge::make_app_state(store, std::move(wg), edge::build_ingress_writer(shared->ingress), shared,
        keypair.public_key, nullptr);
}

}
