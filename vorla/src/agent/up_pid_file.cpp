#include "vorla/agent/up_pid_file.hpp"

#include "vorla/agent/node_context.hpp"
#include "vorla/agent/state_dir.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-api/tokens.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <vector>

namespace vorla::node {

namespace {

// A pid file is a number, its record two; anything larger is neither.
constexpr std::size_t PID_FILE_BOUND = 4096;

std::filesystem::path start_record_of(std::filesystem::path const& pid_file)
{
    return pid_file.string() + ".start";
}

// Held while a pid file is looked at and then written or removed, so that of
// two `up` of one state started at the same moment the second sees the first.
// Without a lock file (a folder that cannot be written) the caller goes on
// unlocked: its pid file could not be written either.
class PidFileLock {
public:
    explicit PidFileLock(std::filesystem::path const& pid_file)
        : m_file(::open((pid_file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (!m_file)
            return;
        while (::flock(m_file.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    core::UniqueFd m_file;
};

std::optional<std::string> read_file_if_any(std::filesystem::path const& path)
{
    try {
        return core::read_whole_file(path);
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

// A file of the state folder, read without following a link put in its
// place: nullopt when it is not there or cannot be read; a link, or a file
// that is no regular file of a pid's size, is refused, named.
std::optional<std::string> read_state_file(std::filesystem::path const& path)
{
    try {
        return core::read_whole_file(path, core::FinalLink::Refuse, PID_FILE_BOUND);
    } catch (core::FileRefused const& refusal) {
        throw core::file_error(refusal);
    } catch (std::system_error const&) {
        return std::nullopt;
    }
}

std::filesystem::path absolute_path(std::filesystem::path const& path)
{
    std::error_code ignored;
    auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
    return absolute.empty() ? path : absolute;
}

// Letters, digits, "-", "_" and "." of the state file's stem, at most 32.
std::string file_name_part(std::string const& stem)
{
    std::string part;
    for (char c : stem) {
        if (part.size() == 32)
            break;
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.';
        part += plain ? c : '_';
    }
    return part.empty() ? "state" : part;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
// The fields after the command name, which may hold anything, start after
// its last ')'.
std::optional<std::string> process_start_time(pid_t pid)
{
    auto stat = read_file_if_any(fmt::format("/proc/{}/stat", pid));
    if (!stat)
        return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    // Fields 3 to 22 follow: state is field 3, start time field 22.
    for (int field = 3; field <= 22; ++field) {
        auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(begin);
        auto end = rest.find(' ');
        auto value = rest.substr(0, end);
        if (field == 22)
            return std::string(value);
        if (end == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::string boot_id()
{
    return std::string(core::trim_white_space(read_file_if_any("/proc/sys/kernel/random/boot_id").value_or("")));
}

}

std::optional<std::string> start_record(pid_t pid)
{
    auto start = process_start_time(pid);
    if (!start)
        return std::nullopt;
    return fmt::format("{} {}\n", *start, boot_id());
}

bool runs_up(pid_t pid)
{
    auto command_line = read_file_if_any(fmt::format("/proc/{}/cmdline", pid));
    if (!command_line)
        return false;
    std::string_view rest(*command_line);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (rest.substr(0, end) == "up")
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

namespace {

bool runs_this_executable(pid_t pid)
{
    struct stat theirs { };
    struct stat ours { };
    return ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0
        && theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

void remove_pid_files(std::filesystem::path const& pid_file)
{
    std::error_code ignored;
    std::filesystem::remove(pid_file, ignored);
    std::filesystem::remove(start_record_of(pid_file), ignored);
}

// Straight system calls: glibc 2.36 declares its wrappers without C linkage.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Whether the process has ended within the limit: its pidfd becomes
// readable when it does.
core::Task<bool> has_ended(int pidfd, std::chrono::milliseconds limit)
{
    auto wait = [pidfd, limit] {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watched { pidfd, POLLIN, 0 };
            int const ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            return ready > 0;
        }
    };
    co_return co_await core::spawn_blocking(std::move(wait));
}

// An agent ends at once on SIGTERM; one that does not (its only thread
// held up) is killed, so that nothing of it registers the node again.
constexpr std::chrono::seconds TERMINATION_LIMIT { 10 };
constexpr std::chrono::seconds KILL_LIMIT { 5 };

void say(std::string const& line)
{
    try {
        write_stdout(line);
    } catch (std::exception const&) {
        // Nothing to tell it on; the agent's fate does not depend on it.
    }
}

}

std::filesystem::path up_pid_file(Cli const& cli)
{
    auto const dir = state_dir();
    auto const state = absolute_path(state_path(cli));
    if (state == absolute_path(dir / "agent.json"))
        return dir / "up.pid";
    auto const hash = api::hash_token(state.string()).substr(0, 8);
    return dir / fmt::format("up-{}-{}.pid", file_name_part(state.stem().string()), hash);
}

std::string down_command(Cli const& cli)
{
    return cli.state ? fmt::format("vorla --state {} down", *cli.state) : std::string("vorla down");
}

core::Error agent_already_running(Cli const& cli, pid_t pid)
{
    return core::Error::format("vorla up is already running for {} (pid {}); stop it first with `{}`",
        state_path(cli), pid, down_command(cli));
}

core::Error agent_holds_state(Cli const& cli, LockHolder const& holder)
{
    if (!holder.starting)
        return agent_already_running(cli, holder.pid);
    return core::Error::format("vorla up is already starting for {} ({}); once it has started, stop it with `{}`",
        state_path(cli), holder_pid_text(holder), down_command(cli));
}

std::optional<pid_t> running_agent(std::filesystem::path const& pid_file)
{
    try {
        auto const content = read_state_file(pid_file);
        auto const pid = content ? pid_to_stop(*content, ::getpid()) : std::nullopt;
        if (pid && is_recorded_agent(*pid, pid_file))
            return pid;
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

std::variant<bool, pid_t> claim_up_pid(std::filesystem::path const& pid_file)
{
    std::error_code ignored;
    std::filesystem::create_directories(pid_file.parent_path(), ignored);
    PidFileLock const lock(pid_file);
    if (auto other = running_agent(pid_file))
        return *other;
    return write_up_pid(pid_file);
}

bool write_up_pid(std::filesystem::path const& pid_file)
{
    std::error_code ignored;
    std::filesystem::create_directories(pid_file.parent_path(), ignored);
    // The record goes first: a pid file is never there without the record
    // of the process it names.
    if (auto record = start_record(::getpid())) {
        if (core::write_file_atomically(start_record_of(pid_file), *record, 0666))
            return false;
    }
    return !core::write_file_atomically(pid_file, std::to_string(::getpid()), 0666);
}

void remove_own_up_pid(std::filesystem::path const& pid_file) noexcept
{
    try {
        auto content = read_state_file(pid_file);
        if (!content || core::trim_white_space(*content) != std::to_string(::getpid()))
            return;
        auto record = read_state_file(start_record_of(pid_file));
        if (record && record != start_record(::getpid()))
            return;
        remove_pid_files(pid_file);
    } catch (std::exception const&) {
    }
}

std::optional<pid_t> pid_to_stop(std::string_view content, pid_t own_pid)
{
    auto const text = core::trim_white_space(content);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    pid_t pid = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (failure != std::errc {} || end != text.data() + text.size() || pid <= 0 || pid == own_pid)
        return std::nullopt;
    return pid;
}

bool is_recorded_agent(pid_t pid, std::filesystem::path const& pid_file)
{
    auto const now = start_record(pid);
    if (!now || !runs_up(pid))
        return false;
    if (auto recorded = read_state_file(start_record_of(pid_file)))
        return *recorded == *now;
    // A pid file written before start records were kept.
    return runs_this_executable(pid);
}

void remove_up_pid_of(std::filesystem::path const& pid_file, pid_t pid)
{
    PidFileLock const lock(pid_file);
    std::optional<std::string> content;
    try {
        content = read_state_file(pid_file);
    } catch (std::exception const&) {
        return;
    }
    if (!content || pid_to_stop(*content, ::getpid()) == pid)
        remove_pid_files(pid_file);
}

// The process is held by a pidfd from before it is identified until it is
// signalled, so that its number cannot pass to another process in between.
core::Task<bool> stop_agent(pid_t pid, std::function<bool(pid_t)> const& identify)
{
    core::UniqueFd process(open_pidfd(pid));
    if (!process && errno != ESRCH)
        throw core::Error::from_io(errno).context(fmt::format("stop background vorla up (pid {})", pid));
    if (!process || !identify(pid))
        co_return false;
    if (signal_pidfd(process.get(), SIGTERM) != 0) {
        if (errno != ESRCH)
            throw core::Error::from_io(errno).context(fmt::format("stop background vorla up (pid {})", pid));
        co_return false;
    }
    bool ended = co_await has_ended(process.get(), TERMINATION_LIMIT);
    if (!ended) {
        signal_pidfd(process.get(), SIGKILL);
        ended = co_await has_ended(process.get(), KILL_LIMIT);
    }
    if (!ended)
        throw core::Error::format("stop background vorla up (pid {}): it has not ended {} s after it was told to",
            pid, (TERMINATION_LIMIT + KILL_LIMIT).count());
    say(fmt::format("✓ stopped background vorla up (pid {})\n", pid));
    co_return true;
}

core::Task<> stop_background_up(std::filesystem::path const& pid_file)
{
    auto const content = read_state_file(pid_file);
    auto const pid = content ? pid_to_stop(*content, ::getpid()) : std::nullopt;
    bool stopped = false;
    if (pid)
        stopped = co_await stop_agent(*pid, [&](pid_t named) { return is_recorded_agent(named, pid_file); });
    if (stopped) {
        remove_up_pid_of(pid_file, *pid);
        co_return;
    }
    if (content)
        remove_pid_files(pid_file);
    say("no background agent running\n");
}

}
