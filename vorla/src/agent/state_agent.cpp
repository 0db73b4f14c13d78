#include "vorla/agent/state_agent.hpp"

#include "vorla/agent/api_client.hpp"
#include "vorla/agent/up_pid_file.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace vorla::node {

namespace {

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
            auto const left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watched { pidfd, POLLIN, 0 };
            int const ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            return ready > 0;
        }
    };
    co_return co_await core::spawn_blocking(std::move(wait));
}

// An agent with a registration in flight ends once its answer is kept, so
// that `down` finds the registration to take down; one that does not end
// (its only thread held up) is killed, so that nothing of it registers the
// node again.
constexpr std::chrono::seconds TERMINATION_LIMIT = API_REQUEST_TIMEOUT + std::chrono::seconds(5);
constexpr std::chrono::seconds KILL_LIMIT { 5 };

void say(std::string const& line)
{
    try {
        write_stdout(line);
    } catch (std::exception const&) {
        // Nothing to tell it on; the agent's fate does not depend on it.
    }
}

// The process is held by a pidfd from before it is asked about the lock
// until it is signalled, so that its number cannot pass to another process
// in between.
core::Task<bool> stop_agent(std::filesystem::path const& state, pid_t pid)
{
    auto const context = fmt::format("stop background vorla up (pid {})", pid);
    core::UniqueFd process(open_pidfd(pid));
    if (!process && errno != ESRCH)
        throw core::Error::from_io(errno).context(context);
    if (!process)
        co_return false;
    try {
        if (!holds_agent_lock(state, pid))
            co_return false;
    } catch (core::Error& error) {
        throw std::move(error).context(context);
    }
    if (signal_pidfd(process.get(), SIGTERM) != 0) {
        if (errno != ESRCH)
            throw core::Error::from_io(errno).context(context);
        co_return false;
    }
    bool ended = co_await has_ended(process.get(), TERMINATION_LIMIT);
    if (!ended) {
        signal_pidfd(process.get(), SIGKILL);
        ended = co_await has_ended(process.get(), KILL_LIMIT);
    }
    if (!ended)
        throw core::Error::format(
            "{}: it has not ended {} s after it was told to", context, (TERMINATION_LIMIT + KILL_LIMIT).count());
    say(fmt::format("✓ stopped background vorla up (pid {})\n", pid));
    co_return true;
}

std::optional<std::filesystem::path> pid_file_of(Cli const& cli)
{
    try {
        return up_pid_file(cli);
    } catch (std::exception const&) {
        return std::nullopt; // no usable HOME: no agent can have written one there
    }
}

// The pid that the pid file names, a place to look for the holder of the
// lock when its record beside the state is gone.
std::optional<pid_t> pid_file_names(std::optional<std::filesystem::path> const& pid_file)
{
    try {
        return pid_file ? pid_in_file(*pid_file) : std::nullopt;
    } catch (std::exception const&) {
        return std::nullopt; // said when it is removed
    }
}

}

StateAgent::StateAgent(Cli const& cli, std::string state, std::optional<std::filesystem::path> pid_file,
    std::optional<LockHolder> holder)
    : m_down_command(down_command(cli))
    , m_state(std::move(state))
    , m_pid_file(std::move(pid_file))
    , m_holder(holder)
{
}

core::Task<StateAgent> StateAgent::find(Cli const& cli, std::string const& state)
{
    auto pid_file = pid_file_of(cli);
    auto const look_at = pid_file_names(pid_file);
    auto looking = [&] { return agent_lock_holder(state, HAND_OVER_LIMIT, look_at); };
    auto const holder = co_await core::spawn_blocking(std::move(looking));
    co_return StateAgent(cli, state, std::move(pid_file), holder);
}

void StateAgent::refuse_while_starting() const
{
    if (m_holder && m_holder->starting)
        throw core::Error::format("vorla up is starting for {} ({}) and has not handed over to its agent within {} "
                                  "s; nothing was brought down — run `{}` again once it has started",
            m_state, holder_pid_text(*m_holder), HAND_OVER_LIMIT.count(), m_down_command);
}

core::Task<> StateAgent::stop() const
{
    bool stopped = false;
    if (m_holder)
        stopped = co_await stop_agent(m_state, m_holder->pid);
    if (stopped) {
        if (m_pid_file)
            remove_up_pid_of(*m_pid_file, m_holder->pid);
        co_return;
    }
    if (m_pid_file) {
        pid_in_file(*m_pid_file); // a link in its place is said, and left
        remove_up_pid_of(*m_pid_file, std::nullopt);
    }
    say("no background agent running\n");
}

}
