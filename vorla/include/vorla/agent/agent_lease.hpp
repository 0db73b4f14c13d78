#pragma once

#include "vorla/agent/agent_lock.hpp"
#include "vorla/agent/readiness.hpp"
#include "vorla/cli/cli.hpp"

#include <vorla-core/runtime.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorla::node {

// What a foreground `up` holds from its start to its end: the lock of its
// agent state with the record of this process, and its pid file in
// ~/.vorla. Both records go when start-up fails, and at SIGTERM or SIGINT,
// which then end the process as they would without them (no
// deregistration, the interface kept); an `up -d` waiting for the agent is
// told that it was stopped. A signal that comes while a registration is in
// flight waits until its answer is kept (StopHold), so that the `down`
// which sent it finds the registration to take down.
class AgentLease {
public:
    // Made first: it takes over the lock that the `up -d` which started this
    // agent hands it, so that no moment passes in which the state seems
    // free, and catches the signals from then on.
    AgentLease(Cli const& cli, boost::asio::any_io_executor const& executor, ReadinessNotice& notice);
    ~AgentLease();
    AgentLease(AgentLease const&) = delete;
    AgentLease& operator=(AgentLease const&) = delete;

    // Takes the lock, unless it was handed over, and writes the pid file.
    // Refused, with the holder's pid, while another process holds the lock.
    // The wait for an `up -d` that hands over runs off this thread, so that
    // a signal meanwhile is acted on at once. Without a state path (no
    // usable HOME and no --state) nothing is taken: `up` fails at its agent
    // state.
    core::Task<> take(Cli const& cli);

    struct Stopping;
    // While one is held, SIGTERM and SIGINT wait; the last one let go acts on
    // a signal that came meanwhile.
    class StopHold {
    public:
        explicit StopHold(AgentLease const& lease);
        ~StopHold();
        StopHold(StopHold const&) = delete;
        StopHold& operator=(StopHold const&) = delete;

    private:
        std::shared_ptr<Stopping> m_stopping;
    };

private:
    std::optional<std::string> m_state;
    std::optional<std::filesystem::path> m_pid_file;
    std::optional<AgentLock> m_lock;
    bool m_pid_file_written = false;
    std::shared_ptr<Stopping> m_stopping;
    std::shared_ptr<boost::asio::signal_set> m_signals;
};

}
