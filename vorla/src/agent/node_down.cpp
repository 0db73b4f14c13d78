// `vorla down [SERVICE]`: withdraw one service, or take the whole node
// offline, working only from the agent state.
#include "vorla/agent/agent_state.hpp"
#include "vorla/agent/api_client.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/agent/node_agent.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>
#include <vorla-wg/backend.hpp>

#include <fmt/format.h>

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

// Every step is tried whatever the one before it reported: a node whose edge
// is gone must still be able to drop its tunnel, and the other way round.
core::Task<> take_node_offline(ApiClient& client, std::string const& node_id, std::string const& interface)
{
    auto& log = core::logger("vorla");
    co_await stop_background_up();

    bool deregistered = false;
    try {
        co_await client.deregister(node_id);
        deregistered = true;
    } catch (core::Error const& error) {
        log.warn("deregister failed: {}", error.one_line());
    }
    if (deregistered)
        write_stdout(fmt::format("✓ deregistered node {}\n", escape_control(node_id)));

    bool removed = false;
    try {
        wg::NetlinkWg backend(interface);
        co_await core::spawn_blocking([&] { backend.remove_interface(); });
        removed = true;
    } catch (core::Error const& error) {
        log.warn("remove wg interface: {}", error.one_line());
    }
    if (removed)
        write_stdout("✓ tunnel down\n");
}

}

core::Task<> cmd_down(Cli const& cli, std::optional<std::string> const& service)
{
    auto const state = AgentState::load(state_path(cli));
    if (!state.server_url || !state.node_id || !state.token)
        throw core::Error("this node is not up (no local state) — nothing to bring down");

    ApiClient client(*state.server_url);
    client.set_node_token(*state.token);
    if (service)
        co_await withdraw_service(client, *state.node_id, *service);
    else
        co_await take_node_offline(client, *state.node_id, cli.interface);
}

}
