#include "vorla/agent/agent_lease.hpp"

#include "vorla/agent/node_context.hpp"
#include "vorla/agent/up_pid_file.hpp"

#include <vorla-core/error.hpp>

#include <csignal>
#include <exception>
#include <variant>

namespace vorla::node {

std::optional<AgentLock> agent_lock_handed_over(Cli const& cli)
{
    std::string state;
    try {
        state = state_path(cli);
    } catch (std::exception const&) {
        return std::nullopt;
    }
    return AgentLock::take_over(state);
}

AgentLease::AgentLease(Cli const& cli, boost::asio::any_io_executor const& executor, std::optional<AgentLock> handed_over)
    : m_lock(std::move(handed_over))
{
    std::optional<std::string> state;
    try {
        state = state_path(cli);
    } catch (std::exception const&) {
        // No usable HOME and no --state: `up` fails at its agent state.
        return;
    }
    if (!m_lock) {
        // One agent per state: a second would take the node's registration
        // from the first, and no `down` could stop both.
        auto taken = AgentLock::take(*state, false);
        if (auto const* holder = std::get_if<LockHolder>(&taken))
            throw agent_holds_state(cli, *holder);
        m_lock = std::move(std::get<AgentLock>(taken));
    }

    std::optional<std::filesystem::path> file;
    try {
        file = up_pid_file(cli);
    } catch (std::exception const&) {
        // No usable HOME: the agent runs without a pid file.
    }
    // Caught before the records are there: a signal sent as soon as they
    // can be read waits for the handler rather than ending the process with
    // it. The handler removes them only while they name this process.
    m_signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    if (file) {
        std::variant<bool, pid_t> claim = false;
        try {
            claim = claim_up_pid(*file);
        } catch (std::exception const&) {
            // Without a pid file all the same.
        }
        // An agent of a version that kept no lock beside the state.
        if (auto const* other = std::get_if<pid_t>(&claim))
            throw agent_already_running(cli, *other);
        if (std::get<bool>(claim))
            m_pid_file = file;
    }
    m_signals->async_wait([file, state = *state](boost::system::error_code const& failure, int signal) {
        if (failure)
            return;
        if (file)
            remove_own_up_pid(*file);
        forget_agent_record(state);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    });
}

AgentLease::~AgentLease()
{
    if (m_signals) {
        boost::system::error_code ignored;
        m_signals->cancel(ignored);
    }
    if (m_pid_file)
        remove_own_up_pid(*m_pid_file);
}

}
