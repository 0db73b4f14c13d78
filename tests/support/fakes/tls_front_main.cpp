// vorla-tls-front: a small HTTPS reverse proxy standing in for the edge's
// Traefik in end-to-end tests.
//
//   vorla-tls-front ADDRESS:PORT CERT_PEM KEY_PEM [HOST=UPSTREAM_URL]...
//
// Prints "listening on ADDRESS:PORT" and serves until killed. A request
// whose Host names a route is sent on to UPSTREAM_URL followed by the
// request's path and query, and answered with the upstream's status and
// body; an unknown host gets 404, an upstream that cannot be reached 502.

#include <vorla-core/http/client.hpp>
#include <vorla-core/http/server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vorla;

namespace {

boost::asio::ip::tcp::endpoint parse_endpoint(std::string const& text)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("expected ADDRESS:PORT, got " + text);
    auto port = std::stoul(text.substr(colon + 1));
    if (port > 65535)
        throw std::invalid_argument("port out of range: " + text);
    return { boost::asio::ip::make_address(text.substr(0, colon)), static_cast<unsigned short>(port) };
}

using Routes = std::map<std::string, std::string>;

core::Task<core::Response> forward(std::shared_ptr<Routes const> routes, std::shared_ptr<core::HttpClient> client,
    core::Request request)
{
    std::string host(request.headers.get("host").value_or(""));
    host = host.substr(0, host.find(':'));
    auto const route = routes->find(host);
    if (route == routes->end())
        co_return core::Response::text(404, "404 page not found");

    core::HttpRequest upstream;
    upstream.method = request.method;
    upstream.url = route->second + request.target;
    try {
        auto const answer = co_await client->request(std::move(upstream));
        co_return core::Response::text(answer.status, answer.body);
    } catch (std::exception const&) {
        co_return core::Response::text(502, "Bad Gateway");
    }
}

}

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: vorla-tls-front ADDRESS:PORT CERT_PEM KEY_PEM [HOST=UPSTREAM_URL]...\n");
        return 2;
    }
    try {
        auto routes = std::make_shared<Routes>();
        for (int i = 4; i < argc; ++i) {
            std::string const route = argv[i];
            auto const equals = route.find('=');
            if (equals == std::string::npos)
                throw std::invalid_argument("expected HOST=UPSTREAM_URL, got " + route);
            (*routes)[route.substr(0, equals)] = route.substr(equals + 1);
        }
        auto client = std::make_shared<core::HttpClient>(core::HttpClientOptions { .timeout = std::chrono::seconds(5) });

        core::Router router;
        // The router has no catch-all, so the paths of up to two segments the tests use.
        for (auto const* pattern : { "/", "/:a", "/:a/", "/:a/:b", "/:a/:b/" }) {
            router.add("GET", pattern,
                [routes, client](core::Request request) { return forward(routes, client, std::move(request)); });
        }

        boost::asio::io_context context;
        core::TlsFiles tls { argv[2], argv[3] };
        auto server = core::HttpServer::bind(context.get_executor(), { parse_endpoint(argv[1]) }, std::move(router), tls);
        auto done = server.start();
        auto bound = server.local_endpoint();
        std::printf("listening on %s\n", fmt::format("{}:{}", bound.address().to_string(), bound.port()).c_str());
        std::fflush(stdout);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&context] { context.run(); });
        for (;;)
            pause();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "vorla-tls-front: %s\n", error.what());
        return 1;
    }
}
