#pragma once

#include <vorla-core/file.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

// Which agent runs an agent state is said beside the state file, so that
// every HOME that names the state sees the same agent: "<state>.lock" is
// held (an open file description lock) by that agent for as long as it
// runs, or by the `up -d` that is starting it, and "<state>.agent", written
// by the holder, names it: its pid, start time and boot id, and whether it
// is the agent or the `up -d` that hands the lock over to it. The record is
// believed while the lock is held, or while the process it names still runs
// (the lock file removed or put back from a copy under its holder).
namespace vorla::node {

// The variable through which `up -d` hands its agent the lock it holds.
inline constexpr char const* AGENT_LOCK_FD_VARIABLE = "VORLA_AGENT_LOCK_FD";

// How long an `up -d` may hold the lock before its agent has taken it over,
// for a `down` or a second `up` that waits to see the agent.
inline constexpr std::chrono::seconds HAND_OVER_LIMIT { 10 };

std::filesystem::path agent_lock_file(std::filesystem::path const& state);
std::filesystem::path agent_record_file(std::filesystem::path const& state);

// Who holds a state's lock: the agent, or an `up -d` still starting it
// (also when the record cannot be read yet: pid 0).
struct LockHolder {
    pid_t pid = 0;
    bool starting = false;
};

// "pid N", or what is known without a pid.
std::string holder_pid_text(LockHolder const& holder);

// The held lock of one state and this process's record of it.
class AgentLock {
public:
    // Takes the lock of the state for this process, as its agent or as the
    // `up -d` that starts one, and writes the record. When another process
    // holds it, returns that one instead, once an `up -d` holding it has
    // handed over to its agent (at most HAND_OVER_LIMIT). Blocks. Throws an
    // Error naming the lock or the record when neither can be had: a link
    // or a file of another kind in their place, or a folder that cannot be
    // written.
    static std::variant<AgentLock, LockHolder> take(std::filesystem::path const& state, bool starting);

    // The lock that the `up -d` which started this agent handed over
    // (AGENT_LOCK_FD_VARIABLE), when it is the state's lock; it then records
    // this process. Call before any child is started.
    static std::optional<AgentLock> take_over(std::filesystem::path const& state);

    AgentLock(AgentLock&&) noexcept = default;
    AgentLock& operator=(AgentLock&&) noexcept = default;
    AgentLock(AgentLock const&) = delete;
    AgentLock& operator=(AgentLock const&) = delete;
    // Removes the record while it names this process (forget_agent_record);
    // the lock goes with the last descriptor of it.
    ~AgentLock();

    // A duplicate for the one child to inherit, without close-on-exec.
    int descriptor_for_child();
    void close_descriptor_for_child();
    std::filesystem::path const& state() const { return m_state; }

private:
    AgentLock(std::filesystem::path state, core::UniqueFd file);
    void write_record(bool starting) const;

    std::filesystem::path m_state;
    core::UniqueFd m_file;
    core::UniqueFd m_for_child;
};

// The holder of the state's lock, nothing when it is free (or was never
// made). An `up -d` holding it is waited for until it has handed over, at
// most limit; a holder still starting then is returned as such. Blocks.
// Throws an Error naming the lock when it cannot be looked at.
std::optional<LockHolder> agent_lock_holder(
    std::filesystem::path const& state, std::chrono::milliseconds limit = HAND_OVER_LIMIT);

// Removes the state's record while it names this process. Never fails.
void forget_agent_record(std::filesystem::path const& state) noexcept;

// Whether pid is the agent that the state's record names now.
bool is_recorded_holder(std::filesystem::path const& state, pid_t pid);

}
