#pragma once

// The device model shared by the drivers: plain values, with optionals for
// "leave as is" and explicit modes for what replaces rather than merges.

#include "vorla-wg/keys.hpp"

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::wg {

// An address with its prefix length, IPv4 or IPv6.
struct Cidr {
    int family = AF_INET;                    // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address {}; // the first 4 bytes for IPv4
    std::uint8_t prefix = 0;

    friend bool operator==(Cidr const&, Cidr const&) = default;
};

// "10.0.0.1/24", "fd00::1/64", or a bare address as a single host. Throws an
// Error with the reason when the text is none of these.
Cidr parse_cidr(std::string_view text);
std::string to_string(Cidr const& cidr);

// A socket address of a peer.
struct Endpoint {
    union {
        sockaddr addr;
        sockaddr_in in4;
        sockaddr_in6 in6;
    };
    Endpoint();
    socklen_t size() const;
};

// The two parts of host:port or [v6]:port, nothing resolved. Throws an Error
// with the reason ("missing port", …).
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
HostPort split_endpoint(std::string_view text);

// host:port or [v6]:port; a host name goes through the system's resolver and
// the first address found is used. Throws an Error with the reason.
Endpoint resolve_endpoint(std::string_view text);
// address:port, an IPv6 address in brackets.
std::string to_string(Endpoint const& endpoint);

enum class PeerAction { Update,
    Remove };
enum class AllowedIps { Add,
    Replace };
enum class PeerSet { Merge,
    Replace };

struct PeerConfig {
    Key public_key {};
    PeerAction action = PeerAction::Update;
    std::optional<Endpoint> endpoint;       // absent: unchanged
    std::optional<std::uint16_t> keepalive; // absent: unchanged
    AllowedIps allowed_ips_mode = AllowedIps::Add;
    std::vector<Cidr> allowed_ips;
};

struct DeviceConfig {
    std::string name;
    std::optional<Key> private_key;           // absent: unchanged
    std::optional<std::uint16_t> listen_port; // absent: unchanged
    PeerSet peer_set = PeerSet::Merge;
    std::vector<PeerConfig> peers;
};

struct Handshake {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

struct PeerInfo {
    Key public_key {};
    std::optional<Endpoint> endpoint;
    std::uint16_t keepalive = 0;
    Handshake last_handshake; // zero: never
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::vector<Cidr> allowed_ips;
};

struct Device {
    std::string name;
    std::optional<Key> public_key;
    std::uint16_t listen_port = 0;
    std::vector<PeerInfo> peers;
};

}
