// Text forms of interface addresses, allowed IPs and peer endpoints.
#include "vorla-wg/driver/device.hpp"

#include <vorla-core/error.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace vorla::wg {

namespace {

// Accepts only a whole decimal number from 0 to max: empty text, a sign, trailing characters or a
// value above max give nothing, so with max 32 "24" gives 24 while "33" and "24x" give nothing.
std::optional<unsigned> parse_number(std::string_view text, unsigned max)
{
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

}

Cidr parse_cidr(std::string_view text)
{
    auto slash = text.find('/');
    // Without a slash, substr takes the whole text; the copy gives inet_pton the terminated string
    // it needs.
    std::string address(text.substr(0, slash));
    Cidr cidr;
    // IPv4 is tried first and fills only the first 4 bytes; the 16-byte array also holds an IPv6
    // address.
    if (inet_pton(AF_INET, address.c_str(), cidr.address.data()) == 1)
        cidr.family = AF_INET;
    else if (inet_pton(AF_INET6, address.c_str(), cidr.address.data()) == 1)
        cidr.family = AF_INET6;
    else
        throw core::Error::format("invalid IP address \"{}\"", address);

    unsigned max = cidr.family == AF_INET ? 32 : 128;
    // A bare address is a single host, with prefix 32 or 128.
    if (slash == std::string_view::npos) {
        cidr.prefix = static_cast<std::uint8_t>(max);
        return cidr;
    }
    auto prefix_text = text.substr(slash + 1);
    auto prefix = parse_number(prefix_text, max);
    if (!prefix)
        throw core::Error::format("invalid prefix length \"{}\" (0 to {} for {})", std::string(prefix_text), max,
            cidr.family == AF_INET ? "IPv4" : "IPv6");
    cidr.prefix = static_cast<std::uint8_t>(*prefix);
    return cidr;
}

std::string to_string(Cidr const& cidr)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(cidr.family, cidr.address.data(), text, sizeof text);
    return fmt::format("{}/{}", text, cidr.prefix);
}

Endpoint::Endpoint()
{
    // in6 is the largest member, so this zeroes the whole union; the family stays 0, for which
    // size() reports sockaddr_in.
    std::memset(&in6, 0, sizeof in6);
}

socklen_t Endpoint::size() const
{
    return addr.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

HostPort split_endpoint(std::string_view text)
{
    std::string host;
    std::string_view port;
    // "[fd00::1]:51820" gives host "fd00::1" and port "51820"; a closing bracket that ends the
    // text or is not followed by ":" fails.
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
            throw core::Error("expected [address]:port");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so "example.org:51820" gives port 51820 and a host name keeps any
        // earlier colons.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            throw core::Error("missing port");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty())
        throw core::Error("missing host");
    auto number = parse_number(port, 65535);
    if (!number)
        throw core::Error::format("invalid port \"{}\"", std::string(port));
    return HostPort { std::move(host), static_cast<std::uint16_t>(*number) };
}

Endpoint resolve_endpoint(std::string_view text)
{
    auto [host, port] = split_endpoint(text);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The port is already a number, so the resolver does no service lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port_text = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0)
        throw core::Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    Endpoint endpoint;
    // The first IPv4 or IPv6 answer in the resolver's order is kept; every other family is
    // skipped.
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            std::memcpy(&endpoint.addr, entry->ai_addr, entry->ai_addrlen);
            freeaddrinfo(found);
            return endpoint;
        }
    }
    freeaddrinfo(found);
    throw core::Error("no address found");
}

std::string to_string(Endpoint const& endpoint)
{
    char text[INET6_ADDRSTRLEN];
    if (endpoint.addr.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &endpoint.in6.sin6_addr, text, sizeof text);
        return fmt::format("[{}]:{}", text, ntohs(endpoint.in6.sin6_port));
    }
    inet_ntop(AF_INET, &endpoint.in4.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(endpoint.in4.sin_port));
}

}
