/*
 * Carries a one-time readiness word from a background agent to the process that started it. The
 * starter makes a ReadinessChannel, hands the child the descriptor from agent_end_for_child,
 * closes its own copies with close_agent_end and then waits. The agent finds that descriptor
 * through READY_FD_VARIABLE with ReadinessNotice::from_environment and sends "ready\n", or
 * "failed\n" followed by a report, once. Failure or a vanished agent shows only when every copy of
 * the agent end is closed, so close_agent_end has to run before wait.
 */
#include "vorla/agent/readiness.hpp"

#include <vorla-core/error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vorla::node {

namespace {

constexpr std::string_view READY = "ready\n";
constexpr std::string_view FAILED = "failed\n";

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}

ReadinessChannel::ReadinessChannel()
{
    int ends[2];
    // SOCK_CLOEXEC keeps both ends out of programs run later; only the copy made for the child is
    // inherited.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw core::Error::from_io(errno).context("make the background agent's hand-over socket");
    m_ours = ends[0];
    m_agent = ends[1];
}

ReadinessChannel::~ReadinessChannel()
{
    close_fd(m_inherited);
    close_fd(m_agent);
    close_fd(m_ours);
}

int ReadinessChannel::agent_end_for_child()
{
    // F_DUPFD gives a copy numbered 3 or above without close-on-exec, so it survives exec and
    // stays clear of the standard streams; later calls return the same copy.
    if (m_inherited < 0)
        m_inherited = ::fcntl(m_agent, F_DUPFD, 3);
    if (m_inherited < 0)
        throw core::Error::from_io(errno).context("make the background agent's hand-over socket");
    return m_inherited;
}

void ReadinessChannel::close_agent_end()
{
    close_fd(m_inherited);
    close_fd(m_agent);
}

ReadinessChannel::Outcome ReadinessChannel::wait(std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline has passed: not ready, no report, and the third member marks a timeout.
        if (left.count() <= 0)
            return { false, "", true };
        pollfd watched { m_ours, POLLIN, 0 };
        int const ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // poll returning 0 is a timeout; any other poll error returns without that mark.
        if (ready <= 0)
            return { false, "", ready == 0 };
        char buffer[4096];
        auto const got = ::read(m_ours, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
            // Reads may arrive in pieces, so the prefix is tested on all that was received;
            // "ready\n" succeeds at once even while the agent's end stays open.
            if (received.starts_with(READY))
                return { true, "", false };
            continue;
        }
        // The agent's end is closed: its word, if any, is all there.
        if (received.starts_with(FAILED))
            return { false, received.substr(FAILED.size()), false };
        return { false, "", false };
    }
}

ReadinessNotice ReadinessNotice::from_environment()
{
    auto const* text = std::getenv(READY_FD_VARIABLE);
    if (!text)
        return ReadinessNotice(-1);
    int fd = -1;
    auto const* end = text + std::strlen(text);
    auto [stop, failure] = std::from_chars(text, end, fd);
    struct stat status { };
    // Rejects text such as "7x", descriptors 0 to 2, and anything that is not an open socket.
    if (failure != std::errc {} || stop != end || fd < 3 || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return ReadinessNotice(-1);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ReadinessNotice(fd);
}

ReadinessNotice::~ReadinessNotice()
{
    if (int const fd = m_fd.exchange(-1); fd >= 0)
        ::close(fd);
}

ReadinessNotice::ReadinessNotice(ReadinessNotice&& other) noexcept
    : m_fd(other.m_fd.exchange(-1))
{
}

void ReadinessNotice::ready()
{
    say(std::string(READY));
}

void ReadinessNotice::failed(std::string const& report)
{
    say(std::string(FAILED) + report);
}

// Said once; a starter that has gone (Ctrl-C) must not end the agent, hence
// no SIGPIPE.
void ReadinessNotice::say(std::string const& message)
{
    // Taking the descriptor and leaving -1 makes a second ready or failed do nothing.
    int fd = m_fd.exchange(-1);
    if (fd < 0)
        return;
    std::string_view rest(message);
    while (!rest.empty()) {
        auto const sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // On an error or a send of zero bytes the rest is dropped and the descriptor is still
        // closed.
        if (sent <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    close_fd(fd);
}

}
