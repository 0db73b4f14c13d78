// vorla-fake-services: the fake Cloudflare API v4 and the fake DoH resolver
// as a process of their own, for end-to-end tests whose edge runs in another
// network namespace.
//
//   vorla-fake-services ADDRESS:PORT [API_TOKEN]
//
// Prints "listening on ADDRESS:PORT" (the bound port, when 0 was asked) on
// standard output and serves until killed. The API answers under
// /client/v4, the resolver at /dns-query; API_TOKEN (default
// "fake-cloudflare-token") is the bearer token the API accepts. A test drives
// the fakes over HTTP, every body JSON:
//
//   POST /_fake/zones     {"name":"example.com"}                      -> {"id":"…"}
//   POST /_fake/records   {"zone_id":"…","name":"a.example.com","content":"203.0.113.7","comment":"…"}
//                         -> {"id":"…"} (type "A" and no comment unless given)
//   GET  /_fake/records   -> [{"id","zone_id","type","name","content","proxied","ttl","comment"}, …]
//   POST /_fake/failures  {"method":"PUT","status":403,"body":""}  the next PUT gets that answer
//   POST /_fake/stalls    {"method":"POST","carried_out":true}  the next POST is carried out (or
//                         not) and never answered
//   POST /_fake/slow      {"method":"DELETE","delay_ms":25000}  the next DELETE is carried out and
//                         answered only after that delay
//   POST /_fake/doh       {"host":"a.example.com","addresses":["203.0.113.7"],"from_query":1}
//                         {"host":"a.example.com","silent":true}  its queries are never answered
//   GET  /_fake/requests  -> {"cloudflare":[…],"doh":[…]}, each {"method","path","query":[[k,v]…],
//                            "headers":[[name,value]…],"body"}
//
// A control body that cannot be read is answered 400 with the reason.

#include "fake_services.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <unistd.h>

using namespace vorla;
using core::Request;
using core::Response;
using nlohmann::json;

namespace {

boost::asio::ip::tcp::endpoint parse_endpoint(std::string text)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("expected ADDRESS:PORT, got " + text);
    auto address = text.substr(0, colon);
    if (address.starts_with('[') && address.ends_with(']'))
        address = address.substr(1, address.size() - 2);
    auto port = std::stoul(text.substr(colon + 1));
    if (port > 65535)
        throw std::invalid_argument("port out of range: " + text);
    return { boost::asio::ip::make_address(address), static_cast<unsigned short>(port) };
}

json requests_json(std::vector<test::RecordedRequest> const& requests)
{
    json list = json::array();
    for (auto const& request : requests) {
        json headers = json::array();
        for (auto const& [name, value] : request.headers)
            headers.push_back({ name, value });
        json query = json::array();
        for (auto const& [key, value] : request.query)
            query.push_back({ key, value });
        list.push_back({ { "method", request.method }, { "path", request.path }, { "query", std::move(query) },
            { "headers", std::move(headers) }, { "body", request.body } });
    }
    return list;
}

// A control route: the body as JSON in, a JSON answer out, a bad body 400.
core::Handler control(std::function<json(json const&)> act)
{
    return [act = std::move(act)](Request request) -> core::Task<Response> {
        try {
            auto body = request.body.empty() ? json::object() : json::parse(request.body);
            co_return Response::json(200, act(body).dump(-1, ' ', false, json::error_handler_t::replace));
        } catch (std::exception const& error) {
            co_return Response::text(400, error.what());
        }
    };
}

void add_control_routes(core::Router& router, test::FakeCloudflare& cloudflare, test::FakeDoh& doh)
{
    router.add("POST", "/_fake/zones", control([&](json const& body) {
        return json { { "id", cloudflare.add_zone(body.at("name").get<std::string>()) } };
    }));
    router.add("POST", "/_fake/records", control([&](json const& body) {
        std::optional<std::string> comment;
        if (body.contains("comment"))
            comment = body.at("comment").get<std::string>();
        return json { { "id", cloudflare.add_record(body.at("zone_id").get<std::string>(), body.value("type", "A"), body.at("name").get<std::string>(), body.at("content").get<std::string>(), std::move(comment)) } };
    }));
    router.add("GET", "/_fake/records", control([&](json const&) {
        json list = json::array();
        for (auto const& record : cloudflare.records())
            list.push_back({ { "id", record.id }, { "zone_id", record.zone_id }, { "type", record.type },
                { "name", record.name }, { "content", record.content }, { "proxied", record.proxied },
                { "ttl", record.ttl }, { "comment", record.comment ? json(*record.comment) : json(nullptr) } });
        return list;
    }));
    router.add("POST", "/_fake/failures", control([&](json const& body) {
        cloudflare.fail_next(body.at("method").get<std::string>(), body.at("status").get<unsigned>(),
            body.value("body", std::string()));
        return json::object();
    }));
    router.add("POST", "/_fake/stalls", control([&](json const& body) {
        cloudflare.stall_next(body.at("method").get<std::string>(), body.at("carried_out").get<bool>());
        return json::object();
    }));
    router.add("POST", "/_fake/slow", control([&](json const& body) {
        cloudflare.slow_next(body.at("method").get<std::string>(), std::chrono::milliseconds(body.at("delay_ms").get<long>()));
        return json::object();
    }));
    router.add("POST", "/_fake/doh", control([&](json const& body) {
        if (body.value("silent", false))
            doh.set_silent(body.at("host").get<std::string>());
        else
            doh.set_answer(body.at("host").get<std::string>(), body.at("addresses").get<std::vector<std::string>>(),
                body.value("from_query", 1u));
        return json::object();
    }));
    router.add("GET", "/_fake/requests", control([&](json const&) {
        return json { { "cloudflare", requests_json(cloudflare.requests()) }, { "doh", requests_json(doh.requests()) } };
    }));
}

}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: vorla-fake-services ADDRESS:PORT [API_TOKEN]\n");
        return 2;
    }
    try {
        test::FakeServices services(parse_endpoint(argv[1]), add_control_routes);
        if (argc == 3)
            services.cloudflare().set_api_token(argv[2]);
        auto bound = services.endpoint();
        std::printf("listening on %s\n", fmt::format("{}:{}", bound.address().to_string(), bound.port()).c_str());
        std::fflush(stdout);
        for (;;)
            pause();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "vorla-fake-services: %s\n", error.what());
        return 1;
    }
}
