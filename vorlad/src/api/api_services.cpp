#include "vorlad/api/api_services.hpp"

#include "vorlad/api/api_auth.hpp"
#include "vorlad/api/api_check.hpp"
#include "vorlad/api/api_error.hpp"
#include "vorlad/api/api_random.hpp"
#include "vorlad/config/config.hpp"
#include "vorlad/dns/dns.hpp"
#include "vorlad/dns/host_locks.hpp"
#include "vorlad/api/fleet_log.hpp"
#include "vorlad/ingress/host_name.hpp"
#include "vorlad/api/password_hashing.hpp"
#include "vorlad/ingress/reconciler.hpp"
#include <vorla-api/exposure_timing.hpp>
#include <vorla-api/path_prefix.hpp>
#include <vorla-api/service_rules.hpp>
#include "vorlad/store/store.hpp"

#include <vorla-core/log.hpp>
#include <vorla-core/runtime.hpp>
#include <vorla-core/text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <initializer_list>

namespace vorla::edge {

namespace {

bool is_blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// 409 unless the route is free or held by this very service.
void ensure_route_free(Store& store, std::string const& node_id, api::ExposeReq const& request,
    std::optional<std::string> const& prefix)
{
    auto holder = store.service_by_route(request.host, prefix);
    if (holder && (holder->node_id != node_id || holder->name != request.name))
        throw ApiError(409, fmt::format("route {} already in use", route_label(request.host, prefix)));
}

// 400 for a name or host that is refused, a value that the Traefik file
// could not carry, or a password that bcrypt would not keep whole: what is
// accepted is also routed. The pre-flight check reports the same rules.
void ensure_fields_acceptable(api::ExposeReq const& request, std::optional<std::string> const& prefix)
{
    for (auto fault : { api::service_name_fault(request.name), api::host_name_fault(request.host),
             api::path_prefix_fault(prefix), api::basic_auth_fault(request.auth) }) {
        if (fault)
            throw ApiError(400, std::move(*fault));
    }
}

// 503 once the exposure is past a deadline it had to meet before storing
// its row: the node has given up on it or is about to, so it stores nothing.
void ensure_in_time(std::chrono::steady_clock::time_point deadline)
{
    if (std::chrono::steady_clock::now() >= deadline)
        throw ApiError(503, "the edge could not finish this exposure in time; nothing was stored — try again");
}

}

void expose_blocking(
    AppState const& state, std::string const& node_id, api::ExposeReq const& request, std::optional<api::Auth> auth)
{
    auto prefix = api::normalize_prefix(request.path_prefix);
    ServiceRow row { random_id(), node_id, request.name, request.host, prefix, request.port, std::move(auth) };
    // The route check and the write in one transaction, so that of two nodes
    // racing for one route (in this process or another) the second sees the
    // first's row and gets 409.
    state.store->transaction([&] {
        ensure_route_free(*state.store, node_id, request, prefix);
        state.store->upsert_service(row);
    });
}

bool unexpose_blocking(AppState const& state, std::string const& node_id, std::string const& name,
    std::optional<std::string> const& host)
{
    state.store->delete_service(node_id, name);
    if (!host)
        return false;
    return !state.store->count_host_services(*host);
}

core::Task<api::OkResp> handle_expose(AppState state, core::Headers headers, std::string node_id, api::ExposeReq request)
{
    // The node waits for the answer only so long (exposure_timing.hpp).
    auto const arrival = std::chrono::steady_clock::now();
    auto const dns_deadline = arrival + api::EXPOSE_DNS_DEADLINE;
    auto const store_deadline = arrival + api::EXPOSE_STORE_DEADLINE;
    auto authentication = authenticate_node_on_pool(state, headers, node_id);
    auto node = co_await std::move(authentication);
    if (is_blank(request.name) || is_blank(request.host) || request.port == 0)
        throw ApiError(400, "name, host and non-zero port are required");
    auto prefix = api::normalize_prefix(request.path_prefix);
    ensure_fields_acceptable(request, prefix);
    auto const& policy = state.config->domains;
    if (!policy.allows(request.host))
        throw ApiError(400, host_not_permitted(request.host, policy.allowed));
    if (is_edge_host(request.host, edge_host(*state.config)))
        throw ApiError(409, edge_host_taken(request.host));
    auto route_check = [state, id = node.id, request, prefix] { ensure_route_free(*state.store, id, request, prefix); };
    co_await core::spawn_blocking(std::move(route_check));

    auto hashing = hash_basic_users(state, request.auth);
    auto auth = co_await std::move(hashing);
    // The host's record comes before the row: any reconciliation publishes
    // a stored row, so an exposure whose DNS step fails must have stored
    // nothing (a service it would have changed stays as it was), and a
    // route never reaches Traefik before its name resolves. Until the row
    // is stored the host's lock keeps a withdrawal of its last other route
    // from deleting the record.
    HostLocks::Hold host_lock;
    if (state.dns) {
        auto locking = state.host_locks->lock(request.host, dns_deadline);
        host_lock = co_await std::move(locking);
        ensure_in_time(dns_deadline);
        auto upsert = state.dns->upsert_a_record(request.host, dns_deadline);
        co_await std::move(upsert);
        auto wait = state.dns->wait_until_resolvable(request.host, dns_deadline);
        co_await std::move(wait);
    }
    auto store_service = [state, id = node.id, request, auth, store_deadline] {
        ensure_in_time(store_deadline);
        expose_blocking(state, id, request, auth);
    };
    co_await core::spawn_blocking(std::move(store_service));
    host_lock.release();
    log_service_exposed(node.name, node.id, request.name, request.host, prefix, request.port);
    auto reconciliation = state.reconciler->reconcile();
    co_await std::move(reconciliation);
    co_return api::OkResp { true };
}

core::Task<api::OkResp> handle_unexpose(AppState state, core::Headers headers, std::string node_id, std::string name)
{
    // The node waits for the answer only so long (exposure_timing.hpp).
    auto const dns_deadline = std::chrono::steady_clock::now() + api::REMOVAL_DNS_DEADLINE;
    auto authentication = authenticate_node_on_pool(state, headers, node_id);
    auto node = co_await std::move(authentication);
    auto lookup = [state, id = node.id, name]() -> std::optional<std::string> {
        if (auto service = state.store->service_by_name(id, name))
            return service->host;
        return std::nullopt;
    };
    auto host = co_await core::spawn_blocking(std::move(lookup));
    auto withdraw = [state, id = node.id, name, host] { return unexpose_blocking(state, id, name, host); };
    bool host_free = co_await core::spawn_blocking(std::move(withdraw));
    auto reconciliation = state.reconciler->reconcile();
    co_await std::move(reconciliation);
    if (host)
        log_service_withdrawn(node.name, node.id, name, *host);
    if (state.dns && host && host_free) {
        auto deletion = delete_record_in_time(state, *host, dns_deadline);
        co_await std::move(deletion);
    }
    co_return api::OkResp { true };
}

core::Task<bool> delete_record_if_unused(AppState state, std::string host, std::chrono::steady_clock::time_point deadline)
{
    auto locking = state.host_locks->lock(host, deadline);
    auto host_lock = co_await std::move(locking);
    // A request begun past the deadline could reach the provider and still fail here.
    if (!host_lock || std::chrono::steady_clock::now() >= deadline)
        co_return false;
    auto count = [state, host] { return state.store->count_host_services(host); };
    if (co_await core::spawn_blocking(std::move(count)))
        co_return true;
    try {
        auto deletion = state.dns->delete_host_records(host, deadline);
        co_await std::move(deletion);
    } catch (core::Error const&) {
        if (std::chrono::steady_clock::now() < deadline)
            throw;
        co_return false;
    }
    co_return true;
}

namespace {

using namespace std::chrono_literals;

// The pauses before each deletion of a record left behind, and the time
// each may take: together about an hour and a half of a provider that
// answers too slowly or not at all.
constexpr std::chrono::seconds later_pauses[] = { 15s, 30s, 1min, 2min, 4min, 8min, 15min, 15min, 15min, 15min, 15min };
constexpr auto later_deadline = 60s;

core::Task<> delete_record_later(AppState state, std::string host)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::string last_failure = "not in time";
    for (auto pause : later_pauses) {
        timer.expires_after(pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
        try {
            auto deletion = delete_record_if_unused(state, host, std::chrono::steady_clock::now() + later_deadline);
            if (co_await std::move(deletion))
                co_return;
        } catch (core::Error const& error) {
            last_failure = error.one_line();
        } catch (std::exception const& error) {
            last_failure = error.what();
        }
    }
    core::logger("vorlad::dns").warn("dns: gave up deleting the A record of {} left behind: {}; delete it at the provider", host, last_failure);
}

}

core::Task<> delete_record_in_time(AppState state, std::string host, std::chrono::steady_clock::time_point deadline)
{
    auto deletion = delete_record_if_unused(state, host, deadline);
    if (co_await std::move(deletion))
        co_return;
    core::logger("vorlad::dns").warn("dns: the A record of {} was not deleted by the request's deadline; it is "
                                     "deleted in the background",
        host);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, delete_record_later(std::move(state), std::move(host)),
        boost::asio::detached);
}

}
