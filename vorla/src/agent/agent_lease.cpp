#include "vorla/agent/agent_lease.hpp"

#include "vorla/agent/node_context.hpp"
#include "vorla/agent/up_pid_file.hpp"

#include <vorla-core/error.hpp>

#include <fmt/format.h>

#include <csignal>
#include <exception>
#include <mutex>
#include <variant>

namespace vorla::node {

// How a signal ends the agent, and whether it waits for a registration.
struct AgentLease::Stopping {
    std::optional<std::filesystem::path> pid_file;
    std::string state;
    ReadinessNotice* notice = nullptr;
    std::mutex mutex;
    int holds = 0;
    int pending = 0;

    // The records go only while they name this process.
    [[noreturn]] void stop(int signal)
    {
        if (pid_file)
            remove_own_up_pid(*pid_file);
        forget_agent_record(state);
        notice->failed(fmt::format("Error: the background agent was stopped by {} before it came up\n",
            signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        std::_Exit(128 + signal);
    }

    void caught(int signal)
    {
        {
            std::lock_guard const locked(mutex);
            if (holds > 0) {
                pending = signal;
                return;
            }
        }
        stop(signal);
    }
};

AgentLease::StopHold::StopHold(AgentLease const& lease)
    : m_stopping(lease.m_stopping)
{
    if (!m_stopping)
        return;
    std::lock_guard const locked(m_stopping->mutex);
    ++m_stopping->holds;
}

AgentLease::StopHold::~StopHold()
{
    if (!m_stopping)
        return;
    int signal = 0;
    {
        std::lock_guard const locked(m_stopping->mutex);
        if (--m_stopping->holds == 0)
            signal = m_stopping->pending;
    }
    if (signal != 0)
        m_stopping->stop(signal);
}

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
    m_stopping = std::make_shared<Stopping>();
    m_stopping->pid_file = m_pid_file;
    m_stopping->state = *m_state;
    m_stopping->notice = &notice;
    // Caught before the records are there: a signal sent as soon as they can
    // be read waits for the handler rather than ending the process with it.
    m_signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    m_signals->async_wait([stopping = m_stopping](boost::system::error_code const& failure, int signal) {
        if (!failure)
            stopping->caught(signal);
    });
    m_lock = AgentLock::take_over(*m_state);
}

core::Task<> AgentLease::take(Cli const& cli)
{
    if (!m_state)
        co_return;
    if (!m_lock) {
        // One agent per state: a second would take the node's registration
        // from the first, and no `down` could stop both.
        auto taking = [state = *m_state] { return AgentLock::take(state, false); };
        auto taken = co_await core::spawn_blocking(std::move(taking));
        if (auto const* holder = std::get_if<LockHolder>(&taken))
            throw agent_holds_state(cli, *holder);
        m_lock = std::move(std::get<AgentLock>(taken));
    }
    if (m_pid_file)
        m_pid_file_written = write_up_pid(*m_pid_file);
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
