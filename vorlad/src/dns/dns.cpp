#include "vorlad/dns/dns.hpp"

#include "vorlad/config/config.hpp"
#include "vorlad/ingress/host_name.hpp"

#include <vorla-core/json_reader.hpp>
#include <vorla-core/log.hpp>
#include <vorla-core/text.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace vorla::edge {

namespace {

using namespace std::chrono_literals;
using core::Error;
using core::HttpRequest;
using core::HttpResponse;

// Without a bound, a provider that accepts and never answers would hold an
// exposure for ever.
constexpr auto api_timeout = 30s;
// A write may take the provider longer than the request that asked for it
// is given; past this bound the edge closes its connection and counts the
// write as one the provider may still carry out.
constexpr auto write_timeout = 60s;
constexpr auto resolver_timeout = 6s;
constexpr int resolver_checks = 20;
constexpr auto resolver_pause = 2s;

// The body as JSON; a body that is not JSON is the same failure whichever
// request it answered.
nlohmann::json json_body(HttpResponse const& response)
{
    try {
        return core::read_json_value(response.read_body());
    } catch (core::JsonError& error) {
        throw std::move(error).context("error decoding response body");
    }
}

// The lookups read `result` and nothing else, whatever the status.
nlohmann::json const* result_array(nlohmann::json const& body)
{
    if (!body.is_object())
        return nullptr;
    auto result = body.find("result");
    if (result == body.end() || !result->is_array())
        return nullptr;
    return &*result;
}

std::optional<std::string> string_field(nlohmann::json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The zone lookup reads `result[0].id`.
std::optional<std::string> first_id(nlohmann::json const& body)
{
    auto const* result = result_array(body);
    if (!result || result->empty() || !result->front().is_object())
        return std::nullopt;
    return string_field(result->front(), "id");
}

// Ids come from the provider's answers; encoded, an odd one still names one
// record and cannot reach another API path.
std::string path_segment(std::string_view text)
{
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            encoded += static_cast<char>(c);
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

bool is_success(unsigned status)
{
    return status >= 200 && status <= 299;
}

// An unreadable body counts as empty in a refusal message.
std::string refusal_body(HttpResponse const& response)
{
    return response.body_failure ? std::string() : response.body;
}

spdlog::logger& dns_log()
{
    return core::logger("vorlad::dns");
}

bool passed(DnsProvider::Deadline deadline)
{
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// Called from the handler of a call's failure: one that failed once the
// deadline had passed failed for want of time, and says so; any other goes
// on as it was.
[[noreturn]] void rethrow_by_deadline(Error& error, DnsProvider::Deadline deadline, std::string context)
{
    if (passed(deadline))
        throw std::move(error).context(std::move(context));
    throw;
}

}

DnsProvider::DnsProvider(
    std::string api_token, std::string zone, std::string public_ip, std::string mark, api::DnsEndpoints endpoints)
    : m_api_token(std::move(api_token))
    , m_zone(std::move(zone))
    , m_public_ip(std::move(public_ip))
    , m_mark(std::move(mark))
    , m_endpoints(std::move(endpoints))
    , m_api(core::HttpClientOptions { .timeout = api_timeout })
    , m_writes(core::HttpClientOptions { .timeout = write_timeout })
    , m_resolver(core::HttpClientOptions { .timeout = resolver_timeout })
{
}

HttpRequest DnsProvider::api_request(std::string method, std::string path, Deadline deadline) const
{
    HttpRequest request;
    request.method = std::move(method);
    request.url = m_endpoints.api_base + path;
    request.deadline = deadline;
    request.headers.add("authorization", fmt::format("Bearer {}", m_api_token));
    return request;
}

core::Task<std::string> DnsProvider::find_zone_id(Deadline deadline)
{
    {
        std::lock_guard lock(m_zone_id_lock);
        if (m_zone_id)
            co_return *m_zone_id;
    }
    auto request = api_request("GET", "/zones", deadline);
    request.query = { { "name", m_zone } };
    auto id = first_id(json_body(co_await m_api.request(std::move(request))));
    if (!id)
        throw zone_not_found_error(m_zone);
    std::lock_guard lock(m_zone_id_lock);
    m_zone_id = *id;
    co_return *id;
}

core::Task<std::optional<std::string>> DnsProvider::find_record_id(
    std::string zone_id, std::string host, Deadline deadline)
{
    auto records = co_await find_records(zone_id, host, deadline);
    if (records.empty())
        co_return std::nullopt;
    co_return records.front().id;
}

core::Task<std::vector<DnsProvider::Record>> DnsProvider::find_records(
    std::string const& zone_id, std::string const& host, Deadline deadline)
{
    auto request = api_request("GET", fmt::format("/zones/{}/dns_records", path_segment(zone_id)), deadline);
    request.query = { { "type", "A" }, { "name", host } };
    auto body = json_body(co_await m_api.request(std::move(request)));
    std::vector<Record> records;
    auto const* result = result_array(body);
    if (!result)
        co_return records;
    for (auto const& entry : *result) {
        // A record without a string id is one the edge cannot name, and
        // stops the list as the first one's would.
        auto id = entry.is_object() ? string_field(entry, "id") : std::nullopt;
        if (!id)
            break;
        records.push_back({ std::move(*id), string_field(entry, "content").value_or(""), string_field(entry, "comment") });
    }
    co_return records;
}

// A record the edge wrote carries its mark, wherever it points now; one at
// the edge's address serves the edge whoever made it.
bool DnsProvider::is_own(Record const& record) const
{
    return record.comment == m_mark || record.content == m_public_ip;
}

core::Task<HttpResponse> DnsProvider::write(HttpRequest request, WriteCourse* course)
{
    if (!course)
        co_return co_await m_api.request(std::move(request));
    request.deadline.reset();
    if (course->before_sending)
        co_await course->before_sending();
    course->sent = true;
    auto response = co_await m_writes.request(std::move(request));
    course->answered = true;
    co_return response;
}

core::Task<> DnsProvider::upsert_a_record(std::string host, Deadline deadline, WriteCourse* course, Claim claim)
{
    // The record is named as DNS compares names, whatever spelling the row has.
    host = host_key(host);
    HttpResponse response;
    try {
        auto zone_id = co_await find_zone_id(deadline);
        auto records = co_await find_records(zone_id, host, deadline);
        auto const foreign = std::find_if(records.begin(), records.end(), [&](Record const& r) { return !is_own(r); });
        if (claim == Claim::OwnRecords && foreign != records.end())
            throw ForeignRecord(host, foreign->content);
        auto const target = claim == Claim::AnyRecord ? records.begin()
                                                      : std::find_if(records.begin(), records.end(), [&](Record const& r) { return is_own(r); });
        auto request = target != records.end()
            ? api_request("PUT", fmt::format("/zones/{}/dns_records/{}", path_segment(zone_id), path_segment(target->id)), deadline)
            : api_request("POST", fmt::format("/zones/{}/dns_records", path_segment(zone_id)), deadline);
        // The mark goes with every write: an update replaces the whole record.
        nlohmann::ordered_json record { { "comment", m_mark }, { "content", m_public_ip }, { "name", host },
            { "proxied", false }, { "ttl", 1 }, { "type", "A" } };
        request.headers.add("content-type", "application/json");
        request.body = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        response = co_await write(std::move(request), course);
    } catch (ForeignRecord const&) {
        throw;
    } catch (Error& error) {
        rethrow_by_deadline(error, deadline, fmt::format("dns: the A record of {} was not written before the exposure's deadline", host));
    }
    if (!is_success(response.status))
        throw Error::format("cloudflare upsert {} failed: {}: {}", host, response.status_text(), refusal_body(response));
    dns_log().info("dns: {} -> {} (proxied=false)", host, m_public_ip);
}

core::Task<> DnsProvider::delete_host_records(std::string host, Deadline deadline, WriteCourse* course)
{
    host = host_key(host);
    HttpResponse response;
    try {
        auto zone_id = co_await find_zone_id(deadline);
        auto records = co_await find_records(zone_id, host, deadline);
        auto const own = std::find_if(records.begin(), records.end(), [&](Record const& r) { return is_own(r); });
        if (own == records.end())
            co_return;
        auto request = api_request("DELETE", fmt::format("/zones/{}/dns_records/{}", path_segment(zone_id), path_segment(own->id)), deadline);
        response = co_await write(std::move(request), course);
    } catch (Error& error) {
        rethrow_by_deadline(error, deadline, fmt::format("dns: the A record of {} was not deleted before the request's deadline", host));
    }
    if (!is_success(response.status))
        throw Error::format("cloudflare delete {} failed: {}: {}", host, response.status_text(), refusal_body(response));
    dns_log().info("dns: deleted {}", host);
}

core::Task<bool> DnsProvider::resolves(std::string const& host, Deadline deadline)
{
    HttpRequest request;
    request.url = m_endpoints.resolver_url;
    request.deadline = deadline;
    request.query = { { "name", host }, { "type", "A" } };
    request.headers.add("accept", "application/dns-json");
    nlohmann::json body;
    try {
        body = core::read_json_value((co_await m_resolver.request(std::move(request))).read_body());
    } catch (std::exception const&) {
        co_return false; // an unreachable or confused resolver only means "not yet"
    }
    if (!body.is_object())
        co_return false;
    auto answer = body.find("Answer");
    if (answer == body.end() || !answer->is_array())
        co_return false;
    for (auto const& entry : *answer) {
        if (!entry.is_object())
            continue;
        auto data = entry.find("data");
        if (data != entry.end() && data->is_string() && data->get_ref<std::string const&>() == m_public_ip)
            co_return true;
    }
    co_return false;
}

core::Task<> DnsProvider::wait_until_resolvable(std::string host, Deadline deadline)
{
    host = host_key(host);
    auto const began = std::chrono::steady_clock::now();
    auto const past_deadline = [&] { return passed(deadline); };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    int check = 1;
    for (; check <= resolver_checks && !past_deadline(); ++check) {
        if (co_await resolves(host, deadline)) {
            dns_log().info("dns: {} resolvable after {} check(s)", host, check);
            co_return;
        }
        auto pause_end = std::chrono::steady_clock::now() + resolver_pause;
        if (deadline)
            pause_end = std::min(pause_end, *deadline);
        timer.expires_at(pause_end);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // All the checks make the 40 s of their pauses; a deadline that came
    // first says how long it let the wait run.
    auto const waited = check > resolver_checks
        ? std::chrono::seconds(resolver_checks * resolver_pause)
        : std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    dns_log().warn("dns: {} still not resolvable after ~{}s; proceeding", host, waited.count());
}

ForeignRecord::ForeignRecord(std::string host, std::string content)
    : Error(fmt::format("host {} already has a DNS record that this edge did not make; it points at {}", host, content))
    , m_host(std::move(host))
    , m_content(std::move(content))
{
}

std::string record_mark(std::string_view hub_public_key)
{
    return fmt::format("vorla edge {}", hub_public_key);
}

std::shared_ptr<DnsProvider> build_dns_provider(DnsConfig const& config, std::string_view hub_public_key)
{
    if (config.provider != "cloudflare")
        throw Error::format("unsupported dns provider: {}", config.provider);
    if (config.api_token.empty())
        throw Error("dns.api_token (or VORLA_DNS_TOKEN) is required");
    if (config.public_ip.empty())
        throw Error("dns.public_ip could not be determined");
    return std::make_shared<DnsProvider>(config.api_token, config.zone, config.public_ip, record_mark(hub_public_key),
        api::dns_endpoints_from_environment());
}

Error zone_not_found_error(std::string_view zone)
{
    return Error::format("zone {} not found on this Cloudflare account", zone);
}

}
