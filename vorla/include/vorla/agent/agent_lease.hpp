#pragma once

#include "vorla/agent/agent_lock.hpp"
#include "vorla/cli/cli.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace vorla::node {

// The lock that the `up -d` which started this agent handed over, taken
// before anything else so that no moment passes in which the state seems
// free; nothing without one (or without a state path: no usable HOME).
std::optional<AgentLock> agent_lock_handed_over(Cli const& cli);

// What a foreground `up` holds from its start to its end: the lock of its
// agent state with the record of this process, and its pid file in
// ~/.vorla. Both records go when start-up fails, and at SIGTERM or SIGINT,
// which then end the process at once as they would without them (no
// deregistration, the interface kept). Refused, with the agent's pid, while
// another agent runs the state or an old one's pid file here names one.
class AgentLease {
public:
    AgentLease(Cli const& cli, boost::asio::any_io_executor const& executor, std::optional<AgentLock> handed_over);
    ~AgentLease();
    AgentLease(AgentLease const&) = delete;
    AgentLease& operator=(AgentLease const&) = delete;

private:
    std::optional<AgentLock> m_lock;
    std::optional<std::filesystem::path> m_pid_file;
    std::shared_ptr<boost::asio::signal_set> m_signals;
};

}
