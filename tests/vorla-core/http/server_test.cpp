#include "vorla-core/http/server.hpp"

#include "vorla-core/http/client.hpp"
#include "vorla-core/json_error.hpp"

#include "test_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vorla::core;
using vorla::test::Loop;

namespace {

HttpServer serve(Loop& loop, Router router, ServerLimits limits = {})
{
    auto server = HttpServer::bind(loop.context().get_executor(), { tcp::endpoint(asio::ip::address_v4::loopback(), 0) },
        std::move(router), std::nullopt, limits);
    server.start();
    return server;
}

std::string base_url(HttpServer const& server)
{
    return "http://127.0.0.1:" + std::to_string(server.local_endpoint().port());
}

Handler reply(std::string text)
{
    return [text](Request) -> Task<Response> { co_return Response::text(200, text); };
}

// Stands in for a record reader: "syntax" and "data" are refused as the real one refuses.
std::string read_test_record(std::string_view body)
{
    if (body == "syntax")
        throw JsonError(JsonError::Kind::Syntax, "expected value at line 1 column 1");
    if (body == "data")
        throw JsonError(JsonError::Kind::Data, "missing field `name` at line 1 column 2");
    return std::string(body.substr(0, 16));
}

Router test_router()
{
    Router router;
    router.add("GET", "/healthz", reply("ok"));
    router.add("GET", "/v1/nodes", reply("nodes"));
    router.add("GET", "/v1/nodes/:id", [](Request request) -> Task<Response> {
        co_return Response::text(200, "node " + request.path_param("id"));
    });
    router.add("GET", "/v1/nodes/special", reply("never: the route above was added first"));
    router.add("DELETE", "/v1/nodes/:id/services/:name", [](Request request) -> Task<Response> {
        co_return Response::text(200, request.path_param("id") + "|" + request.path_param("name"));
    });
    router.add("GET", "/fails", [](Request) -> Task<Response> { throw Error("store is gone"); });
    router.add_json("POST", "/v1/register", read_test_record, [](Request request) -> Task<Response> {
        co_return Response::text(200, "read " + request.json<std::string>());
    });
    // Its bodies are counted against the node of the path, whatever their address.
    router.add_json(
        "POST", "/v1/nodes/:id/services", read_test_record,
        [](Request request) -> Task<Response> { co_return Response::text(200, "read " + request.json<std::string>()); },
        {}, [](Request const& request) { return "node " + request.path_param("id"); });
    return router;
}

Task<std::string> exchange_raw(tcp::endpoint endpoint, std::string bytes, bool close_sending)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    if (close_sending)
        socket.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    // The answer ends when the server closes; how it closes does not matter.
    co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    co_return answer;
}

// A client connection driven step by step from the test's thread. Every read
// gives up after 20 s, so that a fault shows as a failure rather than a hang.
class RawConnection {
public:
    // source: the local address to connect from (any of 127.0.0.0/8 reaches
    // a loopback server), the system's choice when empty.
    explicit RawConnection(tcp::endpoint endpoint, std::string const& source = "")
        : m_socket(m_context)
    {
        if (!source.empty()) {
            m_socket.open(tcp::v4());
            m_socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        }
        m_socket.connect(endpoint);
        timeval limit { 20, 0 };
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    void send(std::string_view bytes) { asio::write(m_socket, asio::buffer(bytes)); }
    // For a peer that goes on sending after the server may have closed.
    bool try_send(std::string_view bytes)
    {
        boost::system::error_code code;
        asio::write(m_socket, asio::buffer(bytes), code);
        return !code;
    }

    // One whole reply, head and body (by its content length); what came
    // before the server closed or the read gave up otherwise.
    std::string reply()
    {
        while (true) {
            auto head_end = m_pending.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto length_at = m_pending.find("content-length: ");
                if (length_at == std::string::npos || length_at > head_end)
                    length_at = m_pending.find("Content-Length: ");
                std::size_t length = length_at < head_end ? std::stoul(m_pending.substr(length_at + 16)) : 0;
                if (m_pending.size() >= head_end + 4 + length) {
                    auto whole = m_pending.substr(0, head_end + 4 + length);
                    m_pending.erase(0, whole.size());
                    return whole;
                }
            }
            if (receive() <= 0)
                return std::exchange(m_pending, {});
        }
    }

    // Whether the server closed the connection, as opposed to the read giving up.
    bool closed_by_server() { return receive() == 0; }
    // Whether bytes of a reply came; they are kept for reply().
    bool replying() { return receive() > 0; }

private:
    long receive()
    {
        char chunk[4096];
        auto got = ::recv(m_socket.native_handle(), chunk, sizeof chunk, 0);
        if (got > 0)
            m_pending.append(chunk, static_cast<std::size_t>(got));
        return got;
    }

    asio::io_context m_context;
    tcp::socket m_socket;
    std::string m_pending;
};

std::string const healthz_request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// The head of a registration whose body is length bytes.
std::string post(std::size_t length)
{
    return fmt::format("POST /v1/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n\r\n",
        length);
}

struct RouteCase {
    std::string method;
    std::string path;
    unsigned status;
    std::string body;
};

TEST(HttpServer, RoutesByMethodAndPattern)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    HttpClient client;
    std::vector<RouteCase> const cases {
        { "GET", "/healthz", 200, "ok" },
        { "GET", "/v1/nodes", 200, "nodes" },
        { "GET", "/v1/nodes/", 404, "" },
        { "PUT", "/v1/nodes", 405, "" },
        { "GET", "/nowhere", 404, "" },
        { "GET", "/v1/nodes/special", 200, "node special" },
        { "DELETE", "/v1/nodes/a%20b/services/web%2Fsite", 200, "a b|web/site" },
        { "DELETE", "/v1/nodes//services/web", 404, "" },
        { "POST", "/v1/nodes/abc", 405, "" },
        { "GET", "/fails", 500, "" },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.method + " " + item.path);
        auto response = loop.run(client.request({ .method = item.method, .url = base_url(server) + item.path }));
        EXPECT_EQ(response.status, item.status);
        EXPECT_EQ(response.body, item.body);
    }
    server.stop();
}

struct BodyCase {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text; // the whole reply, or its opening words when it ends in "…"
};

TEST(HttpServer, RefusesBadJsonBodiesBeforeTheHandler)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    HttpClient client;
    std::vector<BodyCase> const cases {
        { "no content type", std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`" },
        { "text content type", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`" },
        { "json with parameters", "application/json; charset=utf-8", "{}", 200, "read {}" },
        { "json suffix", "application/problem+json", "{}", 200, "read {}" },
        { "syntax", "application/json", "syntax", 400, "Failed to parse the request body as JSON: expected value at line 1 column 1" },
        { "data", "application/json", "data", 422,
            "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2" },
        { "body at the limit", "application/json", std::string(2 * 1024 * 1024, ' '), 200, "read " + std::string(16, ' ') },
        { "body past the limit", "application/json", std::string(2 * 1024 * 1024 + 1, ' '), 413,
            "Failed to buffer the request body: …" },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        HttpRequest request { .method = "POST", .url = base_url(server) + "/v1/register", .body = item.body };
        if (item.content_type)
            request.headers.add("content-type", *item.content_type);
        auto response = loop.run(client.request(request));
        EXPECT_EQ(response.status, item.status);
        if (item.text.ends_with("…"))
            EXPECT_TRUE(response.body.starts_with(item.text.substr(0, item.text.size() - 3))) << response.body;
        else
            EXPECT_EQ(response.body, item.text);
    }
    server.stop();
}

TEST(HttpServer, AnswersABodyCutShortWith400)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    auto answer = loop.run(exchange_raw(server.local_endpoint(),
        "POST /v1/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\"",
        true));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << answer;
    server.stop();
}

// A Transfer-Encoding whose body's end the server cannot find, or whose body
// it cannot decode, is answered once and the connection closed: a request
// hidden in the body is never read as a second one.
TEST(HttpServer, RefusesTransferCodingsItCannotFrameAndCloses)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    std::string const smuggled = "GET /v1/nodes HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string const chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
    struct Case {
        std::string head;
        std::string body;
        std::string status;
    };
    Case const cases[] = {
        { "Transfer-Encoding: gzip\r\n", smuggled, "400 Bad Request" },
        { "Transfer-Encoding: chunked, gzip\r\n", chunk + smuggled, "400 Bad Request" },
        { fmt::format("Transfer-Encoding: gzip\r\nContent-Length: {}\r\n", smuggled.size()), smuggled,
            "400 Bad Request" },
        { "Transfer-Encoding: \r\n", smuggled, "400 Bad Request" },
        { "Transfer-Encoding: chunked, chunked\r\n", chunk + smuggled, "400 Bad Request" },
        { "Transfer-Encoding: gzip, chunked\r\n", chunk + smuggled, "501 Not Implemented" },
        { "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunk + smuggled, "501 Not Implemented" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.head);
        auto answer = loop.run(exchange_raw(
            server.local_endpoint(), "POST /healthz HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body, false));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;
    }
    // HTTP/1.0 knows no transfer codings: its framing cannot be trusted.
    auto answer = loop.run(exchange_raw(
        server.local_endpoint(), "POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + smuggled, false));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;
    server.stop();
}

// RFC 9112: an HTTP/1.1 request names its host in exactly one Host field;
// no request may carry two.
TEST(HttpServer, AnswersARequestWithoutOneHostWith400)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    struct Case {
        std::string name;
        std::string head;
        std::string status;
    };
    Case const cases[] = {
        { "HTTP/1.1, one Host", "GET /healthz HTTP/1.1\r\nHost: x\r\n", "200 OK" },
        { "HTTP/1.1, an empty Host", "GET /healthz HTTP/1.1\r\nHost:\r\n", "200 OK" },
        { "HTTP/1.1, Host in lower case", "GET /healthz HTTP/1.1\r\nhost: x\r\n", "200 OK" },
        { "HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n", "200 OK" },
        { "HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n", "400 Bad Request" },
        { "HTTP/1.1, two Host fields", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n", "400 Bad Request" },
        { "HTTP/1.1, the same Host twice", "GET /healthz HTTP/1.1\r\nHost: x\r\nhost: x\r\n", "400 Bad Request" },
        { "HTTP/1.0, two Host fields", "GET /healthz HTTP/1.0\r\nHost: x\r\nHost: y\r\n", "400 Bad Request" },
        { "a body behind two Host fields",
            "POST /v1/register HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}",
            "400 Bad Request" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = c.head.ends_with("{}") ? c.head : c.head + "\r\n";
        // Sending ends with the request, so that the server closes once it has answered.
        auto answer = loop.run(exchange_raw(server.local_endpoint(), request, true));
        EXPECT_TRUE(answer.starts_with("HTTP/1.") && answer.substr(9).starts_with(c.status + "\r\n")) << answer;
        if (c.status != "200 OK") {
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        }
    }
    server.stop();
}

// RFC 9112, section 3.2: a Host field whose value is not one host (with an
// optional port) is answered 400; every form of a host stays accepted.
TEST(HttpServer, AnswersAnInvalidHostValueWith400)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    struct Case {
        std::string host;
        std::string status;
    };
    Case const cases[] = {
        { "edge.example.com", "200 OK" },
        { "edge.example.com:8443", "200 OK" },
        { "EDGE.Example.COM.", "200 OK" },
        { "under_score-and~tilde", "200 OK" },
        { "%65dge", "200 OK" },
        { "203.0.113.10", "200 OK" },
        { "203.0.113.10:80", "200 OK" },
        { "[::1]", "200 OK" },
        { "[2001:db8::1]:8443", "200 OK" },
        { "[::ffff:192.0.2.1]", "200 OK" },
        { "[v1.fe:80]", "200 OK" },
        { "edge:", "200 OK" },
        { "a, b", "400 Bad Request" },
        { "a,b", "400 Bad Request" },
        { "edge.example.com, other.example.com:8443", "400 Bad Request" },
        { "a b", "400 Bad Request" },
        { "user@edge", "400 Bad Request" },
        { "edge/path", "400 Bad Request" },
        { "edge:80a", "400 Bad Request" },
        { "edge:80:81", "400 Bad Request" },
        { "%zzedge", "400 Bad Request" },
        { "[::1", "400 Bad Request" },
        { "[::1]x", "400 Bad Request" },
        { "[::1]:80:81", "400 Bad Request" },
        { "[edge]", "400 Bad Request" },
        { "[fe80::1%25eth0]", "400 Bad Request" },
        { "[v1]", "400 Bad Request" },
        { "::1", "400 Bad Request" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        auto answer = loop.run(exchange_raw(
            server.local_endpoint(), "GET /healthz HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", true));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << answer;
        if (c.status != "200 OK") {
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        }
    }
    server.stop();
}

// A request refused by its head is answered before its body comes: nothing
// of the body is reserved or read, so that a client without a token holds
// nothing while it sends, or never sends, the body it declared. The
// connection closes, its body being unread. A request the head admits is
// read and answered as before, on a connection that stays open.
TEST(HttpServer, AnswersARequestItsHeadRefusesWithoutReadingTheBody)
{
    Loop loop { 4 };
    auto read_bodies = std::make_shared<std::atomic<int>>(0);
    Router router = test_router();
    auto record = [read_bodies](std::string_view body) {
        ++*read_bodies;
        return std::string(body.substr(0, 16));
    };
    HeadCheck needs_token = [](Request const& request) -> Task<std::optional<Response>> {
        if (request.headers.get("authorization") != "Bearer right")
            co_return Response::text(401, "unauthorized " + request.path_param("id"));
        co_return std::nullopt;
    };
    router.add_json(
        "POST", "/v1/guarded/:id", record, [](Request request) -> Task<Response> {
            co_return Response::text(200, "read " + request.json<std::string>());
        },
        needs_token);
    router.add("GET", "/v1/bodiless", reply("no body"), TakesBody::No);
    // A budget that one held body would take whole.
    auto server = serve(loop, std::move(router), ServerLimits { .body_budget = 64 * 1024 });

    struct Case {
        std::string name;
        std::string head;
        std::string reply; // the status line, and the body after a space
    };
    Case const cases[] = {
        { "no token", "POST /v1/guarded/a HTTP/1.1\r\nContent-Type: application/json\r\n",
            "HTTP/1.1 401 Unauthorized unauthorized a" },
        { "a wrong token", "POST /v1/guarded/b HTTP/1.1\r\nContent-Type: application/json\r\nAuthorization: Bearer wrong\r\n",
            "HTTP/1.1 401 Unauthorized unauthorized b" },
        { "the right token, not JSON", "POST /v1/guarded/c HTTP/1.1\r\nAuthorization: Bearer right\r\n",
            "HTTP/1.1 415 Unsupported Media Type Expected request with `Content-Type: application/json`" },
        { "no such path", "POST /nowhere HTTP/1.1\r\n", "HTTP/1.1 404 Not Found " },
        { "no such method", "PUT /v1/guarded/d HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed " },
        { "a route that takes no body", "GET /v1/bodiless HTTP/1.1\r\n", "HTTP/1.1 200 OK no body" },
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (auto const& c : cases) {
        held.push_back(std::make_unique<RawConnection>(server.local_endpoint()));
        held.back()->send(c.head + "Host: x\r\nContent-Length: 1048576\r\n\r\n");
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto reply = held[i]->reply();
        auto body_at = reply.find("\r\n\r\n");
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")) + " " + reply.substr(std::min(reply.size(), body_at + 4)),
            cases[i].reply)
            << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        EXPECT_TRUE(held[i]->closed_by_server());
    }

    // With all of them still open on the client's side, an admitted body is
    // read at once, and its connection carries another request.
    RawConnection admitted(server.local_endpoint());
    admitted.send("POST /v1/guarded/e HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Authorization: Bearer right\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_THAT(admitted.reply(), testing::EndsWith("\r\n\r\nread {}"));
    admitted.send(healthz_request);
    EXPECT_THAT(admitted.reply(), testing::EndsWith("\r\n\r\nok"));
    EXPECT_EQ(read_bodies->load(), 1);
    server.stop();
}

TEST(HttpServer, ReadsAChunkedBodyAndKeepsTheConnection)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    RawConnection connection(server.local_endpoint());
    connection.send("POST /v1/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    auto first = connection.reply();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_TRUE(first.ends_with("read abc")) << first;
    connection.send(healthz_request);
    auto second = connection.reply();
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
    server.stop();
}

TEST(HttpServer, ClosesAConnectionThatStallsHalfWayThroughARequest)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    // Nothing is answered; the server gives up on the request and closes.
    auto answer = loop.run(exchange_raw(server.local_endpoint(), "GET /healthz HTTP/1.1\r\nHost: x\r\n", false));
    EXPECT_EQ(answer, "");
    server.stop();
}

TEST(HttpServer, ClosesAConnectionThatNeverSendsAByteBeforeTheIdleTimeout)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router());
    // Idle connections wait 60 s, a silent new one far less; the read gives up at 20 s.
    RawConnection silent(server.local_endpoint());
    EXPECT_TRUE(silent.closed_by_server());
    server.stop();
}

// Answers once `expected` requests have arrived. The counter is a parameter,
// kept in the coroutine's own frame rather than in a handler's captures.
Task<Response> gather(std::shared_ptr<std::atomic<int>> arrived, int expected)
{
    ++*arrived;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (arrived->load() < expected) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Response::text(200, "gathered");
}

TEST(HttpServer, ServesManyKeptAliveConnectionsAtOnce)
{
    constexpr int connections = 200;
    Loop loop { 4 };
    // Shared with the handlers, which may still run after a failed assertion returns.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    Router router;
    // Each first request waits until every connection has one in flight, so
    // they are all open and served side by side.
    router.add("GET", "/gather", [arrived](Request) { return gather(arrived, connections); });
    router.add("GET", "/again", reply("again"));
    auto server = serve(loop, std::move(router));
    auto url = base_url(server);

    auto one_connection = [url]() -> Task<std::string> {
        HttpClient client;
        HttpRequest gather { .url = url + "/gather" };
        HttpRequest again { .url = url + "/again" };
        auto first = co_await client.request(std::move(gather));
        auto second = co_await client.request(std::move(again));
        co_return first.body + " " + second.body;
    };
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < connections; ++i)
        results.push_back(asio::co_spawn(loop.context(), one_connection(), asio::use_future));
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(result.get(), "gathered again");
    }
    server.stop();
}

TEST(HttpServer, ClosesTheLongestIdleConnectionToAdmitANewOneAtTheCap)
{
    Loop loop { 4 };
    std::atomic<bool> holding = false;
    std::atomic<bool> release = false;
    auto router = test_router();
    router.add("GET", "/hold", [&](Request) -> Task<Response> {
        holding = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!release) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return Response::text(200, "held");
    });
    auto shed = std::make_shared<std::atomic<int>>(0);
    auto server = serve(loop, std::move(router), ServerLimits { .max_connections = 2, .on_shed = [shed] { ++*shed; } });

    // One connection at work, one kept alive and idle: the cap is reached.
    RawConnection busy(server.local_endpoint());
    busy.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 2000 && !holding; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holding);
    RawConnection idle(server.local_endpoint());
    idle.send(healthz_request);
    EXPECT_THAT(idle.reply(), testing::EndsWith("\r\n\r\nok"));
    // Lets the server go back to waiting on it before the next one comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    RawConnection fresh(server.local_endpoint());
    fresh.send(healthz_request);
    EXPECT_THAT(fresh.reply(), testing::EndsWith("\r\n\r\nok"));
    EXPECT_TRUE(idle.closed_by_server());
    // Its client loses nothing: it sends its next request on a new connection.
    EXPECT_EQ(*shed, 0);

    release = true;
    EXPECT_THAT(busy.reply(), testing::EndsWith("\r\n\r\nheld"));
    server.stop();
}

// Peers that send their requests a byte at a time keep their connections out
// of the idle ones; at the cap they still give way, the address that holds
// the most of them first, so that one address cannot keep everyone else out.
TEST(HttpServer, AtTheCapClosesAHalfSentRequestOfTheAddressHoldingTheMost)
{
    struct Case {
        std::string name;
        std::string first_half;
        std::string second_half;
        std::string answer;
    };
    Case const cases[] = {
        { "a half-sent head", "GET /healthz HTTP/1.1\r\nHo", "st: x\r\n\r\n", "ok" },
        { "a whole head and a half-sent body",
            "POST /v1/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\nbod",
            "y me", "read body me" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop { 4 };
        auto shed = std::make_shared<std::atomic<int>>(0);
        auto server
            = serve(loop, test_router(), ServerLimits { .max_connections = 4, .on_shed = [shed] { ++*shed; } });

        // The oldest half-sent request comes from an address of its own.
        RawConnection bystander(server.local_endpoint(), "127.0.0.3");
        bystander.send(c.first_half);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < 3; ++i) {
            slow.push_back(std::make_unique<RawConnection>(server.local_endpoint(), "127.0.0.2"));
            slow.back()->send(c.first_half);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Lets the server read what they sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        RawConnection fresh(server.local_endpoint(), "127.0.0.1");
        fresh.send(healthz_request);
        EXPECT_THAT(fresh.reply(), testing::EndsWith("\r\n\r\nok"));
        EXPECT_TRUE(slow.front()->closed_by_server());
        // The crowd lost its own: nobody else was refused.
        EXPECT_EQ(*shed, 0);

        bystander.send(c.second_half);
        EXPECT_THAT(bystander.reply(), testing::EndsWith("\r\n\r\n" + c.answer));
        server.stop();
    }
}

// A connection closed at the cap before it had its answer counts as refused
// only when it can have been someone's other than the crowding address's:
// the only waiting one of its address, or a new one where nothing else could go.
TEST(HttpServer, AtTheCapCountsAsRefusedOnlyTheLoneWaitingConnectionOfAnAddress)
{
    struct Case {
        std::string name;
        std::vector<std::string> sources; // of the connections that hold the cap
        std::string request;
        int refused;
        bool fresh_answered;
    };
    std::string const half_head = "GET /healthz HTTP/1.1\r\nHo";
    Case const cases[] = {
        { "half-sent heads of one address", { "127.0.0.2", "127.0.0.2", "127.0.0.2" }, half_head, 0, true },
        { "half-sent heads of an address each", { "127.0.0.2", "127.0.0.3", "127.0.0.4" }, half_head, 1, true },
        { "requests at work", { "127.0.0.2", "127.0.0.2", "127.0.0.2" }, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", 1,
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop { 4 };
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto router = test_router();
        router.add("GET", "/hold", [release](Request) -> Task<Response> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!*release) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return Response::text(200, "held");
        });
        auto shed = std::make_shared<std::atomic<int>>(0);
        auto server = serve(loop, std::move(router), ServerLimits { .max_connections = 3, .on_shed = [shed] { ++*shed; } });
        std::vector<std::unique_ptr<RawConnection>> holders;
        for (auto const& source : c.sources) {
            holders.push_back(std::make_unique<RawConnection>(server.local_endpoint(), source));
            holders.back()->send(c.request);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        RawConnection fresh(server.local_endpoint(), "127.0.0.1");
        fresh.send(healthz_request);
        auto const answer = fresh.reply();
        EXPECT_EQ(answer.ends_with("\r\n\r\nok"), c.fresh_answered) << answer;
        EXPECT_EQ(*shed, c.refused);
        *release = true;
        server.stop();
    }
}

// Once a request is answered, or while its answer waits for a client that
// does not read it, the server does nothing for the connection: it waits on
// the client alone. Such connections give way at the cap too, or clients that
// never close would keep everyone else out.
TEST(HttpServer, AtTheCapClosesAConnectionThatWaitsOnlyForItsClient)
{
    struct Case {
        std::string name;
        std::string request;
    };
    Case const cases[] = {
        { "answered, with Connection: close", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" },
        { "answered, over HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n" },
        { "an answer the client does not read", "GET /large HTTP/1.1\r\nHost: x\r\n\r\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop { 4 };
        auto router = test_router();
        // More than the socket buffers of both ends take.
        router.add("GET", "/large", reply(std::string(16 * 1024 * 1024, 'a')));
        auto shed = std::make_shared<std::atomic<int>>(0);
        auto server = serve(loop, std::move(router), ServerLimits { .max_connections = 3, .on_shed = [shed] { ++*shed; } });

        // Each sends its request and then neither reads nor closes.
        std::vector<std::unique_ptr<RawConnection>> holders;
        for (int i = 0; i < 3; ++i) {
            holders.push_back(std::make_unique<RawConnection>(server.local_endpoint(), "127.0.0.2"));
            holders.back()->send(c.request);
            // The server has begun to answer it.
            ASSERT_TRUE(holders.back()->replying());
        }
        // Lets the server be done with the answers it can write.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        RawConnection fresh(server.local_endpoint(), "127.0.0.1");
        fresh.send(healthz_request);
        EXPECT_THAT(fresh.reply(), testing::EndsWith("\r\n\r\nok"));
        // Nobody but the address holding them lost anything.
        EXPECT_EQ(*shed, 0);
        server.stop();
    }
}

// With I/O loops beside the server's context, connections are spread over
// the loops' threads, none on the context's own; the cap still closes the
// longest idle connection, on whichever loop it lives; stop() closes the rest.
// Far from the cap the server does not index its waiting connections; from
// half of it on it builds the index from what each connection last did, so
// the one waiting the longest since its last answer is still the first to
// go, whatever the order in which the connections came.
TEST(HttpServer, AtTheCapClosesTheConnectionWaitingLongestSinceTheIndexWasBuilt)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router(), ServerLimits { .max_connections = 8 });
    std::vector<std::unique_ptr<RawConnection>> open;
    auto const answered = [&](RawConnection& connection) {
        connection.send(healthz_request);
        EXPECT_THAT(connection.reply(), testing::EndsWith("\r\n\r\nok"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    for (int i = 0; i < 3; ++i)
        answered(*open.emplace_back(std::make_unique<RawConnection>(server.local_endpoint())));
    // The first to come has waited the least since its last answer when the
    // fifth connection makes the server index them.
    answered(*open.front());
    for (int i = 3; i < 8; ++i)
        answered(*open.emplace_back(std::make_unique<RawConnection>(server.local_endpoint())));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    RawConnection fresh(server.local_endpoint());
    fresh.send(healthz_request);
    EXPECT_THAT(fresh.reply(), testing::EndsWith("\r\n\r\nok"));
    EXPECT_TRUE(open[1]->closed_by_server());
    open.front()->send(healthz_request);
    EXPECT_THAT(open.front()->reply(), testing::EndsWith("\r\n\r\nok"));
    server.stop();
}

TEST(HttpServer, SpreadsConnectionsOverTheIoLoopsAndStillKeepsTheCap)
{
    constexpr int loops = 3;
    constexpr int connections = 2 * loops;
    Loop loop { 1 };
    start_io_loops(loop.context(), loops);
    auto context_thread = asio::co_spawn(
        loop.context(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }, asio::use_future)
                              .get();
    auto router = test_router();
    router.add("GET", "/thread", [](Request) -> Task<Response> {
        co_return Response::text(200, fmt::format("{}", std::hash<std::thread::id> {}(std::this_thread::get_id())));
    });
    auto server = serve(loop, std::move(router), ServerLimits { .max_connections = connections });

    std::vector<std::unique_ptr<RawConnection>> open;
    std::set<std::string> threads;
    for (int i = 0; i < connections; ++i) {
        auto& connection = *open.emplace_back(std::make_unique<RawConnection>(server.local_endpoint()));
        connection.send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
        auto reply = connection.reply();
        threads.insert(reply.substr(reply.find("\r\n\r\n") + 4));
    }
    EXPECT_EQ(threads.size(), std::size_t(loops));
    EXPECT_FALSE(threads.contains(fmt::format("{}", std::hash<std::thread::id> {}(context_thread))));

    // All idle and at the cap: the oldest makes room for a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawConnection fresh(server.local_endpoint());
    fresh.send(healthz_request);
    EXPECT_THAT(fresh.reply(), testing::EndsWith("\r\n\r\nok"));
    EXPECT_TRUE(open.front()->closed_by_server());

    server.stop();
    EXPECT_TRUE(fresh.closed_by_server());
    for (std::size_t i = 1; i < open.size(); ++i)
        EXPECT_TRUE(open[i]->closed_by_server()) << "connection " << i;
}

TEST(HttpServer, ReadsBodiesPastTheBudgetOnceOthersAreDone)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router(), ServerLimits { .body_budget = 1024 * 1024 });
    constexpr std::size_t large = 600 * 1024;
    std::string const large_body(large, 'a');

    // Half of a large body holds most of the budget while its peer is slow.
    // Each comes from an address of its own, none past its share.
    RawConnection slow(server.local_endpoint(), "127.0.0.2");
    slow.send(post(large) + large_body.substr(0, large / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A second large body does not fit beside it and waits; a small one
    // still has its share and is answered at once.
    RawConnection waiting(server.local_endpoint(), "127.0.0.3");
    auto waiting_sent = std::async(std::launch::async, [&] { waiting.send(post(large) + large_body); });
    RawConnection small(server.local_endpoint(), "127.0.0.4");
    small.send(post(2) + "{}");
    EXPECT_THAT(small.reply(), testing::EndsWith("\r\n\r\nread {}"));

    slow.send(large_body.substr(large / 2));
    EXPECT_THAT(slow.reply(), testing::EndsWith("\r\n\r\nread aaaaaaaaaaaaaaaa"));
    EXPECT_THAT(waiting.reply(), testing::EndsWith("\r\n\r\nread aaaaaaaaaaaaaaaa"));
    waiting_sent.get();

    // A body longer than the limit is still refused with 413, budget or not.
    RawConnection too_long(server.local_endpoint());
    too_long.send(post(2 * 1024 * 1024 + 1));
    EXPECT_THAT(too_long.reply(), testing::HasSubstr("413 Payload Too Large"));
    server.stop();
}

// One address that declares bodies and sends them slowly, or never, holds
// at most a quarter of the budget, bodies it waits for included; past that
// it is told at once to come back, and every other address still has the
// rest. Its share is free again once its bodies are done.
TEST(HttpServer, AnAddressPastItsShareOfTheBudgetIsAnswered503AndOthersStillRead)
{
    Loop loop { 4 };
    // A quarter of it, 256 KiB, for each address.
    auto server = serve(loop, test_router(), ServerLimits { .body_budget = 1024 * 1024 });
    auto const busy = [](std::string const& reply) {
        auto body_at = reply.find("\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
        EXPECT_NE(reply.find("retry-after: 5\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(std::min(reply.size(), body_at + 4)),
            "Failed to buffer the request body: too many request bodies under way from this address; try again shortly");
    };
    constexpr std::size_t kib = 1024;

    // Alone, an address may start a body larger than its share. Half of it
    // comes at once, so that it stays on course to arrive in time and keeps
    // its room while others wait.
    RawConnection holder(server.local_endpoint(), "127.0.0.2");
    holder.send(post(600 * kib) + std::string(300 * kib, 'a'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Then even a small one of its own is refused, sent whole or not.
    for (std::string const body : { "", "{}" }) {
        SCOPED_TRACE("with a body of " + std::to_string(body.size()));
        RawConnection more(server.local_endpoint(), "127.0.0.2");
        more.send(post(2) + body);
        busy(more.reply());
        EXPECT_TRUE(more.closed_by_server());
    }

    // Another address holds bodies within its share, and is refused the one past it.
    std::vector<std::unique_ptr<RawConnection>> within;
    for (int i = 0; i < 2; ++i) {
        within.push_back(std::make_unique<RawConnection>(server.local_endpoint(), "127.0.0.3"));
        within.back()->send(post(100 * kib) + "{");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawConnection past(server.local_endpoint(), "127.0.0.3");
    past.send(post(100 * kib));
    busy(past.reply());

    // 800 KiB are held: a third address's 150 KiB body waits for the budget,
    // and counts against its share while it waits.
    RawConnection waits(server.local_endpoint(), "127.0.0.4");
    waits.send(post(150 * kib));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawConnection beside(server.local_endpoint(), "127.0.0.4");
    beside.send(post(150 * kib));
    busy(beside.reply());

    // A small body from a fourth address is read at once.
    RawConnection other(server.local_endpoint(), "127.0.0.5");
    other.send(post(2) + "{}");
    EXPECT_THAT(other.reply(), testing::EndsWith("\r\n\r\nread {}"));

    // Once the holder's body is done, its address may send again, and the
    // waiting body has room.
    holder.send(std::string(300 * kib, 'a'));
    EXPECT_THAT(holder.reply(), testing::EndsWith("\r\n\r\nread aaaaaaaaaaaaaaaa"));
    // Its share comes back once that answer is written, which its client may
    // see first; the connection's next request is read only after that.
    holder.send(healthz_request);
    EXPECT_THAT(holder.reply(), testing::EndsWith("\r\n\r\nok"));
    RawConnection again(server.local_endpoint(), "127.0.0.2");
    again.send(post(2) + "{}");
    EXPECT_THAT(again.reply(), testing::EndsWith("\r\n\r\nread {}"));
    waits.send(std::string(150 * kib, 'b'));
    EXPECT_THAT(waits.reply(), testing::EndsWith("\r\n\r\nread bbbbbbbbbbbbbbbb"));
    server.stop();
}

// One credential, here the node of the path, holds at most a quarter of the
// budget from however many addresses, bodies it waits for included; past
// that it is told at once to come back, while another node and the same
// addresses without that credential are still read.
TEST(HttpServer, ACredentialPastItsShareOfTheBudgetIsAnswered503FromAnyAddress)
{
    Loop loop { 4 };
    // A quarter of it, 256 KiB, for each address and each node.
    auto server = serve(loop, test_router(), ServerLimits { .body_budget = 1024 * 1024 });
    constexpr std::size_t kib = 1024;
    auto const expose = [](std::string const& node, std::size_t length) {
        return fmt::format("POST /v1/nodes/{}/services HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: {}\r\n\r\n",
            node, length);
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::string source : { "127.0.0.2", "127.0.0.3" }) {
        held.push_back(std::make_unique<RawConnection>(server.local_endpoint(), source));
        held.back()->send(expose("n1", 100 * kib) + "{");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    RawConnection past(server.local_endpoint(), "127.0.0.4");
    past.send(expose("n1", 100 * kib));
    auto const reply = past.reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
    EXPECT_NE(reply.find("retry-after: 5\r\n"), std::string::npos) << reply;
    EXPECT_THAT(reply,
        testing::EndsWith("\r\n\r\nFailed to buffer the request body: too many request bodies under way with this "
                          "token; try again shortly"));
    EXPECT_TRUE(past.closed_by_server());

    struct Case {
        std::string name;
        std::string head;
    };
    Case const cases[] = {
        { "another node", expose("n2", 100 * kib) },
        { "no credential", post(100 * kib) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection other(server.local_endpoint(), "127.0.0.4");
        other.send(c.head + std::string(100 * kib, 'b'));
        EXPECT_THAT(other.reply(), testing::EndsWith("\r\n\r\nread bbbbbbbbbbbbbbbb"));
    }

    // Once its bodies are done, the node may send again.
    for (auto const& connection : held) {
        connection->send(std::string(100 * kib - 1, 'a'));
        EXPECT_THAT(connection->reply(), testing::EndsWith("\r\n\r\nread {aaaaaaaaaaaaaaa"));
        connection->send(healthz_request);
        EXPECT_THAT(connection->reply(), testing::EndsWith("\r\n\r\nok"));
    }
    RawConnection again(server.local_endpoint(), "127.0.0.4");
    again.send(expose("n1", 2) + "{}");
    EXPECT_THAT(again.reply(), testing::EndsWith("\r\n\r\nread {}"));
    server.stop();
}

// Slow bodies from many addresses, each within its share, fill the budget:
// a byte and then nothing, an even trickle that would end them before their
// deadline, or most of each at once and then nothing. A body that arrives at
// once, with its head or just after it, takes the room of slow bodies that
// have had their grace, and each slow one is told to come back.
TEST(HttpServer, BodiesThatArriveAtOnceGetThroughWhileSlowBodiesHoldTheBudget)
{
    constexpr std::size_t kib = 1024;
    struct Shape {
        std::string name;
        // What each slow body sends with its head, and then every 125 ms.
        std::size_t at_once;
        std::size_t each_step;
    };
    // 112 KiB over 28 s is 4 KiB a second.
    Shape const shapes[] = {
        { "a byte, then nothing", 1, 0 },
        { "evenly, to end before the deadline", 1, 512 },
        { "nine tenths at once, then nothing", 100 * kib, 0 },
    };
    for (auto const& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Loop loop { 4 };
        auto server = serve(loop, test_router(), ServerLimits { .body_budget = 1024 * 1024 });
        // Two 112 KiB bodies from each of four addresses take the room of
        // bodies over 64 KiB, and two small ones from a fifth the rest.
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (std::string source : { "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6" }) {
            // The large ones first: one left waiting behind a small one
            // would not take its room, its address bringing in its twin.
            if (source == "127.0.0.6")
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (int i = 0; i < 2; ++i) {
                auto const length = source == "127.0.0.6" ? 64 * kib : 112 * kib;
                slow.push_back(std::make_unique<RawConnection>(server.local_endpoint(), source));
                slow.back()->send(post(length) + std::string(std::min(shape.at_once, length - 1), '{'));
            }
        }
        std::atomic<bool> pacing = true;
        std::thread pacer([&] {
            while (pacing && shape.each_step) {
                for (auto const& connection : slow)
                    connection->try_send(std::string(shape.each_step, ' '));
                std::this_thread::sleep_for(std::chrono::milliseconds(125));
            }
        });

        // Past the slow bodies' grace.
        std::this_thread::sleep_for(std::chrono::milliseconds(1400));
        struct Case {
            std::string name;
            std::string body;
            bool with_head;
        };
        Case const cases[] = {
            { "a small body with its head", "{}", true },
            { "a small body after its head", "{}", false },
            { "a large body after its head", std::string(200 * kib, 'a'), false },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            RawConnection later(server.local_endpoint(), "127.0.0.7");
            if (c.with_head) {
                later.send(post(c.body.size()) + c.body);
            } else {
                later.send(post(c.body.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                later.send(c.body);
            }
            EXPECT_THAT(later.reply(), testing::EndsWith("\r\n\r\nread " + c.body.substr(0, 16)));
        }
        pacing = false;
        pacer.join();

        // Closing the rest ends their reads.
        server.stop();
        int told = 0;
        for (auto const& connection : slow) {
            auto const reply = connection->reply();
            if (reply.empty())
                continue;
            ++told;
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
            EXPECT_NE(reply.find("retry-after: 5\r\n"), std::string::npos) << reply;
            EXPECT_THAT(reply,
                testing::EndsWith("\r\n\r\nFailed to buffer the request body: the request body arrived too slowly "
                                  "while others waited; try again shortly"));
        }
        // The first small body took a room, which left space for the second;
        // the large one took two more at least.
        EXPECT_GE(told, 3);
    }
}

// At the cap, among addresses of one waiting connection each, new
// connections give way before a request whose head has passed and whose body
// follows, such as a check sent in two packets beside a crowd of addresses.
TEST(HttpServer, AtTheCapKeepsARequestAwaitingItsAdmittedBodyOverNewConnections)
{
    Loop loop { 4 };
    auto server = serve(loop, test_router(), ServerLimits { .max_connections = 4 });
    RawConnection admitted(server.local_endpoint(), "127.0.0.2");
    admitted.send(post(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (std::string source : { "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7" }) {
        crowd.push_back(std::make_unique<RawConnection>(server.local_endpoint(), source));
        crowd.back()->send("POST /v1/register HTTP/1.1\r\nHo");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    admitted.send("{}");
    EXPECT_THAT(admitted.reply(), testing::EndsWith("\r\n\r\nread {}"));
    EXPECT_TRUE(crowd.front()->closed_by_server());
    server.stop();
}

TEST(HttpServer, BindsItsPortAgainRightAfterARestart)
{
    Loop loop { 4 };
    auto server = HttpServer::bind(loop.context().get_executor(), { tcp::endpoint(asio::ip::address_v4::loopback(), 0) },
        test_router());
    auto stopped = server.start();
    auto endpoint = server.local_endpoint();
    // The server closes first, leaving its side of the connection in TIME_WAIT.
    auto answer = loop.run(exchange_raw(endpoint, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    server.stop();
    stopped.wait();

    auto again = HttpServer::bind(loop.context().get_executor(), { endpoint }, test_router());
    EXPECT_EQ(again.local_endpoint().port(), endpoint.port());
    again.stop();
}

TEST(HttpServer, ResolvesListenAddresses)
{
    Loop loop { 4 };
    auto literal = loop.run(resolve_listen_address("127.0.0.1:8443"));
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443));
    auto v6 = loop.run(resolve_listen_address("[::1]:80"));
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0], tcp::endpoint(asio::ip::make_address("::1"), 80));
    auto named = loop.run(resolve_listen_address("localhost:8443"));
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named[0].port(), 8443);

    std::vector<std::pair<std::string, std::string>> const refused {
        { "nonsense", "invalid socket address" },
        { "localhost:99999", "invalid port value" },
        { "localhost:", "invalid port value" },
    };
    for (auto const& [listen, message] : refused) {
        SCOPED_TRACE(listen);
        try {
            loop.run(resolve_listen_address(listen));
            ADD_FAILURE() << "resolved";
        } catch (Error const& error) {
            EXPECT_EQ(error.one_line(), message);
        }
    }
}

TEST(HttpServer, APortInUseNamesTheAddress)
{
    Loop loop { 4 };
    auto first = serve(loop, test_router());
    auto endpoint = first.local_endpoint();
    try {
        HttpServer::bind(loop.context().get_executor(), { endpoint }, test_router());
        ADD_FAILURE() << "bound twice";
    } catch (Error const& error) {
        EXPECT_EQ(error.one_line(), fmt::format("listen on 127.0.0.1:{}: Address already in use", endpoint.port()));
    }
    first.stop();
}

TEST(HttpServer, BindWithoutAddressesSaysSo)
{
    Loop loop { 4 };
    try {
        HttpServer::bind(loop.context().get_executor(), {}, Router());
        ADD_FAILURE() << "bound";
    } catch (Error const& error) {
        EXPECT_EQ(error.one_line(), "could not resolve to any address");
    }
}

}
