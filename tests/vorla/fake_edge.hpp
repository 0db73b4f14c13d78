#pragma once

// A stand-in for the edge's /v1 API on loopback: the real HTTP server, the
// real JSON of the records, answers set per route by the test, and every
// request recorded as it arrived.
#include <vorla-core/http/server.hpp>
#include <vorla-api/api_records.hpp>

#include "test_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
                auto response = answer(name, request);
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
    std::optional<core::Response> answer(std::string const& route, core::Request const& request)
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ request.method, request.target, request.headers, request.body });
        if (m_token && request.headers.get("authorization") != "Bearer " + *m_token)
            return core::Response::json(401, api::to_json(api::ErrorResp { "invalid token" }));
        auto found = m_replies.find(route);
        Reply const answer = found == m_replies.end() ? Reply {} : found->second;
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

}
