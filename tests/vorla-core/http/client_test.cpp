/*
 * Tests HttpClient against real HttpServer instances on loopback, or against hand-written asio
 * servers, with both ends running on one test Loop. Servers bind port 0 so the system picks a free
 * port, which is read back into the request URLs. The echo router answers with the target and the
 * headers it received, so tests can compare exactly what the client sent. failure_of turns a
 * thrown Error into its one-line text, so refusals, time-outs and redirect limits are checked as
 * strings. Raw acceptors script framing, connection closes and silences that the real server never
 * produces.
 */
#include "vorla-core/http/client.hpp"

#include "test_loop.hpp"
#include "test_support.hpp"
#include "vorla-core/http/server.hpp"
#include "vorla-core/http/status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vorla::core;
using vorla::test::Loop;
using vorla::test::ScopedEnv;

namespace {

// Binds to port 0 on loopback so parallel tests never clash, and starts accepting before
// returning. Without tls the server speaks plain HTTP; the caller must stop() it.
HttpServer serve(Loop& loop, Router router, std::optional<TlsFiles> tls = std::nullopt)
{
    auto server = HttpServer::bind(loop.context().get_executor(), { tcp::endpoint(asio::ip::address_v4::loopback(), 0) },
        std::move(router), std::move(tls));
    server.start();
    return server;
}

std::string port_of(HttpServer const& server)
{
    return std::to_string(server.local_endpoint().port());
}

// A request that succeeds yields the text "no failure", so a comparison against an expected error
// message shows the unexpected success instead of passing.
std::string failure_of(Loop& loop, HttpClient& client, HttpRequest request)
{
    try {
        // Only Error is caught here; any other exception escapes and fails the test.
        loop.run(client.request(std::move(request)));
    } catch (Error const& error) {
        return error.one_line();
    }
    return "no failure";
}

// A redirection to location, without a body.
Response redirect(unsigned status, std::string const& location)
{
    auto response = Response::empty(status);
    response.headers.set("location", location);
    return response;
}

// Each /echo reply reports the encoded target, including its query, and the accept, user-agent and
// authorization headers, with "none" for an absent header.
Router echo_router()
{
    Router router;
    router.add("GET", "/echo/:name", [](Request request) -> Task<Response> {
        co_return Response::text(200,
            fmt::format("{} accept={} agent={} auth={}", request.target, request.headers.get("accept").value_or("none"),
                request.headers.get("user-agent").value_or("none"), request.headers.get("authorization").value_or("none")));
    });
    router.add("GET", "/missing", [](Request) -> Task<Response> { co_return Response::text(404, "gone"); });
    // 599 has no standard reason phrase, so it exercises the unknown-status text.
    router.add("GET", "/odd", [](Request) -> Task<Response> { co_return Response::empty(599); });
    router.add("GET", "/slow", [](Request) -> Task<Response> {
        // Waits 30 s, far past the 2 s limits the time-out tests set, so any answer from here
        // means no limit was applied.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
        co_await timer.async_wait(asio::use_awaitable);
        co_return Response::text(200, "late");
    });
    router.add("GET", "/hops/:left", [](Request request) -> Task<Response> {
        // /hops/N redirects to /hops/N-1 until 0. For example, /hops/2 goes to /hops/1 and then
        // /hops/0, which is two redirects. std::stoi throws on a non-numeric segment.
        auto left = std::stoi(request.path_param("left"));
        if (left == 0)
            co_return Response::text(200, "arrived");
        // A relative location, so the client must resolve it against the current URL.
        co_return redirect(302, fmt::format("/hops/{}", left - 1));
    });
    router.add("GET", "/port", [](Request) -> Task<Response> { co_return Response::text(200, "port"); });
    return router;
}

// The echo router served on loopback, and a client, on one loop.
struct EchoSite {
    explicit EchoSite(HttpClientOptions options = {})
        : client(std::move(options))
    {
    }
    // The server is stopped first; the members are then destroyed in reverse order, with client
    // first and loop last.
    ~EchoSite() { server.stop(); }

    // Declaration order matters: server is built from loop, and base from server.
    Loop loop;
    HttpServer server = serve(loop, echo_router());
    std::string const base = "http://127.0.0.1:" + port_of(server);
    HttpClient client;
};

TEST(HttpClient, SendsAcceptAndNoUserAgentAndEncodesThePath)
{
    EchoSite site;
    // The space in the path becomes %20. In the query, a space becomes + and & becomes %26, as the
    // expected echo shows.
    auto response = site.loop.run(site.client.request({ .url = site.base + "/echo/a b",
        .query = { { "name", "a b&c" }, { "type", "A" } } }));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.body, "/echo/a%20b?name=a+b%26c&type=A accept=*/* agent=none auth=none");
}

TEST(HttpClient, ReportsStatusesWithTheirStandardPhrase)
{
    EchoSite site;
    auto const& base = site.base;
    auto missing = site.loop.run(site.client.request({ .url = base + "/missing" }));
    EXPECT_EQ(missing.status_text(), "404 Not Found");
    EXPECT_EQ(missing.read_body(), "gone");
    try {
        // check_status throws for a 4xx status, naming both the status and the URL.
        missing.check_status();
        ADD_FAILURE() << "no error";
    } catch (Error const& error) {
        EXPECT_EQ(error.one_line(), "HTTP status client error (404 Not Found) for url (" + base + "/missing)");
    }
    auto odd = site.loop.run(site.client.request({ .url = base + "/odd" }));
    EXPECT_EQ(odd.status_text(), "599 <unknown status code>");
    EXPECT_EQ(odd.reason, "<unknown status code>");
    EXPECT_EQ(status_text(200), "200 OK");
}

TEST(HttpClient, RefusesUnusableUrlsBeforeSending)
{
    Loop loop;
    HttpClient client;
    std::vector<std::pair<std::string, std::string>> const cases {
        { "", "builder error: relative URL without a base" },
        { "edge.example.com/v1/nodes", "builder error: relative URL without a base" },
        { "127.0.0.1:8443", "builder error: relative URL without a base" },
        { "ftp://edge.example.com/", "builder error for url (ftp://edge.example.com/): URL scheme is not allowed" },
        { "localhost:8443", "builder error for url (localhost:8443): URL scheme is not allowed" },
        { "http://edge.example.com:99999/", "builder error: invalid port number" },
        { "http://edge.example.com:80a/", "builder error: invalid port number" },
        { "http://", "builder error: empty host" },
        { "http://bad host/", "builder error: invalid domain character" },
    };
    for (auto const& [url, message] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failure_of(loop, client, { .url = url }), message);
    }
    // The URL is valid, so only the CR LF in the header value causes the refusal.
    EXPECT_EQ(failure_of(loop, client, { .url = "http://127.0.0.1:1/", .headers = { { "x-token", "a\r\nevil: 1" } } }),
        "builder error: invalid HTTP header value for `x-token`");
}

TEST(HttpClient, NamesTheUrlWhenTheServerCannotBeReached)
{
    Loop loop;
    // A port that was just free has nobody listening on it.
    tcp::acceptor probe(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The port is freed at once, so nothing listens when the client connects.
    auto port = std::to_string(probe.local_endpoint().port());
    probe.close();
    HttpClient client;
    auto failure = failure_of(loop, client, { .url = "http://127.0.0.1:" + port });
    // Only the prefix is compared because the connect error text depends on the OS. The URL in the
    // message gains a trailing slash.
    EXPECT_TRUE(failure.starts_with("error sending request for url (http://127.0.0.1:" + port + "/): tcp connect error: "))
        << failure;
}

TEST(HttpClient, GivesUpAtTheEarlierOfItsTimeOutAndTheRequestsDeadline)
{
    using std::chrono::seconds;
    struct Case {
        char const* what;
        std::optional<seconds> timeout;
        std::optional<seconds> deadline;
    };
    // Long enough that a loaded machine still connects within them; /slow never answers in time.
    for (auto const& c : { Case { "the client's time-out", seconds(2), std::nullopt },
             Case { "the request's deadline", std::nullopt, seconds(2) },
             Case { "a deadline before the client's time-out", seconds(600), seconds(2) } }) {
        // A fresh site for each case, so a /slow handler still waiting from one case cannot affect
        // the next.
        EchoSite site(HttpClientOptions { .timeout = c.timeout });
        auto url = site.base + "/slow";
        HttpRequest request { .url = url };
        // The deadline is an absolute steady-clock time, here 2 s after now.
        if (c.deadline)
            request.deadline = std::chrono::steady_clock::now() + *c.deadline;
        // The same message appears whichever limit fired first.
        EXPECT_EQ(failure_of(site.loop, site.client, std::move(request)),
            "error sending request for url (" + url + "): operation timed out")
            << c.what;
    }
}

TEST(HttpClient, FollowsAtMostTenRedirects)
{
    EchoSite site;
    auto const& base = site.base;
    // /hops/10 takes exactly ten redirects to reach /hops/0. The response's url is the final one,
    // not the one requested.
    auto followed = site.loop.run(site.client.request({ .url = base + "/hops/10" }));
    EXPECT_EQ(followed.body, "arrived");
    EXPECT_EQ(followed.url, base + "/hops/0");
    // From /hops/11 the tenth redirect lands on /hops/1. Following its redirect would be the
    // eleventh, so that URL is the one named.
    EXPECT_EQ(failure_of(site.loop, site.client, { .url = base + "/hops/11" }),
        "error following redirect for url (" + base + "/hops/1): too many redirects");
}

TEST(HttpClient, DropsAuthorizationWhenARedirectLeavesTheOrigin)
{
    Loop loop;
    // A second server on another port is another origin, even though the host is the same.
    auto target = serve(loop, echo_router());
    Router router;
    auto elsewhere = "http://127.0.0.1:" + port_of(target) + "/echo/x";
    // 307 to an absolute URL on the other origin. The target's echo handler prints the full echo
    // line.
    router.add("GET", "/away", [elsewhere](Request) -> Task<Response> { co_return redirect(307, elsewhere); });
    // 308 to a relative path keeps the origin. This router's echo prints only the authorization
    // header.
    router.add("GET", "/near", [](Request) -> Task<Response> { co_return redirect(308, "/echo/x"); });
    router.add("GET", "/echo/:name", [](Request request) -> Task<Response> {
        co_return Response::text(200, std::string(request.headers.get("authorization").value_or("none")));
    });
    auto origin = serve(loop, std::move(router));
    HttpClient client;
    Headers const credentials { { "Authorization", "Bearer secret" } };
    auto base = "http://127.0.0.1:" + port_of(origin);

    auto away = loop.run(client.request({ .url = base + "/away", .headers = credentials }));
    // auth=none shows the credentials were dropped on the cross-origin hop.
    EXPECT_EQ(away.body, "/echo/x accept=*/* agent=none auth=none");
    auto near = loop.run(client.request({ .url = base + "/near", .headers = credentials }));
    EXPECT_EQ(near.body, "Bearer secret");
    origin.stop();
    target.stop();
}

TEST(HttpClient, ASeeOtherTurnsAPostIntoAGetWithoutBody)
{
    Loop loop;
    Router router;
    router.add("POST", "/submit", [](Request) -> Task<Response> { co_return redirect(303, "/result"); });
    router.add("GET", "/result", [](Request request) -> Task<Response> {
        co_return Response::text(200, fmt::format("{} [{}] {}", request.method, request.body, request.headers.get("content-type").value_or("no content type")));
    });
    auto server = serve(loop, std::move(router));
    HttpClient client;
    auto response = loop.run(client.request({ .method = "POST",
        .url = "http://127.0.0.1:" + port_of(server) + "/submit",
        .headers = { { "content-type", "application/json" } },
        .body = "{}" }));
    // After the 303 the follow-up is a GET, with an empty body and no content-type.
    EXPECT_EQ(response.body, "GET [] no content type");
    server.stop();
}

// Answers count requests on one connection, each "ok", without closing it.
Task<> answer_requests(tcp::socket& socket, int count)
{
    // The buffer lives across iterations, so bytes read past one head stay for the next read.
    // erase consumes only the head, and these requests carry no body.
    std::string buffer;
    for (int i = 0; i < count; ++i) {
        auto head = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        buffer.erase(0, head);
        // No Connection: close, so the client may keep the connection for its next request.
        std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    }
}

struct ReuseCase {
    std::string name;
    std::vector<int> requests_per_connection; // what the server allows on each connection it accepts
};

TEST(HttpClient, KeepsItsConnectionAndReplacesOneTheServerClosed)
{
    // {2}: one connection serves both requests. {1, 1}: the socket is destroyed after one answer,
    // closing it, and a second connection must be accepted.
    std::vector<ReuseCase> const cases {
        { "one connection for both requests", { 2 } },
        { "the server closes after the first", { 1, 1 } },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        Loop loop;
        tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
        // Accepts only the connections of the case; a client that opened more would be refused.
        auto served = asio::co_spawn(
            loop.context(), [&]() -> Task<> {
                for (int count : item.requests_per_connection) {
                    // The socket is local to the loop body, so it closes when the iteration ends.
                    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
                    co_await answer_requests(socket, count);
                }
                // Once the acceptor is closed, any extra connection the client tries is refused,
                // which makes the client's request fail.
                acceptor.close();
            },
            asio::use_future);
        HttpClient client;
        EXPECT_EQ(loop.run(client.request({ .url = url })).body, "ok");
        EXPECT_EQ(loop.run(client.request({ .url = url })).body, "ok");
        // A bounded wait turns a hang into a failure; get() rethrows any error from the serving
        // coroutine.
        ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        served.get();
    }
}

// Writes one answer's head and then body bytes until the client goes.
Task<> answer_without_end(tcp::acceptor& acceptor, std::string head, std::string piece)
{
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string request;
    // Reads only the request head. The answer is written whatever was asked.
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    for (;;) {
        // as_tuple returns the write error instead of throwing, so the loop ends quietly once the
        // client has closed.
        auto [failure, written] = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (failure)
            co_return;
    }
}

// A body is read up to the request's bound and no further, whether its
// length is declared past the bound or it comes in chunks without end.
TEST(HttpClient, ReadsABodyOnlyUpToTheRequestsBound)
{
    struct Case {
        char const* what;
        std::string head;
        std::string piece;
        std::uint64_t limit;
        char const* shown;
    };
    // A chunk-size line of hex 1000 followed by 0x1000 bytes. Sent repeatedly, it never reaches a
    // terminating zero chunk.
    std::string const chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    // Three cases: a content-length one byte past the 1 MiB bound; endless chunks under a 64 KiB
    // bound; and no length at all, read until close, under a 3000-byte bound.
    for (auto const& c : { Case { "a declared length", "HTTP/1.1 200 OK\r\ncontent-length: 1048577\r\n\r\n",
                               std::string(4096, 'x'), 1024 * 1024, "1 MiB" },
             Case { "chunks without end", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", chunk, 64 * 1024,
                 "64 KiB" },
             Case { "a body up to the close", "HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'x'), 3000, "3000 bytes" } }) {
        SCOPED_TRACE(c.what);
        Loop loop;
        tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto served = asio::co_spawn(loop.context(), answer_without_end(acceptor, c.head, c.piece), asio::use_future);
        HttpClient client;
        HttpRequest request { .url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/" };
        request.body_limit = c.limit;
        auto const response = loop.run(client.request(std::move(request)));
        EXPECT_EQ(response.status, 200u);
        // An over-long body does not make the request throw. The response comes back with
        // body_too_large and a body_failure set, and a body no larger than the bound.
        EXPECT_TRUE(response.body_too_large);
        EXPECT_LE(response.body.size(), c.limit);
        ASSERT_TRUE(response.body_failure);
        EXPECT_EQ(response.body_failure->one_line(),
            fmt::format("error reading a body from connection: the answer is larger than {}, the most this request takes",
                c.shown));
        ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
}

// A kept connection whose server takes the next request and then keeps it
// without an answer, or closes without one. The request may have reached it
// either way: it is sent once more, on a new connection, only when the
// server may take it twice (GET, DELETE; not POST) and only when the server
// closed (a time-out says that it is slow, not that the connection was
// stale). The server counts the requests that follow the first, up to the
// test's last one, which it takes one connection after the other.
TEST(HttpClient, SendsARequestAgainOnlyWhenItMayBeTakenTwiceAndTheServerClosedWithoutAnswer)
{
    struct Case {
        std::string method;
        bool server_closes;
        int sent;
        std::string outcome;
    };
    // sent counts the times the second request reached the server. It is 2 only for GET and DELETE
    // when the server closes.
    std::vector<Case> const cases {
        { "POST", false, 1, "operation timed out" },
        { "GET", false, 1, "operation timed out" },
        { "POST", true, 1, "error sending request for url" },
        { "GET", true, 2, "ok" },
        { "DELETE", true, 2, "ok" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + (c.server_closes ? ", the server closes" : ", the server keeps it"));
        Loop loop;
        tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
        // Written by the serving coroutine and read only after served is ready.
        int sent = 0;
        auto served = asio::co_spawn(
            loop.context(), [&]() -> Task<> {
                auto first = co_await acceptor.async_accept(asio::use_awaitable);
                // The first request is answered normally, so the client keeps the connection.
                co_await answer_requests(first, 1);
                std::string buffer;
                // Takes the second request's head on the kept connection and never answers it.
                co_await asio::async_read_until(first, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
                ++sent;
                // When not closed, the socket stays open in the coroutine frame, so the client
                // waits until its deadline.
                if (c.server_closes)
                    first.close();
                for (;;) {
                    auto next = co_await acceptor.async_accept(asio::use_awaitable);
                    std::string head;
                    auto [code, size] = co_await asio::async_read_until(
                        next, asio::dynamic_buffer(head), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
                    // A connection that closes before sending a head is skipped.
                    if (code)
                        continue; // a connection that sent nothing
                    // The closing /end request comes from another client and is not counted as a
                    // resend.
                    bool const last = head.starts_with("GET /end ");
                    sent += last ? 0 : 1;
                    // Connection: close forces every later request onto a new connection.
                    std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                    co_await asio::async_write(next, asio::buffer(answer), asio::use_awaitable);
                    if (last)
                        co_return;
                }
            },
            asio::use_future);
        HttpClient client;
        EXPECT_EQ(loop.run(client.request({ .url = url })).body, "ok");
        HttpRequest request { .method = c.method, .url = url, .body = "{}" };
        // Bounds the cases where the server keeps silent to about 2 s.
        request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string outcome;
        try {
            outcome = loop.run(client.request(std::move(request))).body;
        } catch (Error const& error) {
            outcome = error.one_line();
        }
        // Matched as a substring because error texts also carry the URL.
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
        // A separate client, so /end cannot reuse the connection under test.
        HttpClient last;
        EXPECT_EQ(loop.run(last.request({ .url = url + "end" })).body, "ok");
        ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        served.get();
        EXPECT_EQ(sent, c.sent);
    }
}

// A certificate for "localhost" only, made fresh by the test.
class TlsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes a self-signed EC P-256 certificate for CN and SAN localhost, valid for 2 days, in
        // the temporary directory.
        auto made = vorla::test::run_process({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=DNS:localhost", "-keyout", (m_dir / "key.pem").string(), "-out", (m_dir / "cert.pem").string() });
        // Without a working openssl, the TLS tests are skipped rather than failed.
        if (made.status != 0)
            GTEST_SKIP() << "openssl could not make a certificate: " << made.err;
        m_server.emplace(serve(m_loop, echo_router(), TlsFiles { m_dir / "cert.pem", m_dir / "key.pem" }));
    }
    void TearDown() override
    {
        // m_server is empty when SetUp skipped.
        if (m_server)
            m_server->stop();
    }

    std::string url(std::string_view host) const { return fmt::format("https://{}:{}/echo/x", host, port_of(*m_server)); }
    std::string certificate() const { return (m_dir / "cert.pem").string(); }

    // Declared first, so it is destroyed after the server that uses its files.
    vorla::test::TempDir m_dir;
    Loop m_loop;
    std::optional<HttpServer> m_server;
};

TEST_F(TlsFixture, RefusesAnUnknownCertificateByDefault)
{
    HttpClient client;
    // A self-signed certificate is not trusted by the default verification.
    auto failure = failure_of(m_loop, client, { .url = url("localhost") });
    EXPECT_TRUE(failure.starts_with("error sending request for url (" + url("localhost") + "): tls handshake failed: "))
        << failure;
}

TEST_F(TlsFixture, TrustsTheCertificatesOfSslCertFile)
{
    // SSL_CERT_FILE is set before the client is built, since the client loads it when constructed.
    ScopedEnv trust("SSL_CERT_FILE", certificate().c_str());
    HttpClient client;
    auto response = m_loop.run(client.request({ .url = url("localhost") }));
    EXPECT_EQ(response.status, 200u);
}

TEST_F(TlsFixture, RefusesACertificateForAnotherHostName)
{
    ScopedEnv trust("SSL_CERT_FILE", certificate().c_str());
    HttpClient client;
    auto failure = failure_of(m_loop, client, { .url = url("127.0.0.1") });
    EXPECT_TRUE(failure.starts_with("error sending request for url (" + url("127.0.0.1") + "): tls handshake failed: "))
        << failure;
}

TEST_F(TlsFixture, AcceptsAnyCertificateWhenVerifyingNothing)
{
    // TlsVerification::Nothing accepts the certificate despite the host mismatch.
    HttpClient client(HttpClientOptions { .tls_verification = TlsVerification::Nothing });
    auto response = m_loop.run(client.request({ .url = url("127.0.0.1") }));
    EXPECT_EQ(response.status, 200u);
}

TEST(HttpClientSetUp, AnUnreadableSslCertFileIsAnError)
{
    vorla::test::TempDir dir;
    auto const fifo = (dir / "roots.pem").string();
    // Opening a FIFO for reading can block until a writer appears.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A missing file and a FIFO; each must fail construction with its own cause.
    for (auto [file, cause] : { std::pair<std::string, std::string> { "/nonexistent/roots.pem", "No such file or directory" },
             { fifo, fifo + " is a FIFO, not a regular file" } }) {
        ScopedEnv trust("SSL_CERT_FILE", file.c_str());
        vorla::test::expect_read_without_waiting(file, [&] {
            try {
                HttpClient client;
                ADD_FAILURE() << "built";
            } catch (Error const& error) {
                // chain() lists the context first and then the underlying cause.
                EXPECT_EQ(error.chain(),
                    (std::vector<std::string> { "load certificates from " + file + " (SSL_CERT_FILE)", cause }));
            }
        });
    }
}

}
