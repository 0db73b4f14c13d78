#pragma once

#include "vorla/agent/agent_lock.hpp"
#include "vorla/cli/cli.hpp"

#include <vorla-core/runtime.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vorla::node {

// The agent of a state as `down` finds it, from whichever HOME it was
// started: the process that holds the lock beside the state, the record
// and the pid file of this HOME only saying where to look.
class StateAgent {
public:
    // Looks, waiting for an `up -d` to hand over (at most HAND_OVER_LIMIT).
    // Throws an Error naming the lock, or the process that the record names
    // when its locks cannot be seen.
    static core::Task<StateAgent> find(Cli const& cli, std::string const& state);

    bool found() const { return m_holder.has_value(); }

    // Fails while an `up -d` has not handed over to its agent: the node
    // would come up behind a `down`, which then changes nothing.
    void refuse_while_starting() const;

    // Sends SIGTERM to the agent while it holds the lock, SIGKILL when it
    // has not ended within a register request's time-out and a little more
    // (an agent ends once the answer in flight is kept), and waits until it has ended;
    // prints "✓ stopped background vorla up (pid N)", or "no background
    // agent running" when there is none (or it ended meanwhile). The pid
    // file here goes with the agent, or when it names none. Fails when the
    // signal cannot be sent, the agent does not end, or a link lies in place
    // of the pid file.
    core::Task<> stop() const;

private:
    StateAgent(Cli const& cli, std::string state, std::optional<std::filesystem::path> pid_file,
        std::optional<LockHolder> holder);

    std::string m_down_command;
    std::string m_state;
    std::optional<std::filesystem::path> m_pid_file;
    std::optional<LockHolder> m_holder;
};

}
