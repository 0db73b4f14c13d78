/*
 * Answers JSON DNS queries from a per-host table that tests fill ahead. State, shared with the
 * route and guarded by its mutex, maps normalised host names to answers and holds the silent
 * hosts. The one route records every query, then parks queries for silent hosts. It rejects those
 * without the JSON accept type or a name, and otherwise builds the resolver object, counting each
 * query per host so an answer can start at a later query.
 */
#include "fake_doh.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace vorla::test {

using core::Request;
using core::Response;
using nlohmann::json;

namespace {

// queries counts every query of the host since set_answer, of any type; addresses are given once
// that count reaches from_query.
struct Answer {
    std::vector<std::string> addresses;
    unsigned from_query = 1;
    unsigned queries = 0;
};

// DNS names compare without case and with or without the root's dot.
std::string dns_key(std::string name)
{
    // For example "A.Example.COM." and "a.example.com" both give the key "a.example.com".
    if (name.ends_with('.'))
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

}

struct FakeDoh::State {
    mutable std::mutex lock;
    std::map<std::string, Answer> answers;
    std::set<std::string> silent;
};

FakeDoh::FakeDoh()
    : m_state(std::make_shared<State>())
{
}

void FakeDoh::set_answer(std::string host, std::vector<std::string> addresses, unsigned from_query)
{
    std::lock_guard lock(m_state->lock);
    // Replaces any earlier answer and restarts its count at zero.
    m_state->answers[dns_key(std::move(host))] = { std::move(addresses), from_query, 0 };
}

void FakeDoh::set_silent(std::string host)
{
    std::lock_guard lock(m_state->lock);
    m_state->silent.insert(dns_key(std::move(host)));
}

void FakeDoh::add_routes(core::Router& router) const
{
    auto state = m_state;
    auto log = m_log;
    router.add("GET", "/dns-query", [state, log](Request request) -> core::Task<Response> {
        // A unique_lock, so it can be released before the silent wait.
        std::unique_lock lock(state->lock);
        auto const seen = log->record(request);
        auto name = seen.query_value("name");
        if (state->silent.contains(dns_key(name))) {
            // Released before suspending, so other queries are served while this one waits.
            lock.unlock();
            // Until the fake stops, which ends this wait with it.
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
            co_await never.async_wait(boost::asio::use_awaitable);
            co_return Response::text(504, "Gateway Timeout");
        }
        auto type = seen.query_value("type");
        // Without the JSON media type the resolver expects the binary wire form.
        auto accept = request.headers.get("accept");
        // Checked after logging and the silent test, so a silent host swallows even a malformed
        // query.
        if (!accept || accept->find("application/dns-json") == std::string_view::npos || name.empty())
            co_return Response::text(400, "Bad Request");

        std::vector<std::string> addresses;
        if (auto found = state->answers.find(dns_key(name)); found != state->answers.end()) {
            auto& answer = found->second;
            // The count rises before the type check, so AAAA queries also move toward from_query;
            // with from_query 2 the first query gets NXDOMAIN and the second the addresses.
            if (++answer.queries >= answer.from_query && (type.empty() || type == "A" || type == "1"))
                addresses = answer.addresses;
        }
        // Status 3 is NXDOMAIN; the question always reports type 1, whatever type was asked.
        json body { { "Status", addresses.empty() ? 3 : 0 }, { "TC", false }, { "RD", true }, { "RA", true },
            { "AD", false }, { "CD", false }, { "Question", json::array({ { { "name", name }, { "type", 1 } } }) } };
        if (!addresses.empty()) {
            json entries = json::array();
            for (auto const& address : addresses)
                entries.push_back({ { "name", name }, { "type", 1 }, { "TTL", 300 }, { "data", address } });
            body["Answer"] = std::move(entries);
        }
        Response response { 200, {}, body.dump() };
        response.headers.set("content-type", "application/dns-json");
        co_return response;
    });
}

}
