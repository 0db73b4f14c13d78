#include "vorla/agent/registration_answer.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-api/cidr.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <optional>

namespace vorla::node {

namespace {

struct Network {
    std::uint32_t address = 0; // host bits cleared
    unsigned prefix = 0;

    bool operator==(Network const&) const = default;
    std::uint32_t mask() const { return prefix == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - prefix)); }
    bool holds(std::uint32_t other) const { return (other & mask()) == address; }
};

std::optional<api::Ipv4Cidr> parse_range(std::string_view text)
{
    try {
        return api::parse_cidr(text);
    } catch (core::Error const&) {
        return std::nullopt;
    }
}

std::optional<Network> parse_network(std::string_view text)
{
    auto cidr = parse_range(text);
    if (!cidr)
        return std::nullopt;
    Network network { 0, cidr->prefix };
    network.address = cidr->addr.to_uint() & network.mask();
    return network;
}

[[noreturn]] void refuse(std::string field, std::string_view value, std::string_view rule)
{
    throw core::Error::format("the edge answered {} {}, which {}", field, core::escape_control(value), rule);
}

}

void check_registration_answer(api::RegisterResp const& answer)
{
    auto range = parse_range(answer.overlay_cidr);
    if (!range || !api::is_private_overlay(*range))
        refuse("overlay_cidr", answer.overlay_cidr, fmt::format("is not {}", api::private_overlay_rule));
    auto overlay = parse_network(answer.overlay_cidr);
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
