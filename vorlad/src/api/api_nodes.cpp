#include "vorlad/api/api_nodes.hpp"

#include "vorlad/api/api_auth.hpp"
#include "vorlad/api/api_error.hpp"
#include "vorlad/api/api_random.hpp"
#include "vorlad/api/api_services.hpp"
#include <vorla-api/cidr.hpp>
#include "vorlad/config/config.hpp"
#include "vorlad/dns/dns.hpp"
#include "vorlad/dns/record_changes.hpp"
#include <vorla-api/edge_error.hpp>
#include <vorla-api/exposure_timing.hpp>
#include "vorlad/api/fleet_log.hpp"
#include "vorlad/api/heartbeats.hpp"
#include <vorla-api/service_rules.hpp>
#include "vorlad/ingress/reconciler.hpp"
#include <vorla-api/register_proof.hpp>
#include <vorla-api/tokens.hpp>

#include <vorla-core/log.hpp>
#include <vorla-core/runtime.hpp>
#include <vorla-core/text.hpp>
#include <vorla-wg/keys.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

namespace vorla::edge {

namespace {

constexpr std::uint16_t server_keepalive = 25;

bool is_blank(std::string_view text) { return core::trim_white_space(text).empty(); }

boost::asio::ip::address_v4 parse_hub_ip(std::string const& text)
{
    boost::system::error_code failure;
    auto address = boost::asio::ip::make_address_v4(text, failure);
    if (failure || text.size() > 15)
        throw core::Error("invalid IPv4 address syntax");
    return address;
}

// Said to a stranger and to the key's holder alike: a holder's proof fails
// here when it was made against another edge's hub key, and its agent then
// signs again with the key this refusal carries.
constexpr char const* HOW_TO_PROVE
    = "a node proves its key against the hub key of the edge it registers with (`vorla up` does so by itself); a "
      "node that has lost its private key registers under a new key (a fresh agent state), after `vorla node-rm` of "
      "its old record to keep its name";

// The time of a proof the edge takes, and how long to wait before sending
// it, so that it is not dated ahead of the edge's clock: not before the last
// one accepted for the key, nor up to the edge's start.
api::ProofRefusal proof_refusal(AppState const& state, std::string message, KeyRecord const& key, std::int64_t now)
{
    auto time = std::max(now, state.proofs_taken_after + 1);
    if (key.proof_time)
        time = std::max(time, *key.proof_time);
    return api::ProofRefusal { std::move(message), state.server_public_key, time, time - now };
}

ApiError refused(AppState const& state, std::string message, KeyRecord const& key, std::int64_t now)
{
    auto refusal = proof_refusal(state, std::move(message), key, now);
    auto body = api::to_json(refusal);
    return ApiError(409, std::move(refusal.error), std::move(body));
}

// A public key is no secret (wg prints it, listings show it): once a node has
// registered under it here, the caller must prove that it holds the private
// half before it gets a node token for that key, also after the node was
// removed, so nobody else makes a record that the holder would then take over.
// The proof is refused when it does not match, when its time is outside the
// window, when it is not newer than the last one accepted for the key (kept
// in the store, so a restart forgets none), or when it is dated no later than
// the edge's start (so a database put back from a copy forgets none either):
// a proof is good once.
void check_possession(AppState const& state, api::RegisterReq const& request, KeyRecord const& key,
    wg::KeyPair const& hub, std::int64_t now)
{
    if (!request.proof)
        throw refused(state,
            fmt::format("this public key has been registered on this edge before and the request proves no hold of "
                        "it: {}",
                HOW_TO_PROVE),
            key, now);
    auto const does_not_hold = [&] {
        return refused(
            state, fmt::format("the proof of this public key does not hold against this edge's hub key: {}", HOW_TO_PROVE),
            key, now);
    };
    api::SharedSecret secret {};
    try {
        secret = wg::shared_secret(hub.private_key, request.public_key);
    } catch (core::Error const&) {
        throw does_not_hold();
    }
    bool const holds = api::register_proof_matches(secret, hub.public_key, request);
    sodium_memzero(secret.data(), secret.size());
    if (!holds)
        throw does_not_hold();
    auto const& proof = *request.proof;
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(now, proof.time, &offset) || offset > api::REGISTER_PROOF_WINDOW_SECS
        || offset < -api::REGISTER_PROOF_LEAD_SECS)
        throw refused(state,
            fmt::format("the proof of this public key is dated {} (Unix time) and the edge's clock reads {}: more "
                        "than {} s behind it or {} s ahead; set the node's clock right and retry",
                proof.time, now, api::REGISTER_PROOF_WINDOW_SECS, api::REGISTER_PROOF_LEAD_SECS),
            key, now);
    if (key.proof_time && proof.time < *key.proof_time)
        throw refused(state,
            fmt::format("the proof of this public key is dated {} (Unix time), before the last one accepted ({}); a "
                        "registration cannot be replayed, and a node whose clock went back can retry once it has "
                        "passed that time",
                proof.time, *key.proof_time),
            key, now);
    // Two registrations of one second (again at once, after a 401) differ by their nonce.
    if (key.proof_time == proof.time && std::ranges::find(key.proof_macs, proof.mac) != key.proof_macs.end())
        throw refused(state, "the proof of this public key was used before; a registration cannot be replayed", key, now);
    if (proof.time <= state.proofs_taken_after)
        throw refused(state,
            fmt::format("the proof of this public key is dated {} (Unix time), not after {}: this edge began to "
                        "listen shortly before that, and its database may be a copy put back that forgot a proof "
                        "taken earlier; a registration cannot be replayed, and a proof dated later is taken",
                proof.time, state.proofs_taken_after),
            key, now);
    state.store->record_proof(request.public_key, proof.time, proof.mac);
}

}

std::int64_t unix_now()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return seconds < 0 ? 0 : seconds;
}

bool is_wireguard_key(std::string_view text)
{
    if (text.size() != 44)
        return false;
    try {
        wg::parse_key(text);
        return true;
    } catch (core::Error const&) {
        return false;
    }
}

boost::asio::ip::address_v4 allocate_tunnel_ip(
    OverlayConfig const& overlay, std::vector<boost::asio::ip::address_v4> const& used)
{
    auto hub = parse_hub_ip(overlay.hub_ip).to_uint();
    std::set<std::uint32_t> taken;
    for (auto const& address : used)
        taken.insert(address.to_uint());
    auto range = api::parse_cidr(overlay.cidr);

    std::uint32_t mask = range.prefix == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - range.prefix));
    std::uint32_t network = range.addr.to_uint() & mask;
    std::uint32_t broadcast = network | ~mask;
    // 64-bit bounds, so that a /31 or /32 yields an empty range instead of wrapping.
    for (std::int64_t candidate = std::int64_t(network) + 1; candidate <= std::int64_t(broadcast) - 1; ++candidate) {
        auto value = static_cast<std::uint32_t>(candidate);
        if (value != hub && !taken.contains(value))
            return boost::asio::ip::address_v4(value);
    }
    throw api::EdgeError::pool_exhausted();
}

std::vector<api::NodeView> node_views(std::vector<NodeRow> const& nodes, std::vector<ServiceRow> const& services)
{
    std::vector<api::NodeView> views;
    views.reserve(nodes.size());
    // Services reach their node through a map, so the listing stays linear in
    // the size of the fleet; each node's list keeps the services' order.
    std::unordered_map<std::string_view, std::size_t> view_of;
    view_of.reserve(nodes.size());
    for (auto const& node : nodes) {
        view_of.emplace(node.id, views.size());
        views.push_back(api::NodeView { node.id, node.name, node.tunnel_ip, std::string(to_text(node.status)), node.last_seen, {} });
    }
    for (auto const& service : services) {
        auto owner = view_of.find(service.node_id);
        if (owner == view_of.end())
            continue;
        bool has_users = service.auth && !service.auth->basic.empty();
        views[owner->second].services.push_back(
            api::ServiceView { service.name, service.host, service.path_prefix, service.port, has_users });
    }
    return views;
}

// Keys the hub takes for a node. Refused: those with which it can make no
// WireGuard session (its own, and the points of small order, whose shared
// secret with any key is all zeros: crypto_scalarmult refuses such a
// result), and every encoding of a point but its canonical one, which would
// make a second node of one identity, past the proof that a key seen before
// needs (keys are compared as text).
void check_node_key(wg::KeyPair const& hub, std::string const& public_key)
{
    // X25519 ignores the top bit: a key that differs from the hub's only there is the hub's.
    auto const key = wg::parse_key(public_key);
    auto own = wg::parse_key(hub.public_key);
    auto point = key;
    point[31] &= 0x7F;
    own[31] &= 0x7F;
    if (point == own)
        throw ApiError(400, "public_key is this edge's own hub key: a node needs a key pair of its own");
    try {
        auto secret = wg::shared_secret(hub.private_key, public_key);
        sodium_memzero(secret.data(), secret.size());
    } catch (core::Error const&) {
        throw ApiError(400, "public_key is an X25519 point of small order, with which no WireGuard session can be "
                            "made: a node needs a key pair made by `vorla up` or `wg genkey`");
    }
    if (!wg::is_canonical_public_key(key))
        throw ApiError(400, "public_key is not the canonical encoding of an X25519 public key (top bit clear, value "
                            "below 2^255 - 19): a node needs a key pair made by `vorla up` or `wg genkey`");
}

api::RegisterResp register_blocking(AppState const& state, api::RegisterReq const& request, std::int64_t now)
{
    auto& store = *state.store;
    auto const& config = *state.config;
    auto const hub = store.server_keypair();
    check_node_key(hub, request.public_key);
    // What cannot be done after the row is stored is refused before it: a
    // database file (or the reconciliation's lock) no longer the edge's own.
    store.check_own_files();
    auto token = api::generate_token();
    std::string node_id;
    std::string tunnel_ip;
    // One transaction holding the database's write lock, also against other
    // processes: a name taken by a racing registration answers 409 rather
    // than the store's uniqueness error, the address chosen is still free when
    // it is inserted, and a re-registration never leaves a new token on a node
    // still marked dead.
    std::optional<NodeRow> known;
    store.transaction([&] {
        if (auto holder = store.node_by_name(request.name); holder && holder->public_key != request.public_key)
            throw node_name_in_use();
        known = store.node_by_public_key(request.public_key);
        auto key = store.key_record(request.public_key);
        if (known && !key)
            key.emplace().public_key = request.public_key;
        if (key) {
            try {
                check_possession(state, request, *key, hub, now);
            } catch (ApiError const& refusal) {
                if (known)
                    core::logger("vorlad::api").warn("refused re-registration of node {} ({}): {}", known->id, core::escape_control(known->name), refusal.message());
                else
                    core::logger("vorlad::api").warn("refused registration of {} under the key {}, which a removed node held: {}", core::escape_control(request.name), request.public_key, refusal.message());
                throw;
            }
        }
        if (known) {
            // The node keeps its id, name and address; only its token changes.
            node_id = known->id;
            tunnel_ip = known->tunnel_ip;
            store.set_token_hash(node_id, api::hash_token(token));
            store.set_status(node_id, NodeStatus::Active);
            store.set_last_seen(node_id, now);
        } else {
            tunnel_ip = allocate_tunnel_ip(config.overlay, store.used_tunnel_ips()).to_string();
            node_id = random_id();
            store.insert_node(
                NodeRow { node_id, request.name, request.public_key, tunnel_ip, NodeStatus::Active, now, now },
                api::hash_token(token));
        }
    });
    if (known)
        log_node_reregistered(known->name, node_id, tunnel_ip, known->status == NodeStatus::Dead);
    else
        log_node_registered(request.name, node_id, tunnel_ip);
    return api::RegisterResp {
        node_id,
        tunnel_ip,
        config.overlay_prefix(),
        token,
        api::ServerPeer { state.server_public_key, config.overlay.public_endpoint, config.overlay.cidr, server_keepalive },
        config.overlay.cidr,
    };
}

core::Task<api::RegisterResp> handle_register(AppState state, core::Headers headers, api::RegisterReq request)
{
    check_enrollment_token(state, headers);
    if (is_blank(request.name) || is_blank(request.public_key))
        throw ApiError(400, "name and public_key are required");
    if (auto fault = api::node_name_fault(request.name))
        throw ApiError(400, std::move(*fault));
    // A key the hub cannot decode would make every later reconciliation fail.
    if (!is_wireguard_key(request.public_key))
        throw ApiError(400, "public_key is not a valid WireGuard key");
    // The name is checked inside the registration's transaction.
    auto work = [state, request = std::move(request)] { return register_blocking(state, request, unix_now()); };
    auto registered = co_await core::spawn_blocking(std::move(work));
    // The row is committed and the node's token in it: the node is answered
    // as registered, so that it never retries into a second row, and the
    // hub takes its peer at the next reconciliation that runs.
    std::optional<core::Error> unreconciled;
    try {
        auto reconciliation = state.reconciler->reconcile();
        co_await std::move(reconciliation);
    } catch (core::Error const& error) {
        // Copied: one run's error is rethrown to every request that waited on it.
        unreconciled = error;
    }
    if (unreconciled)
        core::logger("vorlad::api").warn("node {} is registered, but the hub is not yet reconciled: {}", registered.node_id, core::escape_control(unreconciled->one_line()));
    co_return registered;
}

core::Task<api::OkResp> handle_heartbeat(AppState state, core::Headers headers, std::string node_id)
{
    // A request without a usable bearer is refused before the store is read.
    auto token = bearer_token(headers);
    if (!token)
        throw unauthorized();
    // The token check and the write, in one transaction with the heartbeats
    // that arrive together; the reply waits for its commit.
    auto recording = state.heartbeats->submit(Heartbeat { node_id, std::string(*token) });
    auto outcome = co_await std::move(recording);
    if (outcome == HeartbeatOutcome::UnknownNode)
        throw node_not_found();
    if (outcome == HeartbeatOutcome::WrongToken)
        throw unauthorized();
    if (outcome == HeartbeatOutcome::Revived) {
        auto reconciliation = state.reconciler->reconcile();
        co_await std::move(reconciliation);
    }
    co_return api::OkResp { true };
}

core::Task<api::NodesResp> handle_list_nodes(AppState state, core::Headers headers)
{
    check_enrollment_token(state, headers);
    auto work = [state] {
        auto nodes = state.store->list_nodes();
        auto services = state.store->list_services();
        return api::NodesResp { node_views(nodes, services) };
    };
    co_return co_await core::spawn_blocking(std::move(work));
}

core::Task<api::OkResp> handle_delete_node(AppState state, core::Headers headers, std::string node_id)
{
    // The node waits for the answer only so long (exposure_timing.hpp).
    auto const dns_deadline = std::chrono::steady_clock::now() + api::REMOVAL_DNS_DEADLINE;
    auto authentication = authenticate_node_on_pool(state, headers, node_id);
    auto node = co_await std::move(authentication);
    auto work = [state, id = node.id, name = node.name] {
        auto hosts = state.store->node_hosts(id);
        if (state.store->delete_node(id))
            log_node_deregistered(name, id);
        std::vector<std::string> unused;
        for (auto const& host : hosts) {
            if (!state.store->count_host_services(host))
                unused.push_back(host);
        }
        return unused;
    };
    auto freed = co_await core::spawn_blocking(std::move(work));
    auto reconciliation = state.reconciler->reconcile();
    co_await std::move(reconciliation);
    if (state.dns) {
        for (auto const& host : freed) {
            try {
                auto deletion = delete_record_in_time(state, host, dns_deadline);
                co_await std::move(deletion);
            } catch (core::Error const& error) {
                core::logger("vorlad::api").warn("dns cleanup for {} failed: {}", host, error.one_line());
            }
        }
    }
    co_return api::OkResp { true };
}

}
