#pragma once

#include "vorla/agent/agent_lock.hpp"
#include "vorla/cli/cli.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/runtime.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

// The pid file of an agent in the ~/.vorla of the HOME that runs it, beside
// its log. Which agent runs a state is the lock beside the state's
// (agent_lock.hpp); the pid file names it here too, and tells `down` of an
// agent of an older version that kept no lock. Each state has its own:
// ~/.vorla/up.pid for the default state (~/.vorla/agent.json),
// ~/.vorla/up-<stem>-<hash>.pid for any other, where stem is the state file's
// name without its extension and hash the first 8 hex digits of the SHA-256
// of its absolute path. The pid file holds the process id in decimal,
// nothing else; beside it, "<pid file>.start" holds the agent's start time
// (field 22 of /proc/<pid>/stat) and the boot id, so that a number reused by
// another process is never taken for the agent.
namespace vorla::node {

// The pid file of the agent state that cli names. Throws state_dir's error
// when HOME cannot be used.
std::filesystem::path up_pid_file(Cli const& cli);

// The command that stops the agent of the state that cli names.
std::string down_command(Cli const& cli);

// "vorla up is already running for <state> (pid N); stop it first with
// `vorla down`", the down_command of cli.
core::Error agent_already_running(Cli const& cli, pid_t pid);

// agent_already_running for an agent; for an `up -d` that has not handed
// over to its agent, "vorla up is already starting for <state> (pid N); ...".
core::Error agent_holds_state(Cli const& cli, LockHolder const& holder);

// The agent that pid_file names when it runs (is_recorded_agent): a stale
// file, or one that cannot be read or is a link, names none.
std::optional<pid_t> running_agent(std::filesystem::path const& pid_file);

// Takes pid_file for this process unless it names a running agent, whose
// pid is then returned; otherwise whether the file was written (as
// write_up_pid). The look and the write are one step under a lock beside
// the pid file ("<pid file>.lock"), so that of two agents of one state
// started at once only one takes it.
std::variant<bool, pid_t> claim_up_pid(std::filesystem::path const& pid_file);

// Writes the own process id and start record to pid_file, creating its
// directory. Every failure is ignored: the pid file only helps a later
// `down`. Returns whether the pid file was written.
bool write_up_pid(std::filesystem::path const& pid_file);

// Removes pid_file and its start record when they still name this process;
// another agent that has written them since keeps them. Never fails.
void remove_own_up_pid(std::filesystem::path const& pid_file) noexcept;

// The process id that a pid file names, when its content is one: a positive
// decimal number within the range of process ids, blanks around it allowed,
// and not own_pid. Anything else names no process to signal.
std::optional<pid_t> pid_to_stop(std::string_view content, pid_t own_pid);

// Whether pid is the agent that pid_file was written for: its start record
// matches the process (or, for a pid file without one, the process runs this
// same executable), and its command line is an `up`. Throws when the start
// record is a symbolic link, which is never followed.
bool is_recorded_agent(pid_t pid, std::filesystem::path const& pid_file);

// "<start time> <boot id>" of a running process (field 22 of
// /proc/<pid>/stat and the boot id), with a line end; nothing when it is gone.
std::optional<std::string> start_record(pid_t pid);

// Whether the process's command line holds the word "up".
bool runs_up(pid_t pid);

// Removes pid_file and its start record unless they name another process
// than pid (written by another agent since). Never fails.
void remove_up_pid_of(std::filesystem::path const& pid_file, pid_t pid);

// Sends SIGTERM to pid once identify(pid) says it is the agent, SIGKILL when
// it has not ended 10 s later, and waits until it has ended; then prints
// "✓ stopped background vorla up (pid N)" and returns true. Returns false,
// sending nothing, when no such process runs or identify refuses it. Throws
// when the signal cannot be sent or the agent does not end.
core::Task<bool> stop_agent(pid_t pid, std::function<bool(pid_t)> const& identify);

// Sends SIGTERM to the agent that pid_file names, once it is known to be
// that agent (SIGKILL when it has not ended 10 s later), waits until it has
// ended, and removes the file; prints "✓ stopped background vorla up (pid
// N)" once the agent is gone, or "no background agent running" when the file
// is missing or names no such agent (a stale file is removed). Throws when
// the signal cannot be sent or the agent does not end, or when the pid file
// or its record is a symbolic link (never followed), leaving the file in
// place.
core::Task<> stop_background_up(std::filesystem::path const& pid_file);

}
