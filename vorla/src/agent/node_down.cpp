// `vorla down [SERVICE]`: withdraw one service, or take the whole node
// offline, working only from the agent state.
#include "vorla/agent/agent_state.hpp"
#include "vorla/agent/api_client.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/agent/node_agent.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/up_pid_file.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>
#include <vorla-wg/backend.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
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

// Every step is tried whatever the one before it reported: a node whose edge
// is gone must still be able to drop its tunnel, and the other way round.
// Once all have run, a step that failed fails the command, named.
core::Task<> take_node_offline(ApiClient& client, std::string const& node_id, Cli const& cli)
{
    auto& log = core::logger("vorla");
    std::vector<std::string> failed;

    std::optional<std::filesystem::path> pid_file;
    try {
        pid_file = up_pid_file(cli);
    } catch (std::exception const&) {
        // No usable HOME: no agent can have written a pid file there.
    }
    if (pid_file) {
        try {
            co_await stop_background_up(*pid_file);
        } catch (core::Error const& error) {
            log.warn("stop background agent: {}", error.one_line());
            failed.push_back("stop background agent");
        }
    }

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

    bool removed = false;
    try {
        wg::NetlinkWg backend(cli.interface);
        co_await core::spawn_blocking([&] { backend.remove_interface(); });
        removed = true;
    } catch (core::Error const& error) {
        if (error.os_error() == ENODEV) {
            log.warn("wg interface {} is not there — tunnel already down", escape_control(cli.interface));
        } else {
            log.warn("remove wg interface: {}", error.one_line());
            failed.push_back("remove wg interface");
        }
    }
    if (removed)
        write_stdout("✓ tunnel down\n");

    if (!failed.empty())
        throw core::Error::format(
            "node not fully down — failed: {} (see the warnings above)", fmt::join(failed, ", "));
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
        co_await take_node_offline(client, *state.node_id, cli);
}

}
