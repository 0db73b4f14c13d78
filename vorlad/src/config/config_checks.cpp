/*
 * Rejects a loaded configuration that the edge could not run with, throwing EdgeError config that
 * names the key. check_config tests the heartbeat timeout, then the overlay range, hub address and
 * public endpoint, then the Traefik names for line breaks and the file names for NUL characters.
 * It stops at the first failure.
 */
#include "config_checks.hpp"

#include <vorla-api/cidr.hpp>
#include <vorla-api/edge_error.hpp>

#include <vorla-wg/driver/device.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace vorla::edge {

namespace {

std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string const& text)
{
    boost::system::error_code failure;
    auto address = boost::asio::ip::make_address_v4(text, failure);
    if (failure)
        return std::nullopt;
    return address;
}

std::uint32_t mask_of(std::uint8_t prefix)
{
    // A /24 gives 0xFFFFFF00; /0 is handled apart because shifting a 32-bit value by 32 is
    // undefined.
    return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
}

// An unparsable range is left to the hub interface set-up, which reports it
// as "invalid CIDR: {}".
void check_overlay(OverlayConfig const& overlay)
{
    // A range that parse_cidr cannot read skips every range and hub check below; only the endpoint
    // is still tested.
    std::optional<api::Ipv4Cidr> range;
    try {
        range = api::parse_cidr(overlay.cidr);
    } catch (api::EdgeError const&) {
    }
    if (range) {
        if (range->prefix >= 31)
            throw api::EdgeError::config(fmt::format(
                "overlay.cidr {} has no address for a node beside the hub; use a prefix of /30 or shorter", overlay.cidr));
        // Nodes refuse any other overlay, so every registration would fail.
        if (!api::is_private_overlay(*range))
            throw api::EdgeError::config(fmt::format(
                "overlay.cidr {} is not {}, which nodes require; use a range such as 10.100.0.0/24", overlay.cidr,
                api::private_overlay_rule));
        auto hub = parse_ipv4(overlay.hub_ip);
        auto mask = mask_of(range->prefix);
        if (!hub || (hub->to_uint() & mask) != (range->addr.to_uint() & mask))
            throw api::EdgeError::config(fmt::format(
                "overlay.hub_ip {} is not an address inside overlay.cidr {}", overlay.hub_ip, overlay.cidr));
    }
    try {
        // A failure of split_endpoint and a zero port end in the same config error, with the
        // reason in brackets.
        if (wg::split_endpoint(overlay.public_endpoint).port == 0)
            throw core::Error("port 0");
    } catch (core::Error const& error) {
        throw api::EdgeError::config(fmt::format(
            "overlay.public_endpoint \"{}\" is not host:port ({})", overlay.public_endpoint, error.message()));
    }
}

void check_one_line(std::string_view key, std::string const& value)
{
    // Either a carriage return or a line feed counts.
    if (value.find_first_of("\r\n") != std::string::npos)
        throw api::EdgeError::config(fmt::format("{} holds a line break", key));
}

// A path reaches open() and SQLite as a C string, which a NUL would end:
// the edge would write another file than the one configured.
void check_file_name(std::string_view key, std::string const& value)
{
    if (value.find('\0') != std::string::npos)
        throw api::EdgeError::config(fmt::format("{} holds a NUL character, which a file name cannot carry", key));
}

}

void check_config(VorladConfig const& config)
{
    if (config.heartbeat_timeout_secs == 0)
        throw api::EdgeError::config("heartbeat_timeout_secs must be at least 1: with 0 every node is dead at the next sweep");
    check_overlay(config.overlay);
    check_one_line("ingress.entrypoint", config.ingress.entrypoint);
    check_one_line("ingress.cert_resolver", config.ingress.cert_resolver);
    check_file_name("database", config.database);
    check_file_name("ingress.dynamic_dir", config.ingress.dynamic_dir);
    check_file_name("ingress.output_file", config.ingress.output_file);
}

}
