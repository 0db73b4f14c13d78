/*
 * Wraps one netlink socket bound to a port the kernel assigns, sends a request and reads its
 * replies until the kernel acknowledges it, ends a dump or reports an error. Replies are checked
 * for sender, port, sequence and completeness before data messages reach the caller's callback.
 * The attribute walkers step through a message or a nest and stop at the first entry that does not
 * fit.
 */
#include "netlink_socket.hpp"

#include "netlink_message.hpp"

#include <vorla-core/error.hpp>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace vorla::wg {

NetlinkSocket::NetlinkSocket(int bus)
    : m_socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, bus))
    , m_port(0)
    , m_sequence(static_cast<std::uint32_t>(std::time(nullptr)))
{
    if (m_socket < 0)
        throw core::Error::from_io(errno).context("open netlink socket");
    // Port 0: the kernel picks a free port id, read back below.
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    socklen_t length = sizeof address;
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0
        || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        // errno is saved before close can overwrite it; the descriptor is closed here because a
        // constructor that throws never runs the destructor.
        int error = errno;
        ::close(m_socket);
        throw core::Error::from_io(error).context("bind netlink socket");
    }
    m_port = address.nl_pid;
}

NetlinkSocket::~NetlinkSocket()
{
    ::close(m_socket);
}

void NetlinkSocket::exchange(std::span<std::uint8_t const> message,
    std::function<void(nlmsghdr const*)> const& on_message)
{
    auto const* header = reinterpret_cast<nlmsghdr const*>(message.data());
    // Replies are matched against the sequence number the caller stamped into the header, not
    // against the socket's own counter.
    std::uint32_t sequence = header->nlmsg_seq;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_socket, message.data(), message.size(), 0, reinterpret_cast<sockaddr const*>(&kernel),
            sizeof kernel)
        < 0)
        throw core::Error::from_io(errno);

    // Large enough for one datagram of any dump.
    std::vector<char> buffer(32768);
    // A dump can span many datagrams, so receiving goes on until an acknowledgement, NLMSG_DONE or
    // an error ends it.
    for (;;) {
        sockaddr_nl sender {};
        iovec part { buffer.data(), buffer.size() };
        msghdr received {};
        received.msg_name = &sender;
        received.msg_namelen = sizeof sender;
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        ssize_t length = ::recvmsg(m_socket, &received, 0);
        if (length < 0)
            throw core::Error::from_io(errno);
        // Only the kernel speaks to us; a datagram that did not fit was cut short.
        if (sender.nl_pid != 0)
            throw core::Error::from_io(ESRCH);
        if (received.msg_flags & MSG_TRUNC)
            throw core::Error::from_io(ENOSPC);

        std::ptrdiff_t left = length;
        for (auto const* reply = reinterpret_cast<nlmsghdr const*>(buffer.data()); nl::nlmsg_ok(reply, left);
             reply = nl::nlmsg_next(reply, left)) {
            // Port or sequence 0 is let through; any other value not matching fails the whole
            // exchange.
            if (reply->nlmsg_pid != 0 && reply->nlmsg_pid != m_port)
                throw core::Error::from_io(ESRCH);
            if (reply->nlmsg_seq != 0 && reply->nlmsg_seq != sequence)
                throw core::Error::from_io(EPROTO);
            // The kernel flags a dump whose data changed while it was being sent; it is reported
            // as EINTR rather than handed on partly consistent.
            if (reply->nlmsg_flags & NLM_F_DUMP_INTR)
                throw core::Error::from_io(EINTR);
            // Types from NLMSG_MIN_TYPE up carry data; other control messages such as NLMSG_NOOP
            // fall through and are ignored.
            if (reply->nlmsg_type >= NLMSG_MIN_TYPE) {
                if (on_message)
                    on_message(reply);
            } else if (reply->nlmsg_type == NLMSG_ERROR) {
                if (reply->nlmsg_len < nl::MESSAGE_HEADER_LENGTH + sizeof(nlmsgerr))
                    throw core::Error::from_io(EBADMSG);
                auto const* error = static_cast<nlmsgerr const*>(nl::nlmsg_get_payload(reply));
                if (error->error == 0)
                    return; // the acknowledgement
                // The kernel sends a negative errno; either sign gives the same positive code.
                throw core::Error::from_io(error->error < 0 ? -error->error : error->error);
            } else if (reply->nlmsg_type == NLMSG_DONE) {
                return;
            }
        }
    }
}

std::span<std::uint8_t const> bytes_of(nlmsghdr const* message)
{
    // Covers only the nlmsg_len bytes written so far, not the whole buffer behind them.
    return { reinterpret_cast<std::uint8_t const*>(message), message->nlmsg_len };
}

// Starts after the fixed header of offset bytes, rounded up to 4, and ends at the aligned message
// length; the walk stops at the first attribute claiming more bytes than remain.
void for_each_attribute(nlmsghdr const* message, std::size_t offset, std::function<void(nlattr const*)> const& fn)
{
    auto const* end = static_cast<char const*>(nl::nlmsg_get_payload_tail(message));
    for (auto const* attribute = static_cast<nlattr const*>(nl::nlmsg_get_payload_offset(message, offset));
         nl::attr_ok(attribute, end - reinterpret_cast<char const*>(attribute)); attribute = nl::attr_next(attribute))
        fn(attribute);
}

// The same walk bounded by the nest's payload, for attributes nested inside another.
void for_each_nested(nlattr const* nest, std::function<void(nlattr const*)> const& fn)
{
    auto const* end = static_cast<char const*>(nl::attr_get_payload(nest)) + nl::attr_get_payload_len(nest);
    for (auto const* attribute = static_cast<nlattr const*>(nl::attr_get_payload(nest));
         nl::attr_ok(attribute, end - reinterpret_cast<char const*>(attribute)); attribute = nl::attr_next(attribute))
        fn(attribute);
}

}
