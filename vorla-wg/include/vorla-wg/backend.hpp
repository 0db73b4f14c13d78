#pragma once

#include <vorla-core/error.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorla::wg {

// What configure_interface does with the peers an interface already has.
// Keep leaves them to the sync_peers that follows, so that a peer still
// wanted keeps its WireGuard session across a restart of the hub.
enum class ExistingPeers { Remove,
    Keep };

// What configure_interface sets on an interface.
struct InterfaceSpec {
    std::string name;              // the interface the backend was built for
    std::string private_key;       // standard base64 of 32 bytes
    std::string address;           // own address without prefix, such as 10.100.0.1
    std::uint16_t listen_port = 0; // 0 lets the kernel choose
    std::uint8_t prefix = 0;       // prefix length of the overlay network
    ExistingPeers existing_peers = ExistingPeers::Remove;
};

// One desired peer of sync_peers.
struct PeerSpec {
    std::string public_key;                 // standard base64 of 32 bytes
    std::vector<std::string> allowed_ips;   // each address/prefix, such as 10.100.0.2/32
    std::optional<std::string> endpoint;    // host:port, a host name or a literal address
    std::optional<std::uint16_t> keepalive; // persistent keepalive, seconds
};

// One peer as the kernel reports it.
struct PeerStatus {
    std::string public_key;                      // standard base64, 44 characters
    std::optional<std::string> endpoint;         // address:port, IPv6 in brackets
    std::vector<std::string> allowed_ips;        // address/prefix, in the kernel's order
    std::optional<std::uint64_t> last_handshake; // Unix seconds; absent when none
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};

// An interface of that name is there and another set-up's: it holds
// another key, or peers without a key. Whatever the role does to it would
// break that set-up, so it is left alone.
class ForeignInterface : public core::Error {
public:
    using core::Error::Error;
};

// The WireGuard interface one role drives. Every operation is a blocking
// exchange with the kernel or the userspace daemon: run it on the blocking
// pool. Failures are thrown as vorla::core::Error.
class WgBackend {
public:
    virtual ~WgBackend() = default;

    // Creates the interface when it is missing, then gives it exactly one
    // address, the key and port, and no peers (unless asked to keep them).
    // An interface that is there is taken only when it holds that key; any
    // other fails with ForeignInterface.
    virtual void configure_interface(InterfaceSpec const& spec) = 0;
    // Makes the interface's peers equal to the desired list: one read, then
    // one write of the removals and of each desired peer that the interface
    // does not already hold so (missing, other allowed IPs, or another
    // endpoint or keepalive where the desired peer sets one).
    virtual void sync_peers(std::vector<PeerSpec> const& desired) = 0;
    // The same, with the interface read before desired is asked for, so
    // that the caller may decide what it wants as late as it can, knowing
    // the peers the interface holds (endpoints and handshakes as read).
    using DesiredPeers = std::function<std::vector<PeerSpec>(std::vector<PeerStatus> const& current)>;
    virtual void sync_peers_read_first(DesiredPeers const& desired)
    {
        sync_peers(desired(read_interface_data()));
    }
    // The interface's peers with their handshakes and counters.
    virtual std::vector<PeerStatus> read_interface_data() = 0;
    // Deletes the interface, only when it is a WireGuard interface (kind
    // "wireguard", or a tun that a userspace implementation serves) that
    // holds the key of private_key (or nothing yet, made by this object's
    // configure_interface); any other link of
    // that name is left alone and named in the error (ForeignInterface for
    // another WireGuard set-up).
    virtual void remove_interface(std::string const& private_key) = 0;
};

// The backend over netlink (or the userspace API socket where a userspace
// implementation serves the interface), bound to one interface name. What
// changes in it is only whether it made the interface, kept atomically, so
// one object can be shared between threads.
class NetlinkWg final : public WgBackend {
public:
    // Copies the name; touches nothing until an operation is called.
    explicit NetlinkWg(std::string ifname);

    std::string const& ifname() const { return m_ifname; }

    void configure_interface(InterfaceSpec const& spec) override;
    void sync_peers(std::vector<PeerSpec> const& desired) override;
    void sync_peers_read_first(DesiredPeers const& desired) override;
    std::vector<PeerStatus> read_interface_data() override;
    void remove_interface(std::string const& private_key) override;

    // Fails with ForeignInterface when the interface is there and not the
    // one of private_key, as configure_interface and remove_interface decide
    // it; a missing interface passes. Throws Error when the interface cannot
    // be read or is not a WireGuard interface.
    void check_own_interface(std::string const& private_key) const;

private:
    std::string m_ifname;
    // Made by configure_interface of this object: a remove after a set-up
    // that failed takes it before it holds the key.
    std::atomic<bool> m_made_here = false;
};

}
