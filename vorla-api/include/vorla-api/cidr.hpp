#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <string_view>

namespace vorla::api {

// An IPv4 range exactly as written: the host bits are kept
// (10.100.0.7/24 stays 10.100.0.7).
struct Ipv4Cidr {
    boost::asio::ip::address_v4 addr;
    std::uint8_t prefix = 0; // 0 to 32

    bool operator==(Ipv4Cidr const&) const = default;
};

// "10.100.0.0/24". Throws EdgeError (InvalidCidr, carrying the whole input)
// on anything else; nothing is trimmed.
Ipv4Cidr parse_cidr(std::string_view text);

// The one rule of the overlay, for the edge loading its configuration and
// the node checking what the edge answered: a range inside 10/8, 172.16/12,
// 192.168/16 or 100.64/10, of prefix 8 to 30. Its host bits do not count.
bool is_private_overlay(Ipv4Cidr const& range);

// The rule in words, for the messages of both roles.
inline constexpr std::string_view private_overlay_rule
    = "a private IPv4 network (10/8, 172.16/12, 192.168/16 or 100.64/10) of prefix 8 to 30";

}
