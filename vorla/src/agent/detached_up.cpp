// `vorla up --detach`: a background agent is an ordinary `up` in a session
// of its own, writing to ~/.vorla/up.log; the lock of its state, which this
// process takes first and hands over to it, lets `down` stop it
// (agent_lock.cpp).
#include "vorla/cli/commands.hpp"
#include "vorla/agent/agent_lock.hpp"
#include "vorla/agent/node_agent.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/readiness.hpp"
#include "vorla/agent/state_dir.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/child_process.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/own_files.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>
#include <vorla-wg/interface_name.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <variant>

namespace vorla::node {

namespace {

// The agent runs in another working directory's future: a relative node
// file is handed over absolute, unless it cannot be resolved, in which case
// the agent reports the failure in its log.
std::string node_file_argument(std::string const& file)
{
    std::error_code failure;
    auto resolved = std::filesystem::canonical(file, failure);
    return failure ? file : resolved.string();
}

core::ChildCommand setsid_command(
    Cli const& cli, std::filesystem::path const& executable, int log_fd, int ready_fd, std::optional<int> lock_fd)
{
    core::ChildCommand command {
        .program = "setsid",
        .arguments = detached_up_arguments(cli, executable),
        .environment = {},
        .input = core::ChildStream::null(),
        .output = core::ChildStream::duplicate_of(log_fd),
        .error = core::ChildStream::duplicate_of(log_fd),
    };
    // The token stays out of the argument list, which every user of the
    // machine can read in /proc.
    if (cli.token)
        command.environment["VORLA_ENROLLMENT_TOKEN"] = *cli.token;
    command.environment[READY_FD_VARIABLE] = std::to_string(ready_fd);
    command.environment[AGENT_LOCK_FD_VARIABLE]
        = lock_fd ? std::optional<std::string>(std::to_string(*lock_fd)) : std::nullopt;
    return command;
}

// A registration, a tunnel and exposures that wait for DNS take a while;
// an edge that accepts and never answers would hold `up -d` for ever.
constexpr std::chrono::seconds READY_LIMIT { 300 };

// The log is appended to, never followed through a link put in its place:
// that would write the agent's output into whatever file the link names.
// Nor is it opened as a FIFO or a device, which would hold `up -d` until a
// reader came, or the agent on a full pipe: O_NONBLOCK opens at once, and
// the kind is checked on what was opened.
core::UniqueFd open_up_log(std::filesystem::path const& path)
{
    core::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
    if (!file && errno == ELOOP)
        throw core::Error::format("open {}: it is a symbolic link, which is not followed; remove it", path.string());
    // A FIFO that nobody reads refuses a writer that does not wait (ENXIO),
    // so a failed open is named by what is there too. A directory keeps the
    // system's own error.
    bool const opened = static_cast<bool>(file);
    int const failure = errno;
    struct stat status { };
    if (opened ? ::fstat(file.get(), &status) == 0 : ::lstat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
            throw core::Error::format(
                "open {}: it is {}, not a regular file", path.string(), core::file_kind(status.st_mode));
        // What the agent writes goes only to a log of this user's own.
        if (auto why = opened ? core::why_not_own_file(status) : std::nullopt)
            throw core::Error::format("refusing {}: {}", path.string(), *why);
    }
    if (!opened)
        throw core::Error::from_io(failure).context(fmt::format("open {}", path.string()));
    return file;
}
}

std::vector<std::string> detached_up_arguments(Cli const& cli, std::filesystem::path const& executable)
{
    std::vector<std::string> arguments { "--fork", executable.string(), "--file", node_file_argument(cli.file),
        "--interface", cli.interface, "--heartbeat-secs", std::to_string(cli.heartbeat_secs) };
    if (cli.server) {
        arguments.push_back("--server");
        arguments.push_back(*cli.server);
    }
    if (cli.state) {
        arguments.push_back("--state");
        arguments.push_back(*cli.state);
    }
    arguments.push_back("up");
    return arguments;
}

core::Task<> spawn_detached_up(Cli const& cli)
{
    // The state is taken from the first moment, and handed over to the
    // agent: a `down` of it meanwhile sees an agent starting.
    std::optional<AgentLock> lock;
    std::optional<std::string> state;
    try {
        state = state_path(cli);
    } catch (core::Error const&) {
        // No usable HOME and no --state: state_dir below says so.
    }
    if (state) {
        auto taken = AgentLock::take(*state, true);
        if (auto const* holder = std::get_if<LockHolder>(&taken))
            throw agent_holds_state(cli, *holder);
        lock = std::move(std::get<AgentLock>(taken));
    }

    // What the agent would fail on at once is said here, with status 1, and
    // not only in a log nobody is looking at.
    auto const node_file = load_node_file(cli.file);
    resolve_edge(cli, &node_file);
    wg::check_interface_name(cli.interface);
    std::filesystem::path executable;
    try {
        executable = core::current_executable();
    } catch (core::Error& error) {
        throw std::move(error).context("locate current executable");
    }
    auto const dir = state_dir();
    check_state_folder(dir, MakeFolder::Yes);

    auto const log_path = dir / "up.log";
    auto const log_file = open_up_log(log_path);

    ReadinessChannel channel;
    auto const command = setsid_command(cli, executable, log_file.get(), channel.agent_end_for_child(),
        lock ? std::optional<int>(lock->descriptor_for_child()) : std::nullopt);
    try {
        // setsid forks the agent into its own session and returns at once;
        // it is not waited for. The agent says on the channel how it came up.
        core::spawn_child(command);
    } catch (core::Error& error) {
        throw std::move(error).context("spawn detached `vorla up` (needs `setsid` from util-linux)");
    }
    channel.close_agent_end();
    if (lock)
        lock->close_descriptor_for_child();
    auto const outcome = co_await core::spawn_blocking([&] { return channel.wait(READY_LIMIT); });

    // Another state's agent is stopped by the `down` of that state only.
    auto const down = down_command(cli);
    if (!outcome.ready) {
        write_stdout(fmt::format("✗ the background agent did not come up\n  logs:  {}\n", log_path.string()));
        if (outcome.timed_out)
            throw core::Error::format("the background agent has not come up within {} s; it may still be trying "
                                      "(see its log); stop it with `{}`",
                READY_LIMIT.count(), down);
        if (outcome.report.empty())
            throw core::Error("the background agent ended before it came up, without a report (see its log)");
        // The agent's own report, as the foreground `up` would have printed it.
        auto report = outcome.report;
        if (report.starts_with("Error: "))
            report.erase(0, 7);
        while (report.ends_with('\n'))
            report.pop_back();
        throw core::Error(std::move(report));
    }
    write_stdout(fmt::format("✓ vorla up started in the background\n  logs:  {}\n  stop:  {}\n", log_path.string(),
        down));
    co_return;
}

}
