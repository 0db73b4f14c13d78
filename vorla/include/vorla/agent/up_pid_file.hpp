#pragma once

#include "vorla/cli/cli.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

// The pid file of an agent in the ~/.vorla of the HOME that runs it, beside
// its log. It only says where to look: which agent runs a state is the lock
// beside the state's (agent_lock.hpp). Each state has its own:
// ~/.vorla/up.pid for the default state (~/.vorla/agent.json),
// ~/.vorla/up-<stem>-<hash>.pid for any other, where stem is the state file's
// name without its extension and hash the first 8 hex digits of the SHA-256
// of its absolute path. The pid file holds the process id in decimal,
// nothing else.
namespace vorla::node {

// The pid file of the agent state that cli names. Throws state_dir's error
// when HOME cannot be used.
std::filesystem::path up_pid_file(Cli const& cli);

// Writes the own process id to pid_file, creating its directory. Every
// failure is ignored: the pid file only helps a later `down` look. Returns
// whether the pid file was written.
bool write_up_pid(std::filesystem::path const& pid_file);

// Removes pid_file when it still names this process; another agent that has
// written it since keeps it. Never fails.
void remove_own_up_pid(std::filesystem::path const& pid_file) noexcept;

// The process id that a pid file names, when its content is one: a positive
// decimal number within the range of process ids, blanks around it allowed,
// and not own_pid. Anything else names no process.
std::optional<pid_t> pid_to_stop(std::string_view content, pid_t own_pid);

// The process that pid_file names, if any (pid_to_stop). Throws, named, when
// the file is a link (never followed) or no regular file.
std::optional<pid_t> pid_in_file(std::filesystem::path const& pid_file);

// Removes pid_file unless it names another process than pid (written by
// another agent since). Never fails.
void remove_up_pid_of(std::filesystem::path const& pid_file, std::optional<pid_t> pid) noexcept;

}
