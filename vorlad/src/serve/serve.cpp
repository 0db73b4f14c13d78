#include "vorlad/serve/serve.hpp"

#include "vorlad/api/api_nodes.hpp"
#include "vorlad/api/api_router.hpp"
#include "vorlad/serve/app_state.hpp"
#include "vorlad/dns/dns.hpp"
#include "vorlad/dns/record_changes.hpp"
#include "vorlad/ingress/ingress_writer.hpp"
#include "vorlad/serve/lifecycle.hpp"
#include "vorlad/ingress/reconcile.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-api/register_proof.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/file_limit.hpp>
#include <vorla-core/http/server.hpp>
#include <vorla-core/log.hpp>
#include <vorla-wg/backend.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace vorla::edge {

namespace {

// Start-up DNS failures are warnings: the records are written again by the
// next exposure of each service. The operator named the control-plane host
// for the edge to keep, so its record is taken whoever made it; a service's
// host keeps a record the edge did not make, and the warning says so.
core::Task<> upsert_startup_records(DnsProvider& dns, DnsConfig const& config, Store& store)
{
    auto& log = core::logger("vorlad::run");
    if (!config.control_plane_host.empty()) {
        try {
            co_await dns.upsert_a_record(config.control_plane_host, std::nullopt, nullptr, DnsProvider::Claim::AnyRecord);
        } catch (core::Error const& error) {
            log.warn("dns: control-plane host upsert failed: {}", error.one_line());
        }
    }
    for (auto const& service : store.list_services()) {
        try {
            co_await dns.upsert_a_record(service.host);
        } catch (core::Error const& error) {
            log.warn("dns: upsert {} failed: {}", service.host, error.one_line());
        }
    }
}

// How often serve checks that its database file is still the one at its path.
constexpr auto database_check_period = std::chrono::seconds(5);

// A database deleted or replaced under a running edge leaves it serving a
// file no other process sees: everything written from then on is lost with
// the process, and the edge-local commands find another file, or none. The
// edge cannot put the file back, so it stops accepting work and ends with an
// error, which a supervisor sees; the next start opens what the path holds
// then. The hub's peers and the Traefik file stay as they are until then.
core::Task<> stop_when_database_lost(
    std::shared_ptr<Store> store, core::HttpServer server, std::shared_ptr<std::optional<std::string>> lost)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        timer.expires_after(database_check_period);
        co_await timer.async_wait(boost::asio::use_awaitable);
        std::optional<std::string> found;
        try {
            auto check = [&store] { return store->lost_file(); };
            found = co_await core::spawn_blocking(std::move(check));
        } catch (core::Error const& error) {
            core::logger("vorlad::run").warn("database check failed: {}", error.one_line());
        }
        if (found) {
            *lost = fmt::format("{}; the edge stopped rather than serve from it. Start vorla serve again to open "
                                "the file now at that path",
                *found);
            core::logger("vorlad::run").error("{}", **lost);
            server.stop();
            co_return;
        }
    }
}

}

core::Task<> run_edge(VorladConfig loaded)
{
    // Every connection costs a descriptor: take all the host allows before
    // the server sizes its connection cap from the limit.
    try {
        core::raise_open_file_limit();
    } catch (core::Error const& error) {
        core::logger("vorlad::run").warn("{}", error.one_line());
    }
    auto store = Store::open(loaded.database);
    std::string server_public_key;
    std::shared_ptr<wg::WgBackend> wg;
    {
        // The private key goes to the interface and is not kept.
        auto keypair = store->server_keypair();
        server_public_key = keypair.public_key;
        wg = std::make_shared<wg::NetlinkWg>(loaded.wg.interface);
        configure_hub_interface(*wg, loaded, keypair.private_key);
    }
    auto config = std::make_shared<VorladConfig const>(std::move(loaded));
    auto ingress = build_ingress_writer(config->ingress);
    reconcile(*store, *wg, *ingress);
    std::shared_ptr<DnsProvider> dns;
    if (config->dns)
        dns = build_dns_provider(*config->dns, server_public_key);

    auto state = make_app_state(store, wg, ingress, config, server_public_key, dns);
    if (dns)
        co_await upsert_startup_records(*dns, *config->dns, *store);

    auto executor = co_await boost::asio::this_coro::executor;
    // Until the API listens, and while it refuses connections, nodes'
    // heartbeats may not get through: the sweep does not hold it against them.
    auto availability = std::make_shared<EdgeAvailability>(unix_now());
    co_spawn(executor, lifecycle_loop(state, availability), boost::asio::detached);
    // Its first pass settles what a run before this one left unanswered.
    if (dns)
        co_spawn(executor, dns_tidy_loop(state), boost::asio::detached);
    // Every proof that an earlier run took, this database may have forgotten
    // (a copy put back), was taken before now.
    state.proofs_taken_after = unix_now() + api::REGISTER_PROOF_LEAD_SECS;
    auto server = co_await core::HttpServer::bind(config->listen, router(std::move(state)), availability_limits(availability));
    availability->listening_at(unix_now());
    core::logger("vorlad::run").info("vorla edge API listening on {}", config->listen);
    auto lost = std::make_shared<std::optional<std::string>>();
    co_spawn(executor, stop_when_database_lost(store, server, lost), boost::asio::detached);
    co_await server.serve();
    if (*lost)
        throw core::Error(**lost);
}

}
