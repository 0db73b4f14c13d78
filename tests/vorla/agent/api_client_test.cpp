/*
 * Tests the edge API client against a fake edge and a raw socket server: the method, path, bearer
 * token, body and content type each operation sends, how it escapes path segments, and how it
 * reports failures. Each test builds a FakeEdge or RawServer, points an ApiClient at its URL,
 * drives the operation's coroutine to the end on that server's Loop, and then checks the recorded
 * requests or the error chain. Failures are compared as the message lists from core::Error::chain,
 * outermost message first.
 */
#include "vorla/agent/api_client.hpp"

#include "fake_edge.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vorla {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using node::ApiClient;
using test::FakeEdge;
using test::Loop;
using test::Reply;
using testing::ElementsAre;
using testing::StartsWith;

// Runs the task to the end on the loop and returns the chain of any core::Error it throws. A task
// that ends without throwing yields the single entry "no failure", so a comparison against an
// expected chain fails visibly. Other exception types pass through.
template <typename T>
std::vector<std::string> failure_of(Loop& loop, core::Task<T> task)
{
    try {
        loop.run(std::move(task));
    } catch (core::Error const& error) {
        return error.chain();
    }
    return { "no failure" };
}

// A server that reads one request head and then writes `answer` as it
// stands and closes, or, without one, keeps the connection open in silence.
class RawServer {
public:
    // Binds to loopback port 0 so the system picks a free port, and records that port for url().
    // The serving coroutine is spawned on the server's own loop and progresses only while a test
    // runs that loop.
    explicit RawServer(std::optional<std::string> answer)
    {
        tcp::acceptor acceptor(m_loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        m_port = acceptor.local_endpoint().port();
        asio::co_spawn(m_loop.context(), serve(std::move(acceptor), std::move(answer)), asio::detached);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    Loop& loop() { return m_loop; }

private:
    // Accepts a single connection and reads up to the blank line that ends the request head; any
    // body stays unread. With an answer, it writes it verbatim and returns, and the socket closes
    // as it goes out of scope. Without one, it waits for a byte the client never sends, so the
    // client can only end by timing out.
    static core::Task<> serve(tcp::acceptor acceptor, std::optional<std::string> answer)
    {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        std::string head;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
        if (answer) {
            co_await asio::async_write(socket, asio::buffer(*answer), asio::use_awaitable);
            co_return;
        }
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    }

    std::uint16_t m_port = 0;
    // The acceptor and the serving coroutine run on this loop, and tests pass it to failure_of, so
    // client and server share one event loop.
    Loop m_loop;
};

// The reply the fake edge gives to register, the expected value when decoding it, and a body that
// must decode cleanly.
api::RegisterResp const registration { "n-1", "10.99.0.2", 24, "node-secret",
    { "hubkey=", "edge.example.com:51820", "10.99.0.0/24", 25 }, "10.99.0.0/24" };

// One expected request: name labels the trace, call starts the operation, and bearer is the token
// expected after "Bearer ".
struct Shape {
    std::string name;
    std::function<core::Task<>(ApiClient&)> call;
    std::string method;
    std::string target;
    std::string bearer;
    std::optional<std::string> body; // also says whether a content type goes with it
};

// Enrollment-token operations (check, list_nodes, register) send the token passed to them, and
// per-node ones send the token from set_node_token. JSON bodies write absent optional fields as
// null rather than dropping them, and the quote in the password is escaped.
TEST(ApiClient, SendsEachOperationAsTheEdgeRouteWants)
{
    api::CheckReq const check { "home", { { "web", "a.example.com", std::nullopt, 8080 }, { "api", "b.example.com", "/v1", 9000 } } };
    api::ExposeReq const expose { "web", "a.example.com", "/app", 8080, api::Auth { { { "ann", "pa\"ss" } } } };
    api::ExposeReq const open_expose { "web", "a.example.com", std::nullopt, 8080, std::nullopt };
    api::RegisterReq const enrol { "home", "pub=", std::nullopt };
    std::vector<Shape> const shapes {
        { "check", [&](ApiClient& c) -> core::Task<> { co_await c.check("enrol", check); }, "POST", "/v1/check", "enrol",
            R"({"node":"home","services":[{"name":"web","host":"a.example.com","path_prefix":null,"port":8080},)"
            R"({"name":"api","host":"b.example.com","path_prefix":"/v1","port":9000}]})" },
        { "list_nodes", [](ApiClient& c) -> core::Task<> { co_await c.list_nodes("enrol"); }, "GET", "/v1/nodes", "enrol",
            std::nullopt },
        { "register", [&](ApiClient& c) -> core::Task<> { co_await c.register_node("enrol", enrol); }, "POST",
            "/v1/register", "enrol", R"({"name":"home","public_key":"pub=","proof":null})" },
        { "expose", [&](ApiClient& c) -> core::Task<> { co_await c.expose("n-1", expose); }, "POST",
            "/v1/nodes/n-1/services", "node-secret",
            R"({"name":"web","host":"a.example.com","path_prefix":"/app","port":8080,"auth":{"basic":[{"user":"ann","password":"pa\"ss"}]}})" },
        { "expose without auth", [&](ApiClient& c) -> core::Task<> { co_await c.expose("n-1", open_expose); }, "POST",
            "/v1/nodes/n-1/services", "node-secret",
            R"({"name":"web","host":"a.example.com","path_prefix":null,"port":8080,"auth":null})" },
        { "heartbeat", [](ApiClient& c) { return c.heartbeat("n-1"); }, "POST", "/v1/nodes/n-1/heartbeat", "node-secret",
            std::nullopt },
        { "withdraw", [](ApiClient& c) { return c.withdraw("n-1", "web"); }, "DELETE", "/v1/nodes/n-1/services/web",
            "node-secret", std::nullopt },
        { "deregister", [](ApiClient& c) { return c.deregister("n-1"); }, "DELETE", "/v1/nodes/n-1", "node-secret",
            std::nullopt },
    };
    // A fresh edge for each shape, so requests() holds only this call's request.
    for (auto const& shape : shapes) {
        SCOPED_TRACE(shape.name);
        FakeEdge edge;
        // list_nodes and register decode their replies, so they get bodies that decode and their
        // calls finish without throwing.
        edge.reply("GET /v1/nodes", { 200, "{}" });
        edge.reply("POST /v1/register", { 200, api::to_json(registration) });
        // Trailing slashes of the edge URL do not reach the path.
        ApiClient client(edge.url() + "//");
        client.set_node_token("node-secret");
        edge.loop().run(shape.call(client));

        auto const requests = edge.requests();
        ASSERT_EQ(requests.size(), 1u);
        auto const& request = requests[0];
        EXPECT_EQ(request.method, shape.method);
        EXPECT_EQ(request.target, shape.target);
        // Exactly one authorization header, so setting the node token does not add a second one
        // beside an enrollment token.
        EXPECT_EQ(request.headers.get_all("authorization").size(), 1u);
        EXPECT_EQ(request.headers.get("authorization"), "Bearer " + shape.bearer);
        // With no body the request carries an empty body and no content-type header.
        EXPECT_EQ(request.body, shape.body.value_or(""));
        EXPECT_EQ(request.headers.get("content-type"),
            shape.body ? std::optional<std::string_view>("application/json") : std::nullopt);
    }
}

// Only trailing '/' characters are stripped. Surrounding spaces are kept as they are, and an
// all-slash URL becomes the empty string, which UnusableUrlFailsBeforeAnythingIsSent depends on.
TEST(ApiClient, KeepsTheEdgeUrlButForItsTrailingSlashes)
{
    EXPECT_EQ(ApiClient("https://edge.example.com/base///").base(), "https://edge.example.com/base");
    EXPECT_EQ(ApiClient(" http://edge/ ").base(), " http://edge/ ");
    EXPECT_EQ(ApiClient("///").base(), "");
}

// Each id and name is percent-encoded as one segment, so a space, '/', '?', '#', '%' or UTF-8
// bytes cannot change the route. ".." goes out as %2E%2E, so it cannot act as a dot segment. One
// edge and one client serve every case in turn.
TEST(ApiClient, SendsNodeIdAndServiceNameAsSinglePathSegments)
{
    struct Case {
        std::string node_id;
        std::string service;
        std::string target;
    };
    std::vector<Case> const cases {
        { "n-1", "my web", "/v1/nodes/n-1/services/my%20web" },
        { "n-1", "x/../..", "/v1/nodes/n-1/services/x%2F..%2F.." },
        { "n-1", "a?b#c", "/v1/nodes/n-1/services/a%3Fb%23c" },
        { "n-1", "..", "/v1/nodes/n-1/services/%2E%2E" },
        { "n-1", "100%", "/v1/nodes/n-1/services/100%25" },
        { "n-1", "caf\xC3\xA9", "/v1/nodes/n-1/services/caf%C3%A9" },
        { "a/b", "web", "/v1/nodes/a%2Fb/services/web" },
    };
    FakeEdge edge;
    ApiClient client(edge.url());
    client.set_node_token("node-secret");
    for (auto const& one : cases)
        edge.loop().run(client.withdraw(one.node_id, one.service));
    auto const requests = edge.requests();
    ASSERT_EQ(requests.size(), cases.size()); // every one reached the withdrawal route
    // Requests are recorded in the order the cases ran.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].method, "DELETE");
        EXPECT_EQ(requests[i].target, cases[i].target);
    }
}

// Without set_node_token, the four per-node operations throw this message before connecting, so
// the edge records nothing.
TEST(ApiClient, PerNodeOperationsNeedTheNodeTokenAndSendNothingWithout)
{
    FakeEdge edge;
    ApiClient client(edge.url());
    std::vector<std::string> const expected { "no node token set (register first)" };
    api::ExposeReq const service { "web", "h", std::nullopt, 80, std::nullopt };
    EXPECT_EQ(failure_of(edge.loop(), client.expose("n-1", service)), expected);
    EXPECT_EQ(failure_of(edge.loop(), client.heartbeat("n-1")), expected);
    EXPECT_EQ(failure_of(edge.loop(), client.withdraw("n-1", "web")), expected);
    EXPECT_EQ(failure_of(edge.loop(), client.deregister("n-1")), expected);
    EXPECT_TRUE(edge.requests().empty());
    // The enrollment-token operations never look at it.
    edge.reply("GET /v1/nodes", { 200, "{}" });
    edge.loop().run(client.list_nodes("enrol"));
    EXPECT_EQ(edge.requests().size(), 1u);
}

TEST(ApiClient, StatusOutsideTwoHundredsCarriesTheBodyAsText)
{
    struct Case {
        Reply reply;
        std::string message;
    };
    std::vector<Case> const cases {
        { { 404, "gone", false }, "server returned 404 Not Found: gone" },
        { { 500, "", false }, "server returned 500 Internal Server Error: " },
        { { 599, "odd", false }, "server returned 599 <unknown status code>: odd" },
        { { 502, "bad \xFF byte", false }, "server returned 502 Bad Gateway: bad \xEF\xBF\xBD byte" },
        { { 409, "{\"x\":  1}\n", true }, "server returned 409 Conflict: {\"x\":  1}\\x0a" },
        { { 400, "\x1b]0;pwned\x07 evil\u202egnp", false }, "server returned 400 Bad Request: \\x1b]0;pwned\\x07 evil\\u202egnp" },
        { { 400, std::string(512, 'a'), false }, "server returned 400 Bad Request: " + std::string(512, 'a') },
        { { 400, std::string(50000, 'a'), false },
            "server returned 400 Bad Request: " + std::string(512, 'a') + " … (49488 more bytes)" },
        // Cut between characters: the é that would straddle byte 512 goes whole.
        { { 400, std::string(511, 'a') + "\u00e9tail", false },
            "server returned 400 Bad Request: " + std::string(511, 'a') + " … (6 more bytes)" },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.message);
        FakeEdge edge;
        edge.reply("GET /v1/nodes", one.reply);
        // Both routes get the same reply, so enrollment-token and node-token operations must
        // report it alike.
        edge.reply("POST /v1/nodes/:id/heartbeat", one.reply);
        ApiClient client(edge.url());
        client.set_node_token("t");
        EXPECT_EQ(failure_of(edge.loop(), client.list_nodes("enrol")), std::vector { one.message });
        EXPECT_EQ(failure_of(edge.loop(), client.heartbeat("n-1")), std::vector { one.message });
    }
}

// The 401 body is quoted exactly as sent, not re-encoded.
TEST(ApiClient, RejectedTokenShowsTheEdgesErrorReplyByteForByte)
{
    FakeEdge edge("right");
    ApiClient client(edge.url());
    EXPECT_EQ(failure_of(edge.loop(), client.list_nodes("wrong")),
        std::vector<std::string> { R"(server returned 401 Unauthorized: {"error":"invalid token"})" });
}

// The head promises 100 bytes, but only 5 arrive before the close. The client reports the status
// with empty text rather than the partial body or a transport error.
TEST(ApiClient, StatusBodyThatBreaksOffLeavesTheTextEmpty)
{
    RawServer server("HTTP/1.1 500 Internal Server Error\r\ncontent-length: 100\r\n\r\nshort");
    ApiClient client(server.url());
    EXPECT_EQ(failure_of(server.loop(), client.list_nodes("enrol")),
        std::vector<std::string> { "server returned 500 Internal Server Error: " });
}

// A 204 with an empty body satisfies heartbeat, which reads no reply. list_nodes parses its reply,
// so the same answer makes it fail with a decode error.
TEST(ApiClient, EmptySuccessIsEnoughWhereNoReplyIsRead)
{
    FakeEdge edge;
    edge.reply("POST /v1/nodes/:id/heartbeat", { 204, "", false });
    edge.reply("GET /v1/nodes", { 204, "", false });
    ApiClient client(edge.url());
    client.set_node_token("t");
    edge.loop().run(client.heartbeat("n-1"));
    EXPECT_THAT(failure_of(edge.loop(), client.list_nodes("enrol")),
        ElementsAre("error decoding response body", StartsWith("EOF while parsing a value")));
}

// The operation whose reply is decoded, named by its route.
core::Task<> call_decoding_route(ApiClient& client, std::string route)
{
    // Named records: g++ 12 mishandles a braced temporary passed to a coroutine.
    api::CheckReq const check;
    api::RegisterReq const enrol;
    // Any other route falls through to register_node, so "POST /v1/register" reaches it.
    if (route == "POST /v1/check")
        co_await client.check("t", check);
    else if (route == "GET /v1/nodes")
        co_await client.list_nodes("t");
    else
        co_await client.register_node("t", enrol);
}

// Replies are decoded strictly. problems must be a list, severity is limited to error or warning,
// a null service is refused, a second JSON value after the first is refused, a port above 65535 is
// refused, and last_seen is required. Unknown fields such as extra are ignored, as are a trailing
// newline, a negative last_seen, and a node without services.
TEST(ApiClient, DecodesRepliesOrSaysWhyNot)
{
    struct Case {
        std::string route;
        std::string body;
        std::string cause; // beginning of the reader's message; empty: decodes
    };
    std::vector<Case> const cases {
        { "POST /v1/check", R"({"ok":false})", "" },
        { "POST /v1/check", R"({"ok":true,"problems":null})", "invalid type: null, expected a sequence" },
        { "POST /v1/check", R"({"ok":true,"problems":[{"severity":"info","message":"m"}]})",
            "unknown variant `info`, expected `error` or `warning`" },
        { "POST /v1/check", R"({"ok":true,"problems":[{"severity":"warning","service":null,"message":"m"}]})",
            "invalid type: null, expected a string" },
        { "GET /v1/nodes", "{\"nodes\":[]}\n", "" },
        { "GET /v1/nodes", R"({"nodes":[]} {})", "trailing characters" },
        { "GET /v1/nodes", R"({"nodes":[{"id":"a","name":"b","tunnel_ip":"c","status":"gone","last_seen":-5,"extra":{"x":[1]}}]})", "" },
        { "GET /v1/nodes",
            R"({"nodes":[{"id":"a","name":"b","tunnel_ip":"c","status":"d","last_seen":1,"services":[{"name":"s","host":"h","port":65536,"auth":false}]}]})",
            "invalid value: integer `65536`" },
        { "GET /v1/nodes", R"({"nodes":[{"id":"a","name":"b","tunnel_ip":"c","status":"d"}]})", "missing field `last_seen`" },
        { "POST /v1/register", api::to_json(registration), "" },
        { "POST /v1/register", R"({"node_id":"n"})", "missing field" },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.body);
        FakeEdge edge;
        edge.reply(one.route, { 200, one.body });
        ApiClient client(edge.url());
        auto const failure = failure_of(edge.loop(), call_decoding_route(client, one.route));
        if (one.cause.empty())
            EXPECT_EQ(failure, std::vector<std::string> { "no failure" });
        else
            EXPECT_THAT(failure, ElementsAre("error decoding response body", StartsWith(one.cause)));
    }
}

// Decoded values equal what the edge sent, with a null path_prefix becoming std::nullopt and auth
// flags kept per service.
TEST(ApiClient, DecodedRepliesKeepWhatTheEdgeSent)
{
    FakeEdge edge;
    edge.reply("POST /v1/register", { 200, api::to_json(registration) });
    edge.reply("GET /v1/nodes",
        { 200,
            R"({"nodes":[{"id":"a","name":"b","tunnel_ip":"10.0.0.2","status":"active","last_seen":7,"services":[)"
            R"({"name":"s","host":"h","path_prefix":null,"port":80,"auth":true},{"name":"t","host":"i","path_prefix":"/p","port":81,"auth":false}]}]})" });
    ApiClient client(edge.url());
    api::RegisterReq const enrol;
    EXPECT_EQ(edge.loop().run(client.register_node("t", enrol)), registration);
    api::NodesResp const expected { { { "a", "b", "10.0.0.2", "active", 7,
        { { "s", "h", std::nullopt, 80, true }, { "t", "i", "/p", 81, false } } } } };
    EXPECT_EQ(edge.loop().run(client.list_nodes("t")), expected);
}

// "///" trims to an empty base, so the URL for /v1/nodes is relative. Building the request fails
// with this two-message chain; no server exists on this loop.
TEST(ApiClient, UnusableUrlFailsBeforeAnythingIsSent)
{
    Loop loop;
    ApiClient client("///");
    EXPECT_EQ(failure_of(loop, client.list_nodes("t")),
        (std::vector<std::string> { "builder error", "relative URL without a base" }));
}

TEST(ApiClient, UnreachableEdgeNamesTheWholeUrl)
{
    // Takes a free port from a listener that closes at the end of the inner scope, so the client
    // later connects to a port with nothing listening.
    std::uint16_t port = 0;
    {
        Loop loop;
        tcp::acceptor probe(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    Loop loop;
    ApiClient client(fmt::format("http://127.0.0.1:{}/", port));
    auto const failure = failure_of(loop, client.list_nodes("t"));
    ASSERT_GE(failure.size(), 2u);
    // The outermost message names the full URL: the base's trailing slash is dropped and the route
    // appended. Only this message is checked.
    EXPECT_EQ(failure[0], fmt::format("error sending request for url (http://127.0.0.1:{}/v1/nodes)", port));
}

// Takes the whole time-out of 30 s: an edge that accepts and then stays
// silent must not hold a command or the heartbeat loop for ever.
TEST(ApiClient, SilentEdgeEndsInATimeOut)
{
    RawServer server(std::nullopt);
    ApiClient client(server.url());
    client.set_node_token("t");
    // The server accepts and then stays silent. The outermost message names the heartbeat URL and
    // the innermost is the time-out.
    auto const failure = failure_of(server.loop(), client.heartbeat("n-1"));
    ASSERT_GE(failure.size(), 2u);
    EXPECT_EQ(failure[0], fmt::format("error sending request for url ({}/v1/nodes/n-1/heartbeat)", server.url()));
    EXPECT_EQ(failure.back(), "operation timed out");
}

}
}
