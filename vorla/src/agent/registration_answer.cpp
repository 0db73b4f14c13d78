/*
 * Checks what the edge answered at registration before a tunnel is built from it.
 * check_registration_answer requires the overlay range to be a private overlay, the server's
 * allowed IPs and the prefix to match it, and the tunnel address to lie inside it.
 * check_overlay_clear_of_host compares the overlay with this host's IPv4 networks, leaving out the
 * tunnel's own interface and links that hold the agent's key, and refuses an overlay that shares
 * addresses with any of them. Networks are held as 32-bit addresses with host bits cleared, so
 * containment is one mask comparison.
 */
#include "vorla/agent/registration_answer.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-api/cidr.hpp>
#include <vorla-wg/driver/link.hpp>
#include <vorla-wg/key_holder.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace vorla::node {

namespace {

struct Network {
    std::uint32_t address = 0; // host bits cleared
    unsigned prefix = 0;

    bool operator==(Network const&) const = default;
    // Prefix 24 gives 0xFFFFFF00 and prefix 1 gives 0x80000000: the shift is done in 64 bits and
    // the cast drops the high half; prefix 0 masks nothing.
    std::uint32_t mask() const { return prefix == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - prefix)); }
    // Assumes address already has its host bits cleared, as every constructor here ensures.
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

std::optional<std::uint32_t> parse_address(std::string_view text)
{
    boost::system::error_code failure;
    auto const address = boost::asio::ip::make_address_v4(text, failure);
    if (failure)
        return std::nullopt;
    return address.to_uint();
}

Network network_of(wg::Cidr const& cidr)
{
    Network network { 0, cidr.prefix };
    // The four address bytes are taken most significant first.
    network.address = (std::uint32_t(cidr.address[0]) << 24 | std::uint32_t(cidr.address[1]) << 16
                          | std::uint32_t(cidr.address[2]) << 8 | std::uint32_t(cidr.address[3]))
        & network.mask();
    return network;
}

std::string text_of(Network const& network)
{
    return fmt::format("{}/{}", boost::asio::ip::address_v4(network.address).to_string(), network.prefix);
}

// Two networks overlap when the wider holds the narrower, which is then
// what they share.
std::optional<Network> shared_range(Network const& one, Network const& other)
{
    auto const& wider = one.prefix <= other.prefix ? one : other;
    auto const& narrower = one.prefix <= other.prefix ? other : one;
    if (!wider.holds(narrower.address))
        return std::nullopt;
    return narrower;
}

std::string host_network_text(wg::HostNetwork const& host, Network const& network)
{
    auto const link = core::escape_control(host.link);
    if (host.address)
        return fmt::format("{}, the network of {}'s address {}", text_of(network), link, wg::to_string(*host.address));
    return fmt::format("{}, a route through {}", text_of(network), link);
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
    // Cannot be empty, since the same text parsed as a range above.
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

namespace {

// The first of networks that the overlay lies over, and its words.
struct Overlap {
    std::string link;
    std::string words;
};

std::optional<Overlap> first_overlap(std::string_view overlay, std::string_view tunnel_ip,
    std::string const& interface, std::vector<wg::HostNetwork> const& networks)
{
    // An overlay that does not parse reports no overlap.
    auto const range = parse_network(overlay);
    if (!range)
        return std::nullopt;
    auto const tunnel = parse_address(tunnel_ip);
    for (auto const& host : networks) {
        // The interface the tunnel will use and every non-IPv4 network are passed over.
        if (host.link == interface || host.network.family != AF_INET)
            continue;
        auto const network = network_of(host.network);
        auto const shared = shared_range(*range, network);
        if (!shared)
            continue;
        auto words = fmt::format("{} (they share {}", host_network_text(host, network), text_of(*shared));
        // The tunnel address is mentioned only when it parses and lies in the shared range.
        if (tunnel && shared->holds(*tunnel))
            words += fmt::format(", the tunnel address {} among them", boost::asio::ip::address_v4(*tunnel).to_string());
        // Only the first overlapping network, in the order given, is reported.
        return Overlap { host.link, words + ")" };
    }
    return std::nullopt;
}

// A WireGuard link, in the kernel or on wireguard-go's tun, or one already gone.
bool is_tunnel_link(std::string const& link)
{
    try {
        auto const kind = wg::link_kind(link);
        return kind == "wireguard" || kind == "tun";
    } catch (core::Error const&) {
        // A link whose kind cannot be read, as when it is already gone, counts as a tunnel, so it
        // is looked at again.
        return true;
    }
}

// How often a tunnel link that lies over the overlay is looked at before it
// counts, a second apart.
constexpr int tunnel_looks = 4;

}

std::optional<std::string> overlay_over_host_network(std::string_view overlay, std::string_view tunnel_ip,
    std::string const& interface, std::vector<wg::HostNetwork> const& networks)
{
    auto overlap = first_overlap(overlay, tunnel_ip, interface, networks);
    if (!overlap)
        return std::nullopt;
    // Callers get only the description; the link name is used just for the repeated looks.
    return std::move(overlap->words);
}

std::vector<wg::HostNetwork> networks_not_of_key(std::string const& private_key)
{
    auto networks = wg::host_ipv4_networks();
    std::vector<std::string> own;
    try {
        own = wg::interfaces_holding(private_key);
    } catch (core::Error const&) {
        // No key to tell them by: every link counts.
    }
    // Links holding the key are this agent's own tunnels, which may lie on the overlay without
    // conflict.
    std::erase_if(networks, [&](wg::HostNetwork const& network) {
        return std::find(own.begin(), own.end(), network.link) != own.end();
    });
    return networks;
}

void check_overlay_clear_of_host(
    api::RegisterResp const& answer, std::string const& interface, std::string const& private_key)
{
    std::optional<Overlap> over;
    // The tunnel of another agent of this key that is giving it up and going
    // (two agents of one state) can no longer tell its key while it goes: a
    // tunnel link is looked at again before it counts.
    for (int look = 1;; ++look) {
        // Host networks and key holders are read again on every look, so a tunnel that has gone in
        // the meantime no longer counts.
        over = first_overlap(answer.overlay_cidr, answer.tunnel_ip, interface, networks_not_of_key(private_key));
        if (!over)
            return;
        // A network that is not on a tunnel link is refused on the first look; a tunnel link only
        // after four looks, about three seconds of waiting.
        if (look == tunnel_looks || !is_tunnel_link(over->link))
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    refuse("overlay_cidr", answer.overlay_cidr,
        fmt::format("lies over this host's own network {}: a tunnel there would take this host's traffic to that "
                    "network to the edge. Give the edge an overlay range that none of this host's networks use "
                    "(`cidr` under `[overlay]` in its vorlad.toml)",
            over->words));
}

}
