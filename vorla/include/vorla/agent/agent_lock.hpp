#pragma once

#include "vorla/cli/cli.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/runtime.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

// Which agent runs an agent state is said by one thing: the lock beside the
// state file, "<state>.lock", held (an open file description lock) by that
// agent for as long as it runs, or by the `up -d` that is starting it. Every
// HOME that names the state sees the same lock. "<state>.agent", written by
// the holder, and the pid file in ~/.vorla only say where to look: a process
// they name is the holder only when the kernel shows that lock among its
// descriptors' locks (/proc/<pid>/fdinfo). A record naming any other process
// is stale and decides nothing.
namespace vorla::node {

// The variable through which `up -d` hands its agent the lock it holds.
inline constexpr char const* AGENT_LOCK_FD_VARIABLE = "VORLA_AGENT_LOCK_FD";

// How long an `up -d` may hold the lock before its agent has taken it over,
// for a `down` or a second `up` that waits to see the agent.
inline constexpr std::chrono::seconds HAND_OVER_LIMIT { 10 };

std::filesystem::path agent_lock_file(std::filesystem::path const& state);
std::filesystem::path agent_record_file(std::filesystem::path const& state);

// Who holds a state's lock: the agent, or an `up -d` still starting it
// (also when no record names the holder: pid 0).
enum class Recorded { Yes,
    No };

struct LockHolder {
    pid_t pid = 0;
    bool starting = false;
    Recorded recorded = Recorded::Yes; // No: no record names the holder (pid 0)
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

private:
    AgentLock(std::filesystem::path state, core::UniqueFd file);
    void write_record(bool starting) const;

    std::filesystem::path m_state;
    core::UniqueFd m_file;
    core::UniqueFd m_for_child;
};

// The holder of the state's lock, nothing when it is free (or was never
// made). The record, then also_look_at (a pid file's pid), are asked whether
// they hold it. An `up -d` holding it is waited for until it has handed
// over, at most limit; a holder still starting then is returned as such.
// Blocks. Throws an Error naming the lock when it cannot be looked at, and
// one naming a process that the record names when its locks cannot be seen.
// A lock that no agent holds is refused, naming the pids that the kernel
// shows holding it: a read lock at once, a lock that no record names after
// a second.
std::optional<LockHolder> agent_lock_holder(std::filesystem::path const& state,
    std::chrono::milliseconds limit = HAND_OVER_LIMIT, std::optional<pid_t> also_look_at = std::nullopt);

// Removes the state's record while it names this process. Never fails.
void forget_agent_record(std::filesystem::path const& state) noexcept;

// The command that stops the agent of the state that cli names.
std::string down_command(Cli const& cli);

// "vorla up is already running for <state> (pid N); stop it first with
// `vorla down`", with the down_command of cli; for an `up -d` that has not
// handed over to its agent, "vorla up is already starting for <state> (pid
// N); ...".
core::Error agent_holds_state(Cli const& cli, LockHolder const& holder);

// Whether pid holds the state's lock now, as the kernel shows it: false
// when the lock is free or held by another. Throws an Error naming the lock
// when it cannot be looked at, and naming pid when its locks cannot be seen.
bool holds_agent_lock(std::filesystem::path const& state, pid_t pid);

}
