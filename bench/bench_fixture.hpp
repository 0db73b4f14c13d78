#pragma once

// What the edge benchmarks share: a scratch directory, a store filled with
// active nodes and their services, and a WireGuard backend that only counts.

#include "scratch_dir.hpp"

#include <vorla-wg/backend.hpp>
#include <vorlad/serve/app_state.hpp>
#include <vorlad/config/config.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace vorla::bench {

// A scratch directory under VORLA_BENCH_DIR (the system's temporary
// directory when unset).
class BenchDir : public test::ScratchDir {
public:
    BenchDir();
};

// Remembers the size of the last peer set and touches nothing.
class RecordingWg final : public wg::WgBackend {
public:
    void configure_interface(wg::InterfaceSpec const&) override { }
    void sync_peers(std::vector<wg::PeerSpec> const& desired) override { m_peers = desired.size(); }
    std::vector<wg::PeerStatus> read_interface_data() override { return {}; }
    void remove_interface(std::string const&) override { }

    std::size_t peers() const { return m_peers; }

private:
    std::size_t m_peers = 0;
};

// The edge configuration of a benchmark in dir: database and Traefik
// directory inside it, the hub interface named `interface`.
edge::VorladConfig bench_config(std::filesystem::path const& dir, std::string const& interface);

// Active nodes 10.100.0.2 onwards, each with services_per_node services.
void populate(edge::Store& store, std::size_t nodes, std::size_t services_per_node);

// The name of a userspace hub interface to drive (VORLA_BENCH_WG_INTERFACE),
// "" when the benchmark runs without one.
std::string userspace_interface();

// Everything a handler gets, over the given backend; the hub is configured
// on it first.
edge::AppState bench_state(edge::VorladConfig const& config, std::shared_ptr<wg::WgBackend> wg);
// Removes the hub interface of state, which holds its store's hub key: the
// next store's hub, with a key of its own, would not take it.
void remove_hub_interface(edge::AppState const& state);

}
