/*
 * Turns a listen string of the form host:port into the TCP endpoints to bind. A literal address,
 * with IPv6 in brackets, is parsed directly and gives one endpoint. Anything else is treated as a
 * host name and resolved in a job handed to spawn_blocking, which can yield several endpoints.
 */
#include "vorla-core/http/server.hpp"

#include "io_error.hpp"

#include <boost/asio/io_context.hpp>

#include <charconv>

namespace vorla::core {

namespace {

using boost::asio::ip::tcp;

std::optional<tcp::endpoint> parse_socket_address(std::string_view text)
{
    // rfind, not find: an IPv6 address has colons of its own, so only the last colon separates the
    // port, e.g. "[::1]:8443" splits into "[::1]" and "8443".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto host = text.substr(0, colon);
    auto port_text = text.substr(colon + 1);
    bool const bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    unsigned short port = 0;
    auto [end, failure] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Rejects an empty port, trailing characters such as "80x", and values above 65535, which
    // from_chars reports as out of range for unsigned short.
    if (failure != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
        return std::nullopt;
    boost::system::error_code code;
    auto address = boost::asio::ip::make_address(std::string(host), code);
    if (code || address.is_v6() != bracketed)
        return std::nullopt;
    return tcp::endpoint(address, port);
}

}

Task<std::vector<tcp::endpoint>> resolve_listen_address(std::string listen)
{
    if (auto address = parse_socket_address(listen))
        co_return std::vector<tcp::endpoint> { *address };
    auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        throw Error("invalid socket address");
    auto host = listen.substr(0, colon);
    auto port_text = listen.substr(colon + 1);
    unsigned short port = 0;
    auto [end, failure] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (failure != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
        throw Error("invalid port value");

    // A named job: g++ 12 destroys a capturing lambda written inside the co_await twice.
    auto resolve = [host, port] {
        boost::asio::io_context context;
        tcp::resolver resolver(context);
        boost::system::error_code code;
        // numeric_service: the port goes in as its decimal text and is never looked up as a
        // service name.
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, code);
        if (code)
            throw io_error(code).context(fmt::format("resolve {}", host));
        std::vector<tcp::endpoint> endpoints;
        for (auto const& entry : results)
            endpoints.push_back(entry.endpoint());
        return endpoints;
    };
    co_return co_await spawn_blocking(std::move(resolve));
}

}
