#pragma once

// A stand-in for the edge's /v1 API on loopback: the real HTTP server, the
// real JSON of the records, answers set per route by the test, and every
// request recorded as it arrived.
#include <vorla-core/http/server.hpp>
#include <vorla-api/api_records.hpp>

#include "test_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorla::test {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent, still percent-encoded
    core::Headers headers;
    std::string body;
};

struct Reply {
    unsigned status = 200;
    std::string body = "{\"ok\":true}";
    bool json = true;
    // Taken and never answered, as by an edge that has stopped answering.
    bool silent = false;
    // How long the edge takes to answer, as one whose store is busy.
    std::chrono::milliseconds delay {};
};

class FakeEdge {
public:
    // Routes are named as "GET /v1/nodes", with the edge's own patterns.
    static constexpr char const* routes[][2] = {
        { "POST", "/v1/register" },
        { "POST", "/v1/check" },
        { "GET", "/v1/nodes" },
        { "POST", "/v1/nodes/:id/heartbeat" },
        { "POST", "/v1/nodes/:id/services" },
        { "DELETE", "/v1/nodes/:id/services/:name" },
        { "DELETE", "/v1/nodes/:id" },
    };

    explicit FakeEdge(std::optional<std::string> token = std::nullopt)
        : m_token(std::move(token))
        , m_server(bind())
    {
        m_server.start();
    }
    ~FakeEdge() { m_server.stop(); }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_server.local_endpoint().port()); }
    Loop& loop() { return m_loop; }

    void reply(std::string const& route, Reply answer)
    {
        std::lock_guard lock(m_mutex);
        m_replies[route] = std::move(answer);
    }
    void reply_nodes(api::NodesResp const& nodes) { reply("GET /v1/nodes", { 200, api::to_json(nodes) }); }
    void reply_check(api::CheckResp const& check) { reply("POST /v1/check", { 200, api::to_json(check) }); }

    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    core::HttpServer bind()
    {
        core::Router router;
        for (auto const& [method, pattern] : routes) {
            auto name = fmt::format("{} {}", method, pattern);
            router.add(method, pattern, [this, name](core::Request request) -> core::Task<core::Response> {
                std::chrono::milliseconds delay {};
                auto response = answer(name, request, delay);
                if (delay.count() > 0) {
                    boost::asio::steady_timer busy(co_await boost::asio::this_coro::executor, delay);
                    co_await busy.async_wait(boost::asio::use_awaitable);
                }
                if (!response) {
                    // Until the fake goes, which ends this wait with it.
                    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
                    co_await never.async_wait(boost::asio::use_awaitable);
                    co_return core::Response::text(504, "");
                }
                co_return std::move(*response);
            });
        }
        return core::HttpServer::bind(m_loop.context().get_executor(),
            { boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0) }, std::move(router));
    }

    // Nothing for a silent route.
    std::optional<core::Response> answer(
        std::string const& route, core::Request const& request, std::chrono::milliseconds& delay)
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ request.method, request.target, request.headers, request.body });
        if (m_token && request.headers.get("authorization") != "Bearer " + *m_token)
            return core::Response::json(401, api::to_json(api::ErrorResp { "invalid token" }));
        auto found = m_replies.find(route);
        Reply const answer = found == m_replies.end() ? Reply {} : found->second;
        delay = answer.delay;
        if (answer.silent)
            return std::nullopt;
        return answer.json ? core::Response::json(answer.status, answer.body)
                           : core::Response::text(answer.status, answer.body);
    }

    Loop m_loop;
    std::optional<std::string> m_token;
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::vector<RecordedRequest> m_requests;
    core::HttpServer m_server;
};

// An edge whose every answer, on every route, is a 200 that never ends: its
// body sent a byte a second under a Content-Length it never reaches, or
// chunk after chunk for as long as the node reads. Raw HTTP/1.1 on loopback,
// since the real server sends only whole answers.
class EndlessEdge {
public:
    enum class Body { Trickled,
        Chunked };

    explicit EndlessEdge(Body body)
        : m_acceptor(m_loop.context(), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        boost::asio::co_spawn(m_loop.context(), accept(body), boost::asio::detached);
    }
    ~EndlessEdge()
    {
        m_loop.run([](boost::asio::ip::tcp::acceptor& acceptor) -> core::Task<> {
            acceptor.close();
            co_return;
        }(m_acceptor));
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_acceptor.local_endpoint().port()); }

    // "GET /v1/nodes", one for each request head that arrived.
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    core::Task<> accept(Body body)
    {
        for (;;) {
            auto [failure, socket] = co_await m_acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (failure)
                co_return;
            boost::asio::co_spawn(m_loop.context(), answer(std::move(socket), body), boost::asio::detached);
        }
    }

    core::Task<> answer(boost::asio::ip::tcp::socket socket, Body body)
    {
        using boost::asio::use_awaitable;
        std::string head;
        try {
            co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", use_awaitable);
            {
                std::lock_guard lock(m_mutex);
                auto line = head.substr(0, head.find(" HTTP/"));
                m_requests.push_back(line);
            }
            if (body == Body::Trickled) {
                co_await boost::asio::async_write(socket,
                    boost::asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                                         "content-length: 100000\r\n\r\n")),
                    use_awaitable);
                boost::asio::steady_timer second(socket.get_executor());
                for (;;) {
                    co_await boost::asio::async_write(socket, boost::asio::buffer(std::string_view(" ")), use_awaitable);
                    second.expires_after(std::chrono::seconds(1));
                    co_await second.async_wait(use_awaitable);
                }
            }
            co_await boost::asio::async_write(socket,
                boost::asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                                     "transfer-encoding: chunked\r\n\r\n")),
                use_awaitable);
            std::string const chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
            for (;;)
                co_await boost::asio::async_write(socket, boost::asio::buffer(chunk), use_awaitable);
        } catch (boost::system::system_error const&) {
            // The node closed the connection.
        }
    }

    Loop m_loop;
    boost::asio::ip::tcp::acceptor m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

}
