#include "vorla/agent/registration_answer.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-api/cidr.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <optional>

namespace vorla::node {

namespace {

struct Network {
    std::uint32_t address = 0; // host bits cleared
    unsigned prefix = 0;

    bool operator==(Network const&) const = default;
    std::uint32_t mask() const { return prefix == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - prefix)); }
    bool holds(std::uint32_t other) const { return (other & mask()) == address; }
    bool holds(Network const& other) const { return other.prefix >= prefix && holds(other.address); }
};

std::optional<Network> parse_network(std::string_view text)
{
    try {
        auto cidr = api::parse_cidr(text);
        Network network { 0, cidr.prefix };
        network.address = cidr.addr.to_uint() & network.mask();
        return network;
    } catch (core::Error const&) {
        return std::nullopt;
    }
}

constexpr Network PRIVATE_RANGES[] = {
    { 0x0A000000, 8 },  // 10.0.0.0/8
    { 0xAC100000, 12 }, // 172.16.0.0/12
    { 0xC0A80000, 16 }, // 192.168.0.0/16
    { 0x64400000, 10 }, // 100.64.0.0/10
};

constexpr unsigned WIDEST_PREFIX = 8;
constexpr unsigned NARROWEST_PREFIX = 30;

bool is_private_overlay(Network const& network)
{
    if (network.prefix < WIDEST_PREFIX || network.prefix > NARROWEST_PREFIX)
        return false;
    for (auto const& range : PRIVATE_RANGES) {
        if (range.holds(network))
            return true;
    }
    return false;
}

[[noreturn]] void refuse(std::string field, std::string_view value, std::string_view rule)
{
    throw core::Error::format("the edge answered {} {}, which {}", field, core::escape_control(value), rule);
}

}

void check_registration_answer(api::RegisterResp const& answer)
{
    auto overlay = parse_network(answer.overlay_cidr);
    if (!overlay || !is_private_overlay(*overlay)) {
        refuse("overlay_cidr", answer.overlay_cidr,
            "is not a private IPv4 network (10/8, 172.16/12, 192.168/16 or 100.64/10) of prefix 8 to 30");
    }
    auto overlay_text = core::escape_control(answer.overlay_cidr);
    if (parse_network(answer.server.allowed_ips) != overlay)
        refuse("server.allowed_ips", answer.server.allowed_ips, "is not the overlay network " + overlay_text);
    if (answer.prefix != overlay->prefix)
        refuse("prefix", std::to_string(answer.prefix), "is not the prefix of the overlay network " + overlay_text);
    boost::system::error_code failure;
    auto tunnel_ip = boost::asio::ip::make_address_v4(answer.tunnel_ip, failure);
    if (failure || !overlay->holds(tunnel_ip.to_uint()))
        refuse("tunnel_ip", answer.tunnel_ip, "is not inside the overlay network " + overlay_text);
}

}
