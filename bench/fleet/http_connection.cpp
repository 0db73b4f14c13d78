/*
 * Speaks HTTP/1.1 over one non-blocking IPv4 TCP socket. request fixes a single deadline, connects
 * lazily, then hands off to send_all and read_reply, and every wait inside them goes through
 * wait_for against that deadline. Bytes received beyond one reply stay in m_pending for the next
 * reply on the same socket. The socket is closed after a failure or a "Connection: close" reply,
 * and a request that fails on a reused socket gets one retry on a fresh one.
 */
#include "http_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorla::fleet {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The value of a header in a block of header lines, lower-cased.
std::optional<std::string> header_value(std::string_view headers, std::string_view name)
{
    // The whole block is lower-cased, so both the match and the returned value are lower-case. The
    // key starts with \r\n, so the status line never matches and a name only matches at the start
    // of a line. For example, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n" with "content-length"
    // gives " 12", which is trimmed to "12".
    auto text = lower(headers);
    auto key = fmt::format("\r\n{}:", name);
    auto at = text.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    auto start = at + key.size();
    auto end = text.find("\r\n", start);
    auto value = text.substr(start, end - start);
    // Spaces and tabs are trimmed at both ends; a value made only of blanks becomes empty.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
}

}

HttpConnection::HttpConnection(std::string host, unsigned short port)
    : m_host(std::move(host))
    , m_port(port)
{
}

HttpConnection::~HttpConnection() { close(); }

// Closing is idempotent, and pending bytes are dropped because they belong to the old socket.
void HttpConnection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
}

// The remaining time is recomputed on every pass, so retries after EINTR never extend the
// deadline. Truncating to milliseconds treats less than 1 ms left as expired. Any event, including
// an error or a hangup, returns true, and the caller's next system call reports what happened.
bool HttpConnection::wait_for(short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd one { m_fd, events, 0 };
        int rc = ::poll(&one, 1, static_cast<int>(left));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

bool HttpConnection::connect_before(Clock::time_point deadline)
{
    // The socket is non-blocking, so connect, send and recv return instead of waiting past the
    // deadline.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    // The host must be a dotted IPv4 literal, since no name lookup is done. On failure m_fd stays
    // open, and request closes it.
    if (::inet_pton(AF_INET, m_host.c_str(), &address.sin_addr) != 1)
        return false;
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    // A non-blocking connect reports EINPROGRESS; writability means it finished, and SO_ERROR then
    // gives the result.
    if (errno != EINPROGRESS || !wait_for(POLLOUT, deadline))
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error == 0;
}

bool HttpConnection::send_all(std::string_view data, Clock::time_point deadline)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        ssize_t sent = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

std::optional<Reply> HttpConnection::read_reply(Clock::time_point deadline, bool& keep_open)
{
    char chunk[16384];
    auto fill = [&]() {
        for (;;) {
            ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got > 0) {
                m_pending.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            // A zero return means the peer closed the connection before a full reply arrived.
            if (got == 0)
                return false;
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLIN, deadline))
                continue;
            return false;
        }
    };
    std::size_t head_end;
    // Reads until a blank line ends the headers, searching the whole buffer again after each
    // chunk.
    while ((head_end = m_pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return std::nullopt;
    // The head keeps the last header's \r\n, so header_value finds the end of that header too.
    std::string_view head(m_pending.data(), head_end + 2);
    Reply reply;
    // At least "HTTP/1.1 200" (12 characters) is required, and the status code comes from
    // characters 9 to 11: "HTTP/1.1 204 No Content" gives 204.
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/")
        return std::nullopt;
    reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    auto length_text = header_value(head, "content-length");
    // A reply without Content-Length, such as a chunked one, counts as a failure.
    if (!length_text)
        return std::nullopt;
    auto length = static_cast<std::size_t>(std::stoull(*length_text));
    auto connection = header_value(head, "connection");
    // The connection is kept open unless the header's value is exactly "close".
    keep_open = !(connection && *connection == "close");
    auto body_start = head_end + 4;
    while (m_pending.size() < body_start + length)
        if (!fill())
            return std::nullopt;
    reply.body = m_pending.substr(body_start, length);
    // Only this reply's bytes are removed; anything after them stays for the next read.
    m_pending.erase(0, body_start + length);
    return reply;
}

std::optional<Reply> HttpConnection::request(std::string_view method, std::string_view target,
    std::string_view bearer, std::string_view body, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // A socket left open by an earlier request is reused.
    bool reused = m_fd >= 0;
    if (!reused && !connect_before(deadline)) {
        close();
        return std::nullopt;
    }
    // The Authorization header is sent even when bearer is empty, and an empty body is sent with
    // Content-Length: 0.
    auto text = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nAuthorization: Bearer {}\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        method, target, m_host, m_port, bearer, body.size(), body);
    bool keep_open = true;
    std::optional<Reply> reply;
    if (send_all(text, deadline))
        reply = read_reply(deadline, keep_open);
    // The socket is closed here so that the retry below, or the next request, starts on a new one.
    if (!reply || !keep_open)
        close();
    // A kept connection the server has closed meanwhile fails at once: one
    // more try on a new one.
    if (!reply && reused && Clock::now() < deadline) {
        // The fresh connection gets only what remains of the same deadline.
        if (!connect_before(deadline)) {
            close();
            return std::nullopt;
        }
        if (send_all(text, deadline))
            reply = read_reply(deadline, keep_open);
        if (!reply || !keep_open)
            close();
    }
    return reply;
}

}
