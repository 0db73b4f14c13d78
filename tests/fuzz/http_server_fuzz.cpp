// Raw bytes sent to a live HttpServer on loopback: request heads, bodies and
// their framing, the router and the JSON body refusals. The routes read the
// edge's real request records.

#include "fuzz_support.hpp"

#include <vorla-core/http/server.hpp>
#include <vorla-api/api_records.hpp>

#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace asio = boost::asio;
using namespace vorla::core;

namespace {

Handler answer(std::string text)
{
    return [text](Request request) -> Task<Response> {
        co_return Response::text(200, text + " " + request.query);
    };
}

Router fuzz_router()
{
    Router router;
    router.add("GET", "/healthz", answer("ok"));
    router.add("GET", "/v1/nodes", answer("nodes"));
    router.add("DELETE", "/v1/nodes/:id/services/:name", [](Request request) -> Task<Response> {
        co_return Response::text(200, request.path_param("id") + "|" + request.path_param("name"));
    });
    router.add("GET", "/fails", [](Request) -> Task<Response> { throw Error("store is gone"); });
    router.add_json("POST", "/v1/register", vorla::api::read_register_req, answer("registered"));
    router.add_json("POST", "/v1/check", vorla::api::read_check_req, answer("checked"));
    router.add_json("POST", "/v1/nodes/:id/services", vorla::api::read_expose_req, answer("exposed"));
    return router;
}

// The server lives as long as the process, on its own threads.
struct Live {
    asio::io_context context;
    HttpServer server;
    std::vector<std::thread> threads;

    Live()
        : server(HttpServer::bind(context.get_executor(),
            { asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0) }, fuzz_router()))
    {
        server.start();
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { context.run(); });
    }
};

Live& live()
{
    static Live* instance = new Live;
    return *instance;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    live();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(live().server.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The server may answer and close before it has read everything.
        std::size_t sent = 0;
        while (sent < size) {
            auto count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += static_cast<std::size_t>(count);
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    ::close(fd);
    return 0;
}
