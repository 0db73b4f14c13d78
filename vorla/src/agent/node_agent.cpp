// `vorla up`: register, bring up the tunnel, expose the node file's services,
// then heartbeat until the process is stopped.
#include "vorla/agent/node_agent.hpp"

#include "vorla/agent/agent_lease.hpp"
#include "vorla/agent/agent_state.hpp"
#include "vorla/agent/api_client.hpp"
#include "vorla/agent/check_report.hpp"
#include "vorla/agent/interface_agent.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/cli/exit_status.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/own_node.hpp"
#include "vorla/agent/readiness.hpp"
#include "vorla/agent/registration_answer.hpp"
#include "vorla/agent/state_dir.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/log.hpp>
#include <vorla-wg/driver/driver.hpp>
#include <vorla-wg/driver/link.hpp>
#include <vorla-wg/driver/tunnel_rights.hpp>
#include <vorla-wg/interface_name.hpp>
#include <vorla-wg/key_holder.hpp>
#include <vorla-core/text.hpp>
#include <vorla-wg/keys.hpp>
#include <vorla-api/path_prefix.hpp>
#include <vorla-api/register_proof.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace vorla::node {

namespace {

constexpr char const* CAPABILITY_HINT = "bring up wg interface — needs CAP_NET_ADMIN. Run `sudo vorla install` once "
                                        "(grants it), or run this with sudo";

// The hint helps only where a right was missing; any other failure (a name
// taken by another kind of link, a port in use) is said as it is.
std::string tunnel_failure_context(core::Error const& error)
{
    auto const code = error.os_error();
    return code == EPERM || code == EACCES ? CAPABILITY_HINT : "bring up wg interface";
}

spdlog::logger& log()
{
    return core::logger("vorla");
}

// A registration the edge answered: what takes it back.
struct Registration {
    std::string node_id;
    std::string token;
};

// The edge refused the node token this agent was given: it holds another
// one for the node now.
class TokenRefused : public core::Error {
public:
    explicit TokenRefused(core::Error error)
        : core::Error(std::move(error))
    {
    }
};

bool has_basic_users(std::optional<Auth> const& auth)
{
    return auth && !auth->basic.empty();
}

// The edge's verdict is printed whatever it says, and stops `up` only when
// it has errors; an edge that gives none only skips its part of the check,
// not what the node checks itself. The node is checked under the name the
// edge keeps for it, so its own routes count as its own.
core::Task<> preflight(EdgeTarget const& target, VorlaFile const& node_file, std::optional<api::NodeView> const& own)
{
    auto local = local_problems(node_file);
    ApiClient client(target.url);
    auto request = build_check_request(node_file);
    if (own)
        request.node = own->name;
    std::optional<api::CheckResp> report;
    try {
        report = co_await client.check(target.token, std::move(request));
    } catch (EdgeTimeout& timeout) {
        // The registration would only wait as long again on the same edge.
        throw std::move(timeout).context("check with edge");
    } catch (EdgeAnswerTooLarge& too_large) {
        // An answer without end: the registration's would be no better.
        throw std::move(too_large).context("check with edge");
    } catch (core::Error const& error) {
        log().warn("skipping pre-flight check ({})", error.one_line());
    }
    if (!report && local.empty())
        co_return;
    if (!report)
        report.emplace();
    add_problems(*report, std::move(local));
    print_check_report(*report);
    if (!report->ok)
        throw core::Error("config has errors — nothing brought up");
}

// The key pair is made once and kept, so that every later registration
// presents the same public key and the edge recognises the node.
void ensure_keypair(AgentState& state, std::string const& path)
{
    if (!state.private_key.empty())
        return;
    auto keypair = wg::generate_keypair();
    state.private_key = std::move(keypair.private_key);
    state.public_key = std::move(keypair.public_key);
    state.save(path);
    log().info("generated WireGuard keypair (public {})", state.public_key);
}

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The edge hands a known key's node a new token only to the holder of its
// private key. The proof is made against a hub key kept for the edge's URL:
// first the one kept last, then the one the edge's refusal names. Without a
// hub key, or with one that does not decode, the request goes without, and a
// first registration needs none.
std::optional<api::RegisterProof> possession_proof(
    AgentState const& state, std::string const& hub_public_key, api::RegisterReq const& request, std::int64_t time)
{
    api::SharedSecret secret {};
    try {
        secret = wg::shared_secret(state.private_key, hub_public_key);
    } catch (core::Error const&) {
        return std::nullopt;
    }
    auto proof = api::make_register_proof(secret, hub_public_key, request, time);
    sodium_memzero(secret.data(), secret.size());
    return proof;
}

// Longer than the edge asks to wait right after it started (a few seconds),
// far shorter than an agent is given to come online.
constexpr std::int64_t LONGEST_PROOF_WAIT_SECS = 30;

// Whether a proof dated time could be taken by an edge whose clock reads
// what this node's reads, give or take the proof window.
bool within_proof_window(std::int64_t time, std::int64_t now)
{
    std::int64_t offset = 0;
    return !__builtin_sub_overflow(time, now, &offset) && offset <= api::REGISTER_PROOF_WINDOW_SECS
        && offset >= -api::REGISTER_PROOF_WINDOW_SECS;
}

// Refuses a hub key that this state keeps for another edge URL: a proof made
// against it is good at that edge, so none is made for this URL, nor is the
// key kept for it.
void refuse_another_edges_hub_key(
    AgentState const& state, std::string const& path, std::string const& url, std::string const& hub_key, bool asked)
{
    auto const other = state.other_url_of_hub_key(hub_key, url);
    if (!other)
        return;
    auto const shown_url = core::escape_control(url);
    auto const shown_other = core::escape_control(*other);
    auto const what = asked
        ? fmt::format("asks for a proof against the hub key {} of the edge at {}: none is sent, as whoever answers "
                      "at {} could register this node at {} with it",
            core::escape_control(hub_key), shown_other, shown_url, shown_other)
        : fmt::format("answered with the hub key {} of the edge at {}: it is not kept, as a proof made against it "
                      "for {} could register this node at {}",
            core::escape_control(hub_key), shown_other, shown_url, shown_other);
    throw core::Error::format("the edge at {} {}; if both URLs reach one edge, use {} (or write {} in its place in {})",
        shown_url, what, shown_other, shown_url, core::escape_control(path));
}

// A hub key asked for that this state does not keep for the URL: whoever
// answers there could name any edge's key, and a proof made against it would
// register this node at that edge.
void refuse_unkept_hub_key(AgentState const& state, std::string const& path, std::string const& url, std::string const& hub_key)
{
    if (state.keeps_hub_key_for(hub_key, url))
        return;
    auto const shown_url = core::escape_control(url);
    throw core::Error::format("the edge at {} asks for a proof against the hub key {}, which this node has not "
                              "registered with at {}: none is sent, as a proof made against it would be good wherever "
                              "the edge of that key answers; use the URL this node registered with at that edge (or, if "
                              "{} is that edge, add it with this key to `hub_keys` in {})",
        shown_url, core::escape_control(hub_key), shown_url, shown_url, core::escape_control(path));
}

// Another program's interface under --interface, or a link of another kind,
// ends `up` before the edge hears of the node. Any other trouble with it (no
// right to read it) is for bringing the tunnel up to tell, as it does. An
// interface that another agent of this host holds, its state moved away
// from under it, is named with that agent.
core::Task<> refuse_a_foreign_interface(std::string const& interface, std::string const& private_key)
{
    std::optional<wg::ForeignInterface> foreign;
    try {
        co_await core::spawn_blocking([&] { wg::NetlinkWg(interface).check_own_interface(private_key); });
    } catch (wg::ForeignInterface& error) {
        foreign = std::move(error);
    } catch (wg::NotWireGuard& error) {
        throw std::move(error).context(fmt::format(
            "{} is not a WireGuard interface: give the node an interface of its own with --interface", interface));
    } catch (core::Error const&) {
    }
    if (!foreign)
        co_return;
    auto const agent = co_await core::spawn_blocking([&] { return agent_of_interface(interface); });
    if (agent)
        throw std::move(*foreign).context(fmt::format("{} is the interface of another agent: {}",
            core::escape_control(interface), agent_of_interface_text(*agent, interface)));
    throw std::move(*foreign).context(fmt::format("{} is another program's WireGuard interface: `vorla up` takes "
                                                  "only a new one or one that holds this node's key — give the "
                                                  "node an interface of its own with --interface",
        interface));
}

// Where the kernel has no WireGuard, a new interface is wireguard-go's, which
// gets no capability from this executable: without root's rights it could
// not make its device, so `up` ends before the edge hears of the node.
core::Task<> refuse_a_tunnel_that_needs_root(std::string const& interface)
{
    bool const can_come_up = co_await core::spawn_blocking([&] {
        try {
            return wg::children_hold_net_admin() || wg::link_exists(interface) || wg::kernel_has_wireguard();
        } catch (core::Error const&) {
            return true; // not known to fail: bringing the tunnel up tells
        }
    });
    if (!can_come_up) {
        throw core::Error("this kernel has no WireGuard, so the tunnel would run on wireguard-go, which needs root: "
                          "vorla lends its capability to no other program — run `sudo vorla up`, or load WireGuard "
                          "into the kernel (sudo modprobe wireguard) and run `vorla up` again");
    }
}

// One registration, and when the edge refuses its proof, one more with a
// proof made as the refusal says: against the hub key it names, when that is
// one kept for this URL (the last one kept is stale once the edge's earlier
// database is put back), dated with the edge's time when that lies within
// the proof window of the node's own clock.
//
// A stop that comes while a request is in flight waits for its answer (hold):
// the edge may have registered the node, and the caller keeps the answer
// before it lets go. A refusal gave nothing to keep.
core::Task<api::RegisterResp> register_proving_the_key(EdgeTarget const& target, ApiClient& client,
    AgentState const& state, std::string const& path, api::RegisterReq request, AgentLease const& lease,
    std::optional<AgentLease::StopHold>& hold)
{
    // A proof against a kept hub key goes only to the edge URL it was kept
    // for: sent to another URL, it would hand whoever answers there a
    // registration at that edge. Another edge's refusal names its own key.
    if (auto const kept = state.hub_key_of(client.base()))
        request.proof = possession_proof(state, *kept, request, unix_now());
    std::optional<api::ProofRefusal> asked;
    try {
        auto first = request;
        hold.emplace(lease);
        auto registering = client.register_node(target.token, std::move(first));
        co_return co_await std::move(registering);
    } catch (ProofRefused const& refusal) {
        hold.reset();
        refuse_another_edges_hub_key(state, path, client.base(), refusal.details().hub_public_key, true);
        refuse_unkept_hub_key(state, path, client.base(), refusal.details().hub_public_key);
        if (refusal.details().wait_secs > LONGEST_PROOF_WAIT_SECS)
            throw;
        // Whoever answers at this URL chooses the time: a proof dated far
        // ahead, sent to it, could be replayed at the real edge once that
        // time comes, long after this node is gone. A proof made with the
        // node's own clock is good for the window only, and so is this one.
        if (auto const now = unix_now(); !within_proof_window(refusal.details().proof_time, now)) {
            log().warn("the edge asks for a proof dated {} (Unix time) and this node's clock reads {}: more than {} s "
                       "apart, so none is signed; set the node's clock right",
                refusal.details().proof_time, now, api::REGISTER_PROOF_WINDOW_SECS);
            throw;
        }
        asked = refusal.details();
    }
    log().info("the edge asks for a proof against its hub key {} dated {}: proving the key again",
        core::escape_control(asked->hub_public_key), asked->proof_time);
    if (asked->wait_secs > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(std::chrono::seconds(asked->wait_secs));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    request.proof = possession_proof(state, asked->hub_public_key, request, asked->proof_time);
    hold.emplace(lease);
    auto registering = client.register_node(target.token, std::move(request));
    co_return co_await std::move(registering);
}

// Every run registers anew, also with a registration on file: the edge
// recognises the public key and hands out a fresh node token. Returns the
// agent state as saved with the registration; the client then carries the
// node token. The answer is kept in answered as soon as it comes, also when
// it is then refused.
core::Task<AgentState> register_with_edge(Cli const& cli, EdgeTarget const& target, VorlaFile const& node_file,
    ApiClient& client, AgentLease const& lease, std::optional<Registration>& answered)
{
    auto const path = state_path(cli);
    auto state = AgentState::load(path);
    ensure_keypair(state, path);
    co_await refuse_a_foreign_interface(cli.interface, state.private_key);
    co_await refuse_a_tunnel_that_needs_root(cli.interface);

    // Named, not a braced temporary in the co_await: g++ 12 destroys such a
    // temporary argument twice.
    api::RegisterReq request { node_name(node_file), state.public_key, std::nullopt };
    api::RegisterResp reply;
    // Let go once the answer is saved, or at the failure: a stopped agent
    // leaves no registration on the edge that its state does not hold.
    std::optional<AgentLease::StopHold> hold;
    try {
        auto registering = register_proving_the_key(target, client, state, path, std::move(request), lease, hold);
        reply = co_await std::move(registering);
        answered = Registration { reply.node_id, reply.token };
        // Before the answer is saved or reaches the tunnel.
        check_registration_answer(reply);
        refuse_another_edges_hub_key(state, path, client.base(), reply.server.public_key, false);
        co_await core::spawn_blocking([&] { check_overlay_clear_of_host(reply, cli.interface, state.private_key); });
    } catch (core::Error& error) {
        throw std::move(error).context("register with vorlad");
    }
    log().info("registered as node {} — tunnel IP {}/{}", core::escape_control(reply.node_id),
        core::escape_control(reply.tunnel_ip), reply.prefix);

    state.keep_hub_key(client.base(), reply.server.public_key);
    state.node_id = reply.node_id;
    state.token = reply.token;
    state.tunnel_ip = reply.tunnel_ip;
    state.prefix = reply.prefix;
    state.server_url = target.url;
    state.server_peer = reply.server;
    state.save(path);
    client.set_node_token(reply.token);
    hold.reset();
    co_return state;
}

// An interface this run made goes again when bringing it up fails, so that
// no tun or userspace daemon stays behind; one that was there is kept.
core::Task<> remove_created_interface(wg::NetlinkWg& backend, std::string const& private_key)
{
    try {
        co_await core::spawn_blocking([&] { backend.remove_interface(private_key); });
    } catch (core::Error const& error) {
        log().warn("remove wg interface: {}", error.one_line());
    }
}

// A stop meanwhile waits until the interface is made (or given up): an agent
// ended while the userspace daemon is still making it would leave behind an
// interface that the `down` which stopped it found not there yet.
core::Task<> bring_up_tunnel(std::string const& interface, AgentState const& state, AgentLease const& lease)
{
    AgentLease::StopHold const hold(lease);
    auto const& hub = *state.server_peer;
    wg::NetlinkWg backend(interface);
    wg::InterfaceSpec spec { interface, state.private_key, *state.tunnel_ip, 0, *state.prefix };
    bool const existed = co_await core::spawn_blocking([&] { return wg::link_exists(interface); });
    std::optional<core::Error> failure;
    try {
        co_await core::spawn_blocking([&] { backend.configure_interface(spec); });
    } catch (core::Error& error) {
        auto context = tunnel_failure_context(error);
        failure = std::move(error).context(std::move(context));
    }
    if (!failure) {
        try {
            co_await core::spawn_blocking([&] { backend.sync_peers({ hub_peer_spec(hub) }); });
        } catch (core::Error& error) {
            failure = std::move(error).context("configure hub peer");
        }
    }
    if (failure) {
        if (!existed)
            co_await remove_created_interface(backend, state.private_key);
        throw *failure;
    }
    log().info("tunnel up: {} -> hub {}", core::escape_control(*state.tunnel_ip), core::escape_control(hub.endpoint));
}

core::Task<> expose_services(ApiClient& client, std::string const& node_id, VorlaFile const& node_file)
{
    for (auto const& [name, service] : node_file.services) {
        auto request = build_expose_request(name, service);
        try {
            co_await client.expose(node_id, request);
        } catch (EdgeRefusal& refusal) {
            bool const taken = refusal.status() == 401;
            core::Error error = std::move(refusal).context(fmt::format("expose {}", name));
            if (taken)
                throw TokenRefused(std::move(error));
            throw error;
        } catch (core::Error& error) {
            throw std::move(error).context(fmt::format("expose {}", name));
        }
        log().info("exposed {} -> :{} (basic-auth: {})", exposed_route_text(request), request.port,
            has_basic_users(request.auth));
    }
}

// Periods up to the largest 64-bit number of seconds are accepted; the
// clock's arithmetic must not overflow, and a century is for ever here.
constexpr std::uint64_t LONGEST_PERIOD_SECS = 100ull * 366 * 24 * 3600;

std::chrono::seconds heartbeat_period(Cli const& cli)
{
    return std::chrono::seconds(std::min(cli.heartbeat_secs, LONGEST_PERIOD_SECS));
}

// What the edge holds for this node and the node file does not say: a name
// the edge kept from before a rename, services the file no longer names.
void warn_about_differences(std::optional<api::NodeView> const& own, VorlaFile const& node_file, Cli const& cli)
{
    if (!own)
        return;
    auto const name = node_name(node_file);
    if (own->name != name) {
        log().warn("the edge keeps this node's name '{}' ({} names it '{}'); to register under the new name, run "
                   "`vorla down` and then `vorla up`",
            core::escape_control(own->name), core::escape_control(cli.file), core::escape_control(name));
    }
    for (auto const& orphan : orphan_services(*own, node_file, cli.file))
        log().warn("service '{}' is {}", core::escape_control(orphan.name), core::escape_control(orphan.message));
}

// How long after its own re-registration a refused token means that
// another agent holds the key, rather than an edge whose database went back
// to an older copy: a few of the agent's own periods, as the other agent's
// next heartbeat after it takes the registration back.
std::chrono::seconds key_contest_window(std::chrono::seconds period)
{
    return std::max(std::chrono::seconds(120), 5 * period);
}

// A registration that took this agent's token was made before the refusal
// came; the edge takes only proofs later than the last it accepted.
core::Task<> wait_for_the_next_second()
{
    auto const now = std::chrono::system_clock::now();
    auto const next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(next - now);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// What `vorla down` does to the tunnel, for an agent that ends with an error
// once its tunnel is up: no interface, and no wireguard-go, stays behind.
core::Task<> take_down_tunnel(Cli const& cli)
{
    // No other agent of this state runs while this one holds its lock, so
    // the interface is this agent's own.
    wg::NetlinkWg backend(cli.interface);
    try {
        auto const private_key = AgentState::load(state_path(cli)).private_key;
        co_await core::spawn_blocking([&] { backend.remove_interface(private_key); });
        log().info("removed wg interface {}", cli.interface);
    } catch (core::Error const& error) {
        log().warn("remove wg interface: {}", error.one_line());
    }
}

// An `up` that ends with an error once the edge has answered its
// registration takes the registration back: the edge would otherwise keep a
// node that no agent runs, and that the node may not even know (an answer
// it refused is not kept).
core::Task<> take_back_registration(EdgeTarget const& target, Registration const& registration)
{
    try {
        ApiClient client(target.url);
        client.set_node_token(registration.token);
        co_await client.deregister(registration.node_id);
        log().info("deregistered node {}", core::escape_control(registration.node_id));
    } catch (core::Error const& error) {
        log().warn("deregister failed: {}", error.one_line());
    } catch (std::exception const& error) {
        log().warn("deregister failed: {}", error.what());
    }
}

// Two agents of one key would take the registration from each other for
// ever, each tunnel in turn the hub's endpoint: this one gives up the key
// and ends with a status of its own that the boot unit does not restart
// (its tunnel goes as at any failure).
[[noreturn]] void give_up_the_key(Cli const& cli, std::string const& refusal)
{
    auto const path = state_path(cli);
    std::string key = "unknown";
    try {
        key = AgentState::load(path).public_key;
    } catch (std::exception const&) {
        // Named by its file all the same.
    }
    throw ErrorWithStatus(core::Error::format("another agent holds this node's key and took its registration "
                                              "again right after this agent registered it back ({}): the agent state "
                                              "{} (public key {}) is in use twice, copied to another machine or "
                                              "run by two `vorla up` here. This agent stops for good. To give one "
                                              "of the nodes a key of its own, stop its agent, move its agent state "
                                              "away (or give it another with --state) and run `vorla up` there: a "
                                              "new key pair is made and the node registers as a node of its own, "
                                              "under a name the other does not have (`node:` in its node file, "
                                              "else its host name)",
                              refusal, path, key),
        KEY_IN_USE_STATUS);
}

// A refused node token means that the edge holds another token for the
// node: an edge restored from an older copy of its database, or another
// agent of the same key that registered since. The agent registers back
// once with the proof of its key; a second refusal soon after that is the
// other agent taking the registration again, and this one stops.
class KeyContest {
public:
    KeyContest(std::chrono::seconds period, AgentLease const& lease)
        : m_window(key_contest_window(period))
        , m_lease(lease)
    {
    }

    // Register, bring the tunnel to the registration's address and hub, and
    // expose every service of the node file, registering back where the
    // token is taken meanwhile.
    core::Task<AgentState> come_online(
        Cli const& cli, EdgeTarget const& target, VorlaFile const& node_file, ApiClient& client)
    {
        for (;;) {
            std::optional<std::string> refused;
            try {
                auto state = co_await register_with_edge(cli, target, node_file, client, m_lease, m_answered);
                co_await bring_up_tunnel(cli.interface, state, m_lease);
                m_tunnel_up = true;
                co_await expose_services(client, *state.node_id, node_file);
                co_return state;
            } catch (TokenRefused const& refusal) {
                refused = refusal.one_line();
            }
            co_await refused_token(cli, *refused);
        }
    }

    // Before registering back: ends the agent when its own re-registration
    // was taken again soon after.
    core::Task<> refused_token(Cli const& cli, std::string const& refusal)
    {
        if (m_registered_back && std::chrono::steady_clock::now() - *m_registered_back < m_window) {
            // The registration is the other agent's now.
            m_answered.reset();
            give_up_the_key(cli, refusal);
        }
        log().warn("the edge refused this node's token ({}) — its database may be an older copy, or another agent "
                   "registered this key; registering again with the proof of the key",
            refusal);
        co_await wait_for_the_next_second();
        m_registered_back = std::chrono::steady_clock::now();
    }

    // Whether this agent has brought its tunnel up.
    bool tunnel_up() const { return m_tunnel_up; }
    // The last registration the edge answered, while it is this agent's.
    std::optional<Registration> const& answered() const { return m_answered; }

private:
    std::chrono::seconds m_window;
    AgentLease const& m_lease;
    std::optional<std::chrono::steady_clock::time_point> m_registered_back;
    bool m_tunnel_up = false;
    std::optional<Registration> m_answered;
};

// The tunnel's interface, looked at on every tick of the heartbeat loop: one
// renamed or removed under the agent leaves the edge seeing heartbeats while
// no traffic can reach the node, so the agent says so, once, and where the
// interface that holds its key is now.
class InterfaceWatch {
public:
    InterfaceWatch(std::string interface, std::string private_key)
        : m_interface(std::move(interface))
        , m_private_key(std::move(private_key))
    {
    }

    core::Task<> look()
    {
        bool const there = co_await core::spawn_blocking([&] { return holds_own_key(); });
        if (there && m_gone)
            log().info("wg interface {} holds this node's key again", core::escape_control(m_interface));
        if (!there && !m_gone) {
            auto const holder = co_await core::spawn_blocking([&] { return holder_now(); });
            log().warn("wg interface {} is gone — renamed or removed under this agent, so the tunnel to the hub is "
                       "down while the edge still hears this node's heartbeats{}",
                core::escape_control(m_interface),
                holder ? fmt::format("; the interface {} holds this node's key now (`vorla down` removes it)",
                    core::escape_control(*holder))
                       : std::string());
        }
        m_gone = !there;
    }

private:
    bool holds_own_key() const
    {
        try {
            if (!wg::link_exists(m_interface))
                return false;
            wg::NetlinkWg(m_interface).check_own_interface(m_private_key);
            return true;
        } catch (core::Error const&) {
            return false;
        }
    }

    std::optional<std::string> holder_now() const
    {
        try {
            return wg::interface_holding(m_private_key);
        } catch (core::Error const&) {
            return std::nullopt;
        }
    }

    std::string m_interface;
    std::string m_private_key;
    bool m_gone = false;
};

// A periodic timer whose first tick is at once. A tick that falls due while
// a heartbeat is in flight is not dropped: the next waits complete at once
// until the schedule has been caught up.
//
// An edge that is away or failing is waited out. Two answers are not: 404
// means the edge no longer knows the node (`vorla node-rm`, or a lost
// database), and the agent registers again, a first registration, and
// brings its tunnel and services back; 401 goes to the key contest.
core::Task<> heartbeat_loop(Cli const& cli, EdgeTarget const& target, VorlaFile const& node_file,
    ApiClient& client, KeyContest& contest, AgentState state)
{
    auto node_id = *state.node_id;
    InterfaceWatch watch(cli.interface, state.private_key);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto const period = heartbeat_period(cli);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
        due += period;
        co_await watch.look();
        bool forgotten = false;
        std::optional<std::string> refused;
        try {
            co_await client.heartbeat(node_id);
        } catch (EdgeRefusal const& refusal) {
            if (refusal.status() == 401)
                refused = refusal.one_line();
            else if (refusal.status() == 404)
                forgotten = true;
            else
                log().warn("heartbeat failed: {}", refusal.one_line());
        } catch (core::Error const& error) {
            log().warn("heartbeat failed: {}", error.one_line());
        } catch (std::exception const& error) {
            log().warn("heartbeat failed: {}", error.what());
        }
        if (refused) {
            co_await contest.refused_token(cli, *refused);
        } else if (forgotten) {
            log().warn("the edge no longer knows node {} (removed with `vorla node-rm`, or the edge lost its "
                       "database) — registering again",
                core::escape_control(node_id));
        } else {
            continue;
        }
        auto const again = co_await contest.come_online(cli, target, node_file, client);
        node_id = *again.node_id;
        // A registration and exposure that took long do not owe a burst of heartbeats.
        due = std::chrono::steady_clock::now() + period;
    }
}

}

api::ExposeReq build_expose_request(std::string const& name, ServiceSpec const& service)
{
    return api::ExposeReq { name, service.host, api::normalize_prefix(service.path_prefix), service.port,
        service.auth };
}

std::string exposed_route_text(api::ExposeReq const& request)
{
    return request.host + request.path_prefix.value_or("");
}

wg::PeerSpec hub_peer_spec(api::ServerPeer const& hub)
{
    return wg::PeerSpec { hub.public_key, { hub.allowed_ips }, hub.endpoint, hub.keepalive };
}

namespace {

// Comes online, then heartbeats until the process is stopped; returns only
// with an error.
core::Task<> run_agent(
    Cli const& cli, EdgeTarget const& target, VorlaFile const& node_file, KeyContest& contest, ReadinessNotice& notice)
{
    // The client of register, expose and heartbeat lives as long as the
    // loop, which never ends.
    auto client = std::make_unique<ApiClient>(target.url);
    auto const own = co_await find_own_node(*client, target, cli, node_file);
    co_await preflight(target, node_file, own);

    auto const state = co_await contest.come_online(cli, target, node_file, *client);
    warn_about_differences(own, node_file, cli);

    log().info("heartbeating every {}s — Ctrl-C to stop", cli.heartbeat_secs);
    notice.ready();
    co_await heartbeat_loop(cli, target, node_file, *client, contest, state);
}

}

// The foreground `up`, also as a background agent: that one tells the `up -d`
// that started it once it is online, or the report of the error it ends with.
core::Task<> cmd_up(Cli const& cli)
{
    if (auto const* up = std::get_if<command::Up>(&cli.command); up && up->detach) {
        co_await spawn_detached_up(cli);
        co_return;
    }

    // Before any child is started, so that none inherits the hand-over.
    auto notice = ReadinessNotice::from_environment();
    try {
        AgentLease lease(cli, co_await boost::asio::this_coro::executor, notice);
        auto const node_file = load_node_file(cli.file);
        auto const target = resolve_edge(cli, &node_file);
        wg::check_interface_name(cli.interface);
        co_await lease.take(cli);

        KeyContest contest(heartbeat_period(cli), lease);
        std::exception_ptr failure;
        try {
            co_await run_agent(cli, target, node_file, contest, notice);
        } catch (...) {
            failure = std::current_exception();
        }
        // Gone before the error is told, to `up -d` too, as `vorla down`
        // would take them: the registration, then the tunnel. A stop is no
        // failure, and leaves both.
        if (failure && contest.answered())
            co_await take_back_registration(target, *contest.answered());
        if (contest.tunnel_up())
            co_await take_down_tunnel(cli);
        if (failure)
            std::rethrow_exception(failure);
    } catch (core::Error const& error) {
        notice.failed(error.report());
        throw;
    } catch (std::exception const& error) {
        notice.failed(error.what());
        throw;
    }
}

}
