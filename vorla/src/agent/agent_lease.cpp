#include "vorla/agent/agent_lease.hpp"

#include "vorla/agent/node_context.hpp"
#include "vorla/agent/up_pid_file.hpp"

#include <vorla-core/error.hpp>

#include <fmt/format.h>

#include <csignal>
#include <exception>
#include <variant>

namespace vorla::node {

AgentLease::AgentLease(Cli const& cli, boost::asio::any_io_executor const& executor, ReadinessNotice& notice)
{
    try {
        m_state = state_path(cli);
    } catch (std::exception const&) {
        return;
    }
    try {
        m_pid_file = up_pid_file(cli);
    } catch (std::exception const&) {
        // No usable HOME: the agent runs without a pid file.
    }
    // Caught before the records are there: a signal sent as soon as they can
    // be read waits for the handler rather than ending the process with it.
    // The handler removes them only while they name this process.
    m_signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    m_signals->async_wait(
        [file = m_pid_file, state = *m_state, notice = &notice](boost::system::error_code const& failure, int signal) {
            if (failure)
                return;
            if (file)
                remove_own_up_pid(*file);
            forget_agent_record(state);
            notice->failed(fmt::format("Error: the background agent was stopped by {} before it came up\n",
                signal == SIGTERM ? "SIGTERM" : "SIGINT"));
            std::signal(signal, SIG_DFL);
            std::raise(signal);
        });
    m_lock = AgentLock::take_over(*m_state);
}

void AgentLease::take(Cli const& cli)
{
    if (!m_state)
        return;
    if (!m_lock) {
        // One agent per state: a second would take the node's registration
        // from the first, and no `down` could stop both.
        auto taken = AgentLock::take(*m_state, false);
        if (auto const* holder = std::get_if<LockHolder>(&taken))
            throw agent_holds_state(cli, *holder);
        m_lock = std::move(std::get<AgentLock>(taken));
    }
    if (!m_pid_file)
        return;
    std::variant<bool, pid_t> claim = false;
    try {
        claim = claim_up_pid(*m_pid_file);
    } catch (std::exception const&) {
        // Without a pid file all the same.
    }
    // An agent of a version that kept no lock beside the state.
    if (auto const* other = std::get_if<pid_t>(&claim))
        throw agent_already_running(cli, *other);
    m_pid_file_written = std::get<bool>(claim);
}

AgentLease::~AgentLease()
{
    if (m_signals) {
        boost::system::error_code ignored;
        m_signals->cancel(ignored);
    }
    if (m_pid_file_written)
        remove_own_up_pid(*m_pid_file);
}

}
