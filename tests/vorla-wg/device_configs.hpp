#pragma once

// The device settings the driver tests write, each as its own request builder reads it.

#include <vorla-wg/driver/driver.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vorla::wg {

inline Key key_filled(std::uint8_t value)
{
    Key key;
    key.fill(value);
    return key;
}

// Device wg7 with key_filled(1) that replaces its whole peer set.
inline DeviceConfig replacing_device(std::uint16_t listen_port)
{
    DeviceConfig config;
    config.name = "wg7";
    config.private_key = key_filled(1);
    config.listen_port = listen_port;
    config.peer_set = PeerSet::Replace;
    return config;
}

// A peer with every setting given: an IPv6 endpoint, a keepalive and a replaced allowed list.
inline PeerConfig full_peer(Key key, std::initializer_list<char const*> allowed_ips)
{
    PeerConfig peer;
    peer.public_key = key;
    peer.endpoint = resolve_endpoint("[2001:db8::1]:51821");
    peer.keepalive = 25;
    peer.allowed_ips_mode = AllowedIps::Replace;
    for (auto const* cidr : allowed_ips)
        peer.allowed_ips.push_back(parse_cidr(cidr));
    return peer;
}

inline PeerConfig removal_of(Key key)
{
    PeerConfig peer;
    peer.public_key = key;
    peer.action = PeerAction::Remove;
    return peer;
}

}
