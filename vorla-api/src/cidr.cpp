#include "vorla-api/cidr.hpp"

#include "vorla-api/edge_error.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace vorla::api {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A run of decimal digits worth at most max (255 or less); nullopt for anything else.
std::optional<std::uint8_t> parse_decimal(std::string_view digits, unsigned max)
{
    if (digits.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return std::nullopt;
        // value is checked against max after every digit, so it never exceeds 255 before this
        // step. The product stays far below unsigned overflow: at most 2559.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// One part of a dotted address: 1 to 3 digits, 0 to 255, no leading zero.
std::optional<std::uint8_t> parse_octet(std::string_view part)
{
    // "0" alone is allowed; "00" and "07" are refused, and "256" fails in parse_decimal.
    if (part.size() > 3 || (part.size() > 1 && part.front() == '0'))
        return std::nullopt;
    return parse_decimal(part, 255);
}

std::optional<boost::asio::ip::address_v4> parse_address(std::string_view text)
{
    if (text.size() > 15)
        return std::nullopt;
    boost::asio::ip::address_v4::bytes_type bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto dot = text.find('.');
        bool last = i + 1 == bytes.size();
        // Only the first three parts may end at a dot. "1.2.3" fails at the third part, which has
        // no dot. "1.2.3.4.5" fails at the fourth, which still holds one.
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        auto octet = parse_octet(text.substr(0, dot));
        if (!octet)
            return std::nullopt;
        bytes[i] = *octet;
        text = last ? std::string_view {} : text.substr(dot + 1);
    }
    return boost::asio::ip::address_v4(bytes);
}

// An unsigned decimal with at most one leading "+"; leading zeros are fine.
std::optional<std::uint8_t> parse_prefix(std::string_view text)
{
    // "+24" and "024" both give 24. "-1", "+" alone and "33" give nullopt.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return parse_decimal(text, 32);
}

}

Ipv4Cidr parse_cidr(std::string_view text)
{
    auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        auto address = parse_address(text.substr(0, slash));
        auto prefix = parse_prefix(text.substr(slash + 1));
        if (address && prefix)
            return Ipv4Cidr { *address, *prefix };
    }
    // Reached for text without a slash and for a bad address or prefix alike. The detail holds the
    // whole input.
    throw EdgeError::invalid_cidr(std::string(text));
}

namespace {

struct PrivateRange {
    std::uint32_t network;
    std::uint8_t prefix;
};

constexpr PrivateRange private_ranges[] = {
    { 0x0A000000, 8 },  // 10.0.0.0/8
    { 0xAC100000, 12 }, // 172.16.0.0/12
    { 0xC0A80000, 16 }, // 192.168.0.0/16
    { 0x64400000, 10 }, // 100.64.0.0/10
};

constexpr std::uint8_t widest_overlay_prefix = 8;
// /31 and /32 leave no address for a node beside the hub.
constexpr std::uint8_t narrowest_overlay_prefix = 30;

}

bool is_private_overlay(Ipv4Cidr const& range)
{
    // The width is checked first: a /7 or a /31 is refused even inside a private block.
    if (range.prefix < widest_overlay_prefix || range.prefix > narrowest_overlay_prefix)
        return false;
    auto const address = range.addr.to_uint();
    for (auto const& allowed : private_ranges) {
        // allowed.prefix is at least 8, so the shift is at most 24 and never the full 32 bits.
        auto const mask = ~std::uint32_t(0) << (32 - allowed.prefix);
        if (range.prefix >= allowed.prefix && (address & mask) == allowed.network)
            return true;
    }
    return false;
}

}
