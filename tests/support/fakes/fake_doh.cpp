#include "fake_doh.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace vorla::test {

using core::Request;
using core::Response;
using nlohmann::json;

namespace {

struct Answer {
    std::vector<std::string> addresses;
    unsigned from_query = 1;
    unsigned queries = 0;
};

// DNS names compare without case and with or without the root's dot.
std::string dns_key(std::string name)
{
    if (name.ends_with('.'))
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

}

struct FakeDoh::State {
    mutable std::mutex lock;
    std::map<std::string, Answer> answers;
};

FakeDoh::FakeDoh()
    : m_state(std::make_shared<State>())
{
}

void FakeDoh::set_answer(std::string host, std::vector<std::string> addresses, unsigned from_query)
{
    std::lock_guard lock(m_state->lock);
    m_state->answers[dns_key(std::move(host))] = { std::move(addresses), from_query, 0 };
}

void FakeDoh::add_routes(core::Router& router) const
{
    auto state = m_state;
    auto log = m_log;
    router.add("GET", "/dns-query", [state, log](Request request) -> core::Task<Response> {
        std::lock_guard lock(state->lock);
        auto const seen = log->record(request);
        auto name = seen.query_value("name");
        auto type = seen.query_value("type");
        // Without the JSON media type the resolver expects the binary wire form.
        auto accept = request.headers.get("accept");
        if (!accept || accept->find("application/dns-json") == std::string_view::npos || name.empty())
            co_return Response::text(400, "Bad Request");

        std::vector<std::string> addresses;
        if (auto found = state->answers.find(dns_key(name)); found != state->answers.end()) {
            auto& answer = found->second;
            if (++answer.queries >= answer.from_query && (type.empty() || type == "A" || type == "1"))
                addresses = answer.addresses;
        }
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
