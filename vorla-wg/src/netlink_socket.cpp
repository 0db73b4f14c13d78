#include "netlink_socket.hpp"

#include <vorla-core/error.hpp>

#include <libmnl/libmnl.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace vorla::wg {

NetlinkSocket::NetlinkSocket(int bus)
    : m_socket(mnl_socket_open(bus))
    , m_port(0)
    , m_sequence(static_cast<std::uint32_t>(std::time(nullptr)))
{
    if (!m_socket)
        throw core::Error::from_io(errno).context("open netlink socket");
    if (mnl_socket_bind(m_socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        int error = errno;
        mnl_socket_close(m_socket);
        throw core::Error::from_io(error).context("bind netlink socket");
    }
    m_port = mnl_socket_get_portid(m_socket);
}

NetlinkSocket::~NetlinkSocket()
{
    mnl_socket_close(m_socket);
}

namespace {

int on_data(nlmsghdr const* header, void* data)
{
    auto const& handler = *static_cast<std::function<void(nlmsghdr const*)> const*>(data);
    if (handler)
        handler(header);
    return MNL_CB_OK;
}

}

void NetlinkSocket::exchange(std::span<std::uint8_t const> message,
    std::function<void(nlmsghdr const*)> const& on_message)
{
    auto const* header = reinterpret_cast<nlmsghdr const*>(message.data());
    std::uint32_t sequence = header->nlmsg_seq;
    if (mnl_socket_sendto(m_socket, message.data(), message.size()) < 0)
        throw core::Error::from_io(errno);

    // Large enough for one datagram of any dump.
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t length = mnl_socket_recvfrom(m_socket, buffer.data(), buffer.size());
        if (length < 0)
            throw core::Error::from_io(errno);
        // The callback of a data message may throw; libmnl is plain C, so
        // catch it here and rethrow after the run.
        std::exception_ptr failure;
        std::function<void(nlmsghdr const*)> guarded = [&](nlmsghdr const* data) {
            if (failure || !on_message)
                return;
            try {
                on_message(data);
            } catch (...) {
                failure = std::current_exception();
            }
        };
        int rc = mnl_cb_run(buffer.data(), static_cast<std::size_t>(length), sequence, m_port, on_data, &guarded);
        if (failure)
            std::rethrow_exception(failure);
        if (rc < 0)
            throw core::Error::from_io(errno);
        if (rc == MNL_CB_STOP)
            return;
    }
}

std::span<std::uint8_t const> bytes_of(nlmsghdr const* message)
{
    return { reinterpret_cast<std::uint8_t const*>(message), message->nlmsg_len };
}

void for_each_attribute(nlmsghdr const* message, std::size_t offset, std::function<void(nlattr const*)> const& fn)
{
    auto const* end = static_cast<char const*>(mnl_nlmsg_get_payload_tail(message));
    for (auto const* attribute = static_cast<nlattr const*>(mnl_nlmsg_get_payload_offset(message, offset));
         mnl_attr_ok(attribute, static_cast<int>(end - reinterpret_cast<char const*>(attribute)));
         attribute = mnl_attr_next(attribute))
        fn(attribute);
}

void for_each_nested(nlattr const* nest, std::function<void(nlattr const*)> const& fn)
{
    auto const* end = static_cast<char const*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
    for (auto const* attribute = static_cast<nlattr const*>(mnl_attr_get_payload(nest));
         mnl_attr_ok(attribute, static_cast<int>(end - reinterpret_cast<char const*>(attribute)));
         attribute = mnl_attr_next(attribute))
        fn(attribute);
}

}
