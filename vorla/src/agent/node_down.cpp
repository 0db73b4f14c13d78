// `vorla down [SERVICE]`: withdraw one service, or take the whole node
// offline, working only from the agent state.
#include "vorla/agent/state_agent.hpp"
#include "vorla/agent/agent_state.hpp"
#include "vorla/agent/api_client.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/agent/node_agent.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/interface_agent.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>
#include <vorla-wg/backend.hpp>
#include <vorla-wg/driver/driver.hpp>
#include <vorla-wg/key_holder.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

namespace vorla::node {

namespace {

core::Task<> withdraw_service(ApiClient& client, std::string const& node_id, std::string const& service)
{
    try {
        co_await client.withdraw(node_id, service);
    } catch (core::Error& error) {
        throw std::move(error).context(fmt::format("withdraw {}", service));
    }
    write_stdout(fmt::format("✓ withdrew service '{}'\n", escape_control(service)));
}

bool registered(AgentState const& state)
{
    return state.server_url && state.node_id && state.token;
}

// With no registration on file, the agent that holds the interface may
// still run, its state folder moved away under it: it is named, so that
// this `down` does not pass for having found nothing.
core::Task<core::Error> nothing_to_bring_down(Cli const& cli)
{
    std::optional<InterfaceAgent> agent;
    try {
        agent = co_await core::spawn_blocking([&] { return agent_of_interface(cli.interface); });
    } catch (std::exception const&) {
        // Then nothing is known of one.
    }
    if (!agent)
        co_return core::Error("this node is not up (no local state) — nothing to bring down");
    co_return core::Error::format("this node is not up (no local state at {}) — nothing brought down; but {}",
        escape_control(state_path(cli)), agent_of_interface_text(*agent, cli.interface));
}

// The interface that holds the node's key, when the one named is not it
// (renamed under its agent, or another link): removed by that key. Returns
// its name.
core::Task<std::optional<std::string>> remove_interface_by_key(std::string const& private_key)
{
    try {
        co_return co_await core::spawn_blocking([&] { return wg::remove_interface_holding(private_key); });
    } catch (core::Error const& error) {
        core::logger("vorla").warn("remove wg interface: {}", error.one_line());
        co_return std::nullopt;
    }
}

// Once every step has run, a step that failed fails the command, named.
void fail_unless_done(std::vector<std::string> const& failed)
{
    if (!failed.empty())
        throw core::Error::format(
            "node not fully down — failed: {} (see the warnings above)", fmt::join(failed, ", "));
}

// Every step is tried whatever the one before it reported: a node whose edge
// is gone must still be able to drop its tunnel, and the other way round.
// Once all have run, a step that failed fails the command, named.
core::Task<> take_node_offline(Cli const& cli, std::string const& state, AgentState const& loaded)
{
    auto& log = core::logger("vorla");
    std::vector<std::string> failed;

    std::optional<StateAgent> agent;
    std::optional<std::string> unseen;
    try {
        agent = co_await StateAgent::find(cli, state);
    } catch (core::Error const& error) {
        unseen = error.one_line();
    }
    // An agent that has not registered yet is stopped all the same: it
    // would bring the node up behind this `down`.
    if (!unseen && !agent->found() && !registered(loaded)) {
        // Named first: g++ 12 mishandles a throw of a co_await's value.
        auto const error = co_await nothing_to_bring_down(cli);
        throw error;
    }
    if (agent)
        agent->refuse_while_starting();
    try {
        if (unseen)
            throw core::Error(*unseen);
        co_await agent->stop();
    } catch (core::Error const& error) {
        log.warn("stop background agent: {}", error.one_line());
        failed.push_back("stop background agent");
    }

    // An agent that registered anew before it was stopped left the
    // registration to take down in the state.
    auto latest = loaded;
    try {
        if (auto reread = AgentState::load(state); registered(reread))
            latest = std::move(reread);
    } catch (std::exception const&) {
        // The one read at the start, then.
    }
    // Stopped before it registered: nothing is on the edge, and no tunnel
    // comes up before the registration is kept.
    if (!registered(latest)) {
        fail_unless_done(failed);
        co_return;
    }
    auto const& node_id = *latest.node_id;
    ApiClient client(*latest.server_url);
    client.set_node_token(*latest.token);

    // A step found already done is no failure: a node the edge does not
    // know (404) is deregistered, an interface that is not there is down.
    // What is still up fails the command.
    bool deregistered = false;
    try {
        co_await client.deregister(node_id);
        deregistered = true;
    } catch (EdgeRefusal const& refusal) {
        if (refusal.status() == 404) {
            log.warn("the edge does not know node {} — already deregistered", escape_control(node_id));
        } else {
            log.warn("deregister failed: {}", refusal.one_line());
            failed.push_back("deregister");
        }
    } catch (core::Error const& error) {
        log.warn("deregister failed: {}", error.one_line());
        failed.push_back("deregister");
    }
    if (deregistered)
        write_stdout(fmt::format("✓ deregistered node {}\n", escape_control(node_id)));

    // Where the interface named is not this node's tunnel, the one that
    // holds its key is (renamed under its agent, say).
    enum class Named { Removed,
        Missing,
        Foreign,
        OtherLink,
        Failed };
    auto named = Named::Removed;
    std::string other_link;
    try {
        wg::NetlinkWg backend(cli.interface);
        co_await core::spawn_blocking([&] { backend.remove_interface(latest.private_key); });
    } catch (wg::ForeignInterface const& error) {
        log.warn("wg interface {} is not this node's: {}", escape_control(cli.interface), error.one_line());
        named = Named::Foreign;
    } catch (wg::NotWireGuard const& error) {
        // Said unless it is this node's tunnel after all: a userspace one
        // renamed, whose daemon still answers under the first name.
        other_link = error.one_line();
        named = Named::OtherLink;
    } catch (core::Error const& error) {
        named = error.os_error() == ENODEV ? Named::Missing : Named::Failed;
        if (named == Named::Failed)
            log.warn("remove wg interface: {}", error.one_line());
    }
    bool removed = named == Named::Removed;
    if (named == Named::Missing || named == Named::Foreign || named == Named::OtherLink) {
        auto const moved = co_await remove_interface_by_key(latest.private_key);
        if (named == Named::OtherLink && moved != cli.interface)
            log.warn("remove wg interface: {}", other_link);
        if (moved) {
            log.info("removed wg interface {}, which held this node's key", escape_control(*moved));
            removed = true;
        } else if (named == Named::Missing) {
            log.warn("wg interface {} is not there — tunnel already down", escape_control(cli.interface));
        }
    }
    if (named == Named::Failed || (named == Named::OtherLink && !removed))
        failed.push_back("remove wg interface");
    if (removed)
        write_stdout("✓ tunnel down\n");

    fail_unless_done(failed);
}

}

core::Task<> cmd_down(Cli const& cli, std::optional<std::string> const& service)
{
    auto const path = state_path(cli);
    auto const state = AgentState::load(path);
    if (service && !registered(state)) {
        auto const error = co_await nothing_to_bring_down(cli);
        throw error;
    }

    if (service) {
        ApiClient client(*state.server_url);
        client.set_node_token(*state.token);
        co_await withdraw_service(client, *state.node_id, *service);
    } else {
        co_await take_node_offline(cli, path, state);
    }
}

}
