#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

struct nlmsghdr;
struct nlattr;

namespace vorla::wg {

// One netlink socket (a bus such as NETLINK_ROUTE or NETLINK_GENERIC). Every
// failure throws an Error carrying the kernel's errno.
class NetlinkSocket {
public:
    explicit NetlinkSocket(int bus);
    ~NetlinkSocket();
    NetlinkSocket(NetlinkSocket const&) = delete;
    NetlinkSocket& operator=(NetlinkSocket const&) = delete;

    std::uint32_t next_sequence() { return ++m_sequence; }

    // Sends one request and reads until its acknowledgement or error;
    // each data message before it goes to on_message when given.
    void exchange(std::span<std::uint8_t const> message,
        std::function<void(nlmsghdr const*)> const& on_message = {});

private:
    int m_socket;
    std::uint32_t m_port;
    std::uint32_t m_sequence;
};

// The bytes of a whole message, as its header counts them.
std::span<std::uint8_t const> bytes_of(nlmsghdr const* message);

// Calls fn for each attribute of a message after its fixed header of
// offset bytes, or for each attribute inside a nest.
void for_each_attribute(nlmsghdr const* message, std::size_t offset, std::function<void(nlattr const*)> const& fn);
void for_each_nested(nlattr const* nest, std::function<void(nlattr const*)> const& fn);

}
