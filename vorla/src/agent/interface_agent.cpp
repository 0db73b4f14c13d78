/*
 * Finds which other process runs the agent that holds a given WireGuard interface, by scanning
 * /proc. For each numeric process id other than this one, it reads the links in that process's fd
 * folder. A link to an absolute path ending in ".lock" names a state, which counts only when
 * holds_agent_lock confirms that the process holds it. That state's private key is then checked
 * against the interface, and the first match gives the pid and the state. agent_of_interface_text
 * turns the match into a message that names the `down` command for that state.
 */
#include "vorla/agent/interface_agent.hpp"

#include "vorla/agent/agent_lock.hpp"
#include "vorla/agent/agent_state.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-wg/backend.hpp>
#include <vorla-wg/driver/link.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <system_error>

namespace vorla::node {

namespace {

std::optional<pid_t> pid_of(std::string const& name)
{
    pid_t pid = 0;
    auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only a whole positive decimal counts: "self" fails to parse, "12a" leaves end short of the
    // name, and "0" fails the positive check.
    if (failure != std::errc {} || end != name.data() + name.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// The state whose lock one descriptor of pid is, when pid holds that lock.
std::optional<std::filesystem::path> locked_state(pid_t pid, std::filesystem::path const& descriptor)
{
    std::error_code failure;
    auto const target = std::filesystem::read_symlink(descriptor, failure).string();
    constexpr std::string_view suffix = ".lock";
    if (failure || !target.starts_with('/') || !target.ends_with(suffix))
        return std::nullopt;
    // Stripping the suffix turns "/x/state.lock" into the state path "/x/state".
    std::filesystem::path state = target.substr(0, target.size() - suffix.size());
    try {
        if (holds_agent_lock(state, pid))
            return state;
    } catch (std::exception const&) {
        // Nothing known of it.
    }
    return std::nullopt;
}

bool holds_key_of(std::filesystem::path const& state, std::string const& interface)
{
    try {
        auto const private_key = AgentState::load(state.string()).private_key;
        // A state with no key yet cannot own any interface.
        if (private_key.empty())
            return false;
        wg::NetlinkWg(interface).check_own_interface(private_key);
        return wg::link_exists(interface);
    } catch (std::exception const&) {
        return false;
    }
}

}

std::optional<InterfaceAgent> agent_of_interface(std::string const& interface)
{
    if (!wg::link_exists(interface))
        return std::nullopt;
    std::error_code failure;
    std::filesystem::directory_iterator processes("/proc", failure);
    // A failure to read /proc ends the scan with no agent found.
    for (; !failure && processes != std::filesystem::directory_iterator(); processes.increment(failure)) {
        auto const pid = pid_of(processes->path().filename().string());
        // This process is skipped, so it is never named as the other agent.
        if (!pid || *pid == ::getpid())
            continue;
        // A process that has exited, or whose descriptors cannot be read, is skipped without
        // ending the scan.
        std::error_code unseen;
        std::filesystem::directory_iterator descriptors(processes->path() / "fd", unseen);
        for (; !unseen && descriptors != std::filesystem::directory_iterator(); descriptors.increment(unseen)) {
            auto const state = locked_state(*pid, descriptors->path());
            if (state && holds_key_of(*state, interface))
                return InterfaceAgent { *pid, *state };
        }
    }
    return std::nullopt;
}

std::string agent_of_interface_text(InterfaceAgent const& agent, std::string const& interface)
{
    auto const state = core::escape_control(agent.state.string());
    return fmt::format("vorla up (pid {}) runs with the agent state {}, whose key {} holds; bring it down with "
                       "`vorla --state {} down`",
        agent.pid, state, core::escape_control(interface), state);
}

}
