#include "vorlad/api/api_services.hpp"

#include "vorlad/api/api_auth.hpp"
#include "vorlad/api/api_check.hpp"
#include "vorlad/api/api_error.hpp"
#include "vorlad/api/api_random.hpp"
#include "vorlad/config/config.hpp"
#include "vorlad/dns/dns.hpp"
#include "vorlad/dns/host_locks.hpp"
#include "vorlad/dns/record_changes.hpp"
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
        auto upsert = write_record_in_order(state, request.host, RecordWrite::Upsert, std::move(host_lock), dns_deadline);
        std::optional<HostLocks::Hold> written;
        try {
            written = co_await std::move(upsert);
        } catch (ForeignRecord const& foreign) {
            // The host is someone else's: the edge writes nothing and stores nothing.
            throw ApiError(409, foreign.message());
        }
        // The write goes on without this request, and deletes the record
        // again once it has ended, unless a row uses the host by then.
        if (!written)
            throw core::Error::format("dns: the A record of {} was not written before the exposure's deadline", host_key(request.host));
        host_lock = std::move(*written);
        auto wait = state.dns->wait_until_resolvable(request.host, dns_deadline);
        co_await std::move(wait);
    }
    auto store_service = [state, id = node.id, request, auth, store_deadline] {
        ensure_in_time(store_deadline);
        expose_blocking(state, id, request, auth);
    };
    std::exception_ptr not_stored;
    try {
        co_await core::spawn_blocking(std::move(store_service));
    } catch (...) {
        not_stored = std::current_exception();
    }
    if (not_stored && host_lock) {
        // The record is written and no row of this exposure uses it: the
        // tidy deletes it unless another row does.
        auto leaving = leave_to_tidy(state, request.host);
        co_await std::move(leaving);
    }
    if (not_stored)
        std::rethrow_exception(not_stored);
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

}
