/*
 * Looks up a name's IPv4 addresses through a DNS-over-HTTPS resolver that answers in JSON.
 * doh_resolve_a sends the name and type=A as query parameters to the resolver URL read from the
 * environment, and hands any "Answer" array to collect_a_records. The result has three outcomes:
 * nullopt when no usable JSON object came back, an empty list when the reply has no "Answer"
 * array, and otherwise the data of each A record.
 */
#include "vorla/diagnose/doh_lookup.hpp"

#include <vorla-core/http/client.hpp>
#include <vorla-core/json_reader.hpp>
#include <vorla-api/dns_endpoints.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

namespace vorla::node {

namespace {

// Bounds the whole request, so an unreachable resolver gives nullopt after six seconds rather than
// hanging.
constexpr std::chrono::seconds lookup_timeout { 6 };

}

std::vector<std::string> collect_a_records(nlohmann::json const& answers)
{
    std::vector<std::string> addresses;
    if (!answers.is_array())
        return addresses;
    for (auto const& answer : answers) {
        if (!answer.is_object())
            continue;
        auto const type = answer.find("type");
        auto const data = answer.find("data");
        // In DNS, type 1 is the A record. Other answers, such as a CNAME earlier in the chain, are
        // skipped.
        if (type == answer.end() || !type->is_number_integer() || *type != 1)
            continue;
        if (data == answer.end() || !data->is_string())
            continue;
        // The data string is kept as the resolver gave it and is not checked as an address.
        addresses.push_back(data->get<std::string>());
    }
    return addresses;
}

core::Task<std::optional<std::vector<std::string>>> doh_resolve_a(std::string name)
{
    // Only a reply in the resolver's JSON form says anything about the name;
    // everything short of one leaves the question open.
    std::optional<core::HttpClient> client;
    try {
        // A client that cannot be built is treated like a reply that never came.
        client.emplace(core::HttpClientOptions { .timeout = lookup_timeout });
    } catch (std::exception const&) {
        co_return std::nullopt;
    }

    core::HttpRequest request;
    request.url = api::dns_endpoints_from_environment().resolver_url;
    request.query.emplace_back("name", std::move(name));
    request.query.emplace_back("type", "A");
    request.headers.set("accept", "application/dns-json");

    std::string body;
    try {
        // The status does not matter: an error reply with an answer still counts.
        auto response = co_await client->request(std::move(request));
        if (response.body_failure)
            co_return std::nullopt;
        body = std::move(response.body);
    } catch (std::exception const&) {
        co_return std::nullopt;
    }

    nlohmann::json value;
    try {
        value = core::read_json_value(body);
    } catch (core::JsonError const&) {
        co_return std::nullopt;
    }
    if (!value.is_object())
        co_return std::nullopt;
    auto const answers = value.find("Answer");
    // A JSON object without an "Answer" array is a real reply with no records. It gives an empty
    // list, unlike the nullopt cases above.
    if (answers == value.end() || !answers->is_array())
        co_return std::vector<std::string> {};
    co_return collect_a_records(*answers);
}

}
