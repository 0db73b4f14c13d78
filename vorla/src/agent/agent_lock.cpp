#include "vorla/agent/agent_lock.hpp"

#include "vorla/agent/up_pid_file.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace vorla::node {

namespace {

// Three short lines; anything larger is no record.
constexpr std::size_t RECORD_BOUND = 4096;
constexpr std::chrono::milliseconds HAND_OVER_POLL { 20 };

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
    return file;
}

bool same_file(int fd, std::filesystem::path const& path)
{
    struct stat opened { };
    struct stat named { };
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

bool is_held(int fd, std::filesystem::path const& lock)
{
    auto query = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0)
        throw core::Error::from_io(errno).context(fmt::format("lock {}", lock.string()));
    return query.l_type != F_UNLCK;
}

struct Record {
    pid_t pid = 0;
    std::string start;
    bool starting = false;
};

// "<pid>\n<start time> <boot id>\n<agent|starting>\n"
std::string record_text(bool starting)
{
    auto const pid = ::getpid();
    return fmt::format("{}\n{}{}\n", pid, start_record(pid).value_or("\n"), starting ? "starting" : "agent");
}

std::optional<Record> read_record(std::filesystem::path const& state)
{
    std::string text;
    try {
        text = core::read_whole_file(agent_record_file(state), core::FinalLink::Refuse, RECORD_BOUND);
    } catch (core::FileRefused const& refusal) {
        throw core::file_error(refusal);
    } catch (std::system_error const&) {
        return std::nullopt;
    }
    auto const first = text.find('\n');
    auto const second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    Record record;
    auto const digits = std::string_view(text).substr(0, first);
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), record.pid);
    if (failure != std::errc {} || end != digits.data() + digits.size() || record.pid <= 0)
        return std::nullopt;
    record.start = text.substr(first + 1, second - first);
    auto const role = std::string_view(text).substr(second + 1);
    if (role != "agent\n" && role != "starting\n")
        return std::nullopt;
    record.starting = role == "starting\n";
    return record;
}

// The process the record names, when it still runs as that `up`.
bool names_running(Record const& record)
{
    return start_record(record.pid) == record.start && runs_up(record.pid);
}

// The holder that the record names while it runs, though the lock it holds
// is no longer the file beside the state (removed or put back from a copy):
// its holder runs the state all the same.
std::optional<LockHolder> holder_of_a_lock_gone(std::filesystem::path const& state)
{
    std::optional<Record> record;
    try {
        record = read_record(state);
    } catch (core::Error const&) {
        return std::nullopt; // no record of a holder, then
    }
    if (!record || record->pid == ::getpid() || !names_running(*record))
        return std::nullopt;
    return LockHolder { record->pid, record->starting };
}

std::optional<LockHolder> holder_now(std::filesystem::path const& state)
{
    auto const lock = agent_lock_file(state);
    auto const file = open_lock(lock, O_RDONLY);
    if (!file || !is_held(file.get(), lock))
        return holder_of_a_lock_gone(state);
    auto const record = read_record(state);
    if (record && names_running(*record))
        return LockHolder { record->pid, record->starting };
    // Taken a moment ago, its record not yet written.
    return LockHolder { 0, true };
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
    if (lock.has_parent_path()) {
        std::error_code ignored; // a folder that cannot be made fails the open below
        std::filesystem::create_directories(lock.parent_path(), ignored);
    }
    for (;;) {
        auto file = open_lock(lock, O_RDWR | O_CREAT);
        auto request = whole_file(F_WRLCK);
        if (::fcntl(file.get(), F_OFD_SETLK, &request) == 0) {
            // Removed and made anew between the open and the lock: that one
            // is the lock now.
            if (!same_file(file.get(), lock))
                continue;
            if (auto holder = holder_of_a_lock_gone(state))
                return *holder;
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

std::optional<LockHolder> agent_lock_holder(std::filesystem::path const& state, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto holder = holder_now(state);
        if (!holder || !holder->starting || std::chrono::steady_clock::now() >= deadline)
            return holder;
        std::this_thread::sleep_for(HAND_OVER_POLL);
    }
}

void forget_agent_record(std::filesystem::path const& state) noexcept
{
    try {
        auto const record = read_record(state);
        if (record && record->pid == ::getpid()) {
            std::error_code ignored;
            std::filesystem::remove(agent_record_file(state), ignored);
        }
    } catch (std::exception const&) {
        // A record that cannot be read is not this process's to remove.
    }
}

bool is_recorded_holder(std::filesystem::path const& state, pid_t pid)
{
    auto const record = read_record(state);
    return record && !record->starting && record->pid == pid && names_running(*record);
}

}
