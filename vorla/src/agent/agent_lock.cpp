#include "vorla/agent/agent_lock.hpp"

#include "vorla/agent/node_context.hpp"
#include "vorla/agent/state_dir.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/own_files.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vorla::node {

namespace {

// Two short lines; anything larger is no record.
constexpr std::size_t RECORD_BOUND = 4096;
// A descriptor's fdinfo is a few lines, one per lock it holds.
constexpr std::size_t FDINFO_BOUND = 64 * 1024;
constexpr std::chrono::milliseconds HAND_OVER_POLL { 20 };
// How long a lock may be held before a record names its holder.
constexpr std::chrono::milliseconds UNRECORDED_LIMIT { 1000 };

struct flock whole_file(short type)
{
    struct flock lock { };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The lock file, opened without following a link put in its place and
// without waiting on a FIFO: only a regular file is a lock. Without O_CREAT a
// missing file gives no descriptor. It is the owner's only, as the state is:
// whoever can read it can hold a read lock on it, which keeps every agent
// of the state from starting.
core::UniqueFd open_lock(std::filesystem::path const& lock, int flags)
{
    core::UniqueFd file(::open(lock.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file) {
        if (errno == ENOENT && (flags & O_CREAT) == 0)
            return file;
        if (errno == ELOOP)
            throw core::Error::format("lock {}: it is a symbolic link, which is not followed; remove it", lock.string());
        if (errno == EISDIR)
            throw core::Error::format("lock {}: it is a directory, not a regular file", lock.string());
        throw core::Error::from_io(errno).context(fmt::format("lock {}", lock.string()));
    }
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        throw core::Error::from_io(errno).context(fmt::format("lock {}", lock.string()));
    if (!S_ISREG(status.st_mode))
        throw core::Error::format(
            "lock {}: it is {}, not a regular file", lock.string(), core::file_kind(status.st_mode));
    // Another user's lock file says nothing of which agent runs, and whoever
    // made it can take it away or lock it at will.
    if (auto why = core::why_not_own_file(status))
        throw core::Error::format("refusing lock {}: {}", lock.string(), *why);
    return file;
}

bool same_file(struct stat const& one, struct stat const& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool same_file(int fd, std::filesystem::path const& path)
{
    struct stat opened { };
    struct stat named { };
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(opened, named);
}

// The kind of a lock held on the file that would keep an agent from taking
// it (F_RDLCK or F_WRLCK), nothing when it is free.
std::optional<short> lock_in_the_way(int fd, std::filesystem::path const& lock)
{
    auto query = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0)
        throw core::Error::from_io(errno).context(fmt::format("lock {}", lock.string()));
    if (query.l_type == F_UNLCK)
        return std::nullopt;
    return query.l_type;
}

// Whether the fdinfo text of a descriptor shows a lock of the kind that the
// descriptor holds: a "lock:" line ends in the kernel's own "<OFDLCK|POSIX>
// ADVISORY <READ|WRITE> <pid> <major>:<minor>:<inode> <start> <end>".
bool shows_lock_line(std::string_view fdinfo, std::string_view kind)
{
    while (!fdinfo.empty()) {
        auto const end = fdinfo.find('\n');
        auto const line = fdinfo.substr(0, end);
        if (line.starts_with("lock:") && line.find(kind) != std::string_view::npos)
            return true;
        if (end == std::string_view::npos)
            break;
        fdinfo.remove_prefix(end + 1);
    }
    return false;
}

bool shows_write_lock(std::string_view fdinfo) { return shows_lock_line(fdinfo, " WRITE "); }

// A read or a write lock, POSIX or open file description: a flock lock
// keeps no agent from taking its own.
bool shows_lock(std::string_view fdinfo)
{
    return shows_lock_line(fdinfo, "OFDLCK") || shows_lock_line(fdinfo, "POSIX");
}

enum class LockKind { Write,
    Any };

// The kernel's word on whether pid holds the lock whose file is lock: one of
// its descriptors is that file, and its fdinfo shows the write lock (or,
// with LockKind::Any, any lock) held through it. A process that is gone
// holds nothing; one whose descriptors this process may not look at
// (another user's) is an error, since nothing is known of it.

bool holds_lock(pid_t pid, struct stat const& lock, LockKind kind = LockKind::Write)
{
    auto const folder = fmt::format("/proc/{}/fd", pid);
    std::error_code failure;
    std::filesystem::directory_iterator descriptors(folder, failure);
    if (failure == std::errc::no_such_file_or_directory)
        return false;
    if (failure)
        throw core::Error::from_io(failure.value()).context(fmt::format("look at the locks of pid {}", pid));
    // A process that ends meanwhile ends the listing; it holds nothing then.
    for (; descriptors != std::filesystem::directory_iterator(); descriptors.increment(failure)) {
        auto const& entry = *descriptors;
        struct stat target { };
        // The descriptor's file, through its link in /proc (followed: it is
        // the kernel's, not a name anyone can put there).
        if (::stat(entry.path().c_str(), &target) != 0 || !same_file(target, lock))
            continue;
        std::string fdinfo;
        try {
            fdinfo = core::read_whole_file(
                fmt::format("/proc/{}/fdinfo/{}", pid, entry.path().filename().string()), core::FinalLink::Follow,
                FDINFO_BOUND);
        } catch (std::exception const&) {
            continue; // closed meanwhile
        }
        if (kind == LockKind::Any ? shows_lock(fdinfo) : shows_write_lock(fdinfo))
            return true;
    }
    return false;
}

struct Record {
    pid_t pid = 0;
    bool starting = false;
};

// "<pid>\n<agent|starting>\n". Agents of earlier builds wrote a line of
// their start between the two: their pid is still where to look, since the
// lock decides, so a record is read as its first line and its last.
std::string record_text(bool starting)
{
    return fmt::format("{}\n{}\n", ::getpid(), starting ? "starting" : "agent");
}

std::optional<Record> read_record(std::filesystem::path const& state)
{
    std::string text;
    try {
        text = core::read_whole_file(agent_record_file(state), core::FinalLink::Refuse, RECORD_BOUND);
    } catch (std::exception const&) {
        return std::nullopt; // no record to go by, which decides nothing
    }
    auto const first = text.find('\n');
    if (first == std::string::npos)
        return std::nullopt;
    Record record;
    auto const digits = std::string_view(text).substr(0, first);
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), record.pid);
    if (failure != std::errc {} || end != digits.data() + digits.size() || record.pid <= 0)
        return std::nullopt;
    auto const last = text.size() > first + 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    if (last == std::string::npos)
        return std::nullopt;
    auto const role = std::string_view(text).substr(last + 1);
    if (role != "agent\n" && role != "starting\n")
        return std::nullopt;
    record.starting = role == "starting\n";
    return record;
}

// The processes that the kernel shows holding a lock on the file, as far as
// this process may look: an open file description lock names its holder
// only in the fdinfo of a descriptor through which it is held (/proc/locks
// shows it as pid -1). Looked for only when no record explains a lock.
std::vector<pid_t> kernel_lock_holders(struct stat const& lock)
{
    std::vector<pid_t> holders;
    std::error_code failure;
    std::filesystem::directory_iterator processes("/proc", failure);
    for (; !failure && processes != std::filesystem::directory_iterator(); processes.increment(failure)) {
        auto const name = processes->path().filename().string();
        pid_t pid = 0;
        auto [end, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (bad != std::errc {} || end != name.data() + name.size() || pid == ::getpid())
            continue;
        try {
            if (holds_lock(pid, lock, LockKind::Any))
                holders.push_back(pid);
        } catch (core::Error const&) {
            // Another user's process, whose descriptors are not shown.
        }
    }
    return holders;
}

std::string pids_text(std::vector<pid_t> const& pids)
{
    if (pids.empty())
        return "a process whose descriptors this user cannot see";
    return fmt::format("pid {}", fmt::join(pids, ", pid "));
}

// The lock file's identity and the kind of lock in the way while it is
// held, nothing when it is free. Its folder is checked first: a lock in a
// folder that others can change says nothing of who runs the state.
struct HeldLock {
    struct stat file { };
    short kind = F_WRLCK;
};

std::optional<HeldLock> held_lock(std::filesystem::path const& state)
{
    auto const lock = agent_lock_file(state);
    check_state_folder(lock.parent_path(), MakeFolder::No);
    auto const file = open_lock(lock, O_RDONLY);
    if (!file)
        return std::nullopt;
    auto const kind = lock_in_the_way(file.get(), lock);
    if (!kind)
        return std::nullopt;
    HeldLock held;
    held.kind = *kind;
    if (::fstat(file.get(), &held.file) != 0)
        throw core::Error::from_io(errno).context(fmt::format("lock {}", lock.string()));
    return held;
}

// The record's pid is asked first, then also_look_at. One that cannot be
// asked (another user's) fails the look only when no other is the holder:
// a record naming someone else's process must not hide the agent that its
// pid file names.
std::optional<LockHolder> holder_now(std::filesystem::path const& state, std::optional<pid_t> also_look_at)
{
    auto const held = held_lock(state);
    if (!held)
        return std::nullopt;
    // An agent, or the `up -d` that starts it, only ever holds a write lock.
    if (held->kind == F_RDLCK)
        throw core::Error::format("refusing lock {}: {} holds a read lock on it, which no vorla agent takes; stop "
                                  "that process",
            agent_lock_file(state).string(), pids_text(kernel_lock_holders(held->file)));
    auto const* lock = &held->file;
    auto const record = read_record(state);
    std::optional<core::Error> unseen;
    auto holds = [&](pid_t pid) {
        try {
            return holds_lock(pid, *lock);
        } catch (core::Error& error) {
            if (!unseen)
                unseen = std::move(error);
            return false;
        }
    };
    if (record && holds(record->pid))
        return LockHolder { record->pid, record->starting };
    if (also_look_at && (!record || record->pid != *also_look_at) && *also_look_at != ::getpid()
        && holds(*also_look_at))
        return LockHolder { *also_look_at, false };
    if (unseen)
        throw std::move(*unseen);
    // Taken a moment ago, its record not yet written, or its record gone.
    return LockHolder { 0, true, Recorded::No };
}

core::Error agent_already_running(Cli const& cli, pid_t pid)
{
    return core::Error::format("vorla up is already running for {} (pid {}); stop it first with `{}`",
        state_path(cli), pid, down_command(cli));
}

}

std::string holder_pid_text(LockHolder const& holder)
{
    return holder.pid > 0 ? fmt::format("pid {}", holder.pid) : std::string("its pid not yet recorded");
}

std::filesystem::path agent_lock_file(std::filesystem::path const& state)
{
    return state.string() + ".lock";
}

std::filesystem::path agent_record_file(std::filesystem::path const& state)
{
    return state.string() + ".agent";
}

AgentLock::AgentLock(std::filesystem::path state, core::UniqueFd file)
    : m_state(std::move(state))
    , m_file(std::move(file))
{
    // Run from an executable given a capability, this process is not
    // dumpable, and /proc hides its descriptors from its own user: the
    // `down` of that user could not see that it holds the lock. Dumpable,
    // they are still shown only to a process that has every capability this
    // one has (the same executable).
    ::prctl(PR_SET_DUMPABLE, 1);
}

AgentLock::~AgentLock()
{
    if (m_file)
        forget_agent_record(m_state);
}

void AgentLock::write_record(bool starting) const
{
    auto const record = agent_record_file(m_state);
    if (auto error = core::write_file_atomically(record, record_text(starting), 0644))
        throw core::Error::from_io(error.value()).context(fmt::format("write {}", record.string()));
}

std::variant<AgentLock, LockHolder> AgentLock::take(std::filesystem::path const& state, bool starting)
{
    auto const lock = agent_lock_file(state);
    // A folder that cannot be made fails the open below.
    check_state_folder(lock.parent_path(), MakeFolder::Yes);
    for (;;) {
        auto file = open_lock(lock, O_RDWR | O_CREAT);
        auto request = whole_file(F_WRLCK);
        if (::fcntl(file.get(), F_OFD_SETLK, &request) == 0) {
            // Removed and made anew between the open and the lock: that one
            // is the lock now.
            if (!same_file(file.get(), lock))
                continue;
            AgentLock taken(state, std::move(file));
            taken.write_record(starting);
            return taken;
        }
        if (errno != EAGAIN && errno != EACCES)
            throw core::Error::from_io(errno).context(fmt::format("lock {}", lock.string()));
        if (auto holder = agent_lock_holder(state))
            return *holder;
        // Let go of meanwhile.
    }
}

std::optional<AgentLock> AgentLock::take_over(std::filesystem::path const& state)
{
    auto const* text = std::getenv(AGENT_LOCK_FD_VARIABLE);
    if (!text)
        return std::nullopt;
    int fd = -1;
    auto const* end = text + std::strlen(text);
    auto [stop, failure] = std::from_chars(text, end, fd);
    if (failure != std::errc {} || stop != end || fd < 3 || !same_file(fd, agent_lock_file(state)))
        return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Only the very lock that `up -d` holds is taken again from it at once.
    auto request = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &request) != 0)
        return std::nullopt;
    AgentLock taken(state, core::UniqueFd(fd));
    taken.write_record(false);
    return taken;
}

int AgentLock::descriptor_for_child()
{
    if (!m_for_child)
        m_for_child = core::UniqueFd(::fcntl(m_file.get(), F_DUPFD, 3));
    if (!m_for_child)
        throw core::Error::from_io(errno).context("hand the agent lock over");
    return m_for_child.get();
}

void AgentLock::close_descriptor_for_child()
{
    m_for_child.close();
}

std::optional<LockHolder> agent_lock_holder(
    std::filesystem::path const& state, std::chrono::milliseconds limit, std::optional<pid_t> also_look_at)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // An `up -d` writes its record right after it takes the lock: a holder
    // that no record names after that is some other process.
    auto const unrecorded_deadline = std::chrono::steady_clock::now() + std::min(limit, UNRECORDED_LIMIT);
    for (;;) {
        auto holder = holder_now(state, also_look_at);
        if (!holder || !holder->starting)
            return holder;
        auto const now = std::chrono::steady_clock::now();
        if (holder->recorded == Recorded::No && now >= unrecorded_deadline) {
            auto const held = held_lock(state);
            if (!held)
                continue; // let go of meanwhile
            throw core::Error::format("refusing lock {}: {} holds it, but no record names it as the agent of {} or "
                                      "as the `vorla up -d` starting one; stop that process",
                agent_lock_file(state).string(), pids_text(kernel_lock_holders(held->file)), state.string());
        }
        if (now >= deadline)
            return holder;
        std::this_thread::sleep_for(HAND_OVER_POLL);
    }
}

void forget_agent_record(std::filesystem::path const& state) noexcept
{
    auto const record = read_record(state);
    if (record && record->pid == ::getpid()) {
        std::error_code ignored;
        std::filesystem::remove(agent_record_file(state), ignored);
    }
}

std::string down_command(Cli const& cli)
{
    return cli.state ? fmt::format("vorla --state {} down", *cli.state) : std::string("vorla down");
}

core::Error agent_holds_state(Cli const& cli, LockHolder const& holder)
{
    if (!holder.starting)
        return agent_already_running(cli, holder.pid);
    return core::Error::format("vorla up is already starting for {} ({}); once it has started, stop it with `{}`",
        state_path(cli), holder_pid_text(holder), down_command(cli));
}

bool holds_agent_lock(std::filesystem::path const& state, pid_t pid)
{
    auto const held = held_lock(state);
    return held && holds_lock(pid, held->file);
}

}
