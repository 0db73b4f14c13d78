/*
 * Serves an in-memory imitation of the DNS records API. One State, shared with every route and
 * guarded by its mutex, holds the zones, the records, the accepted token and queues of injected
 * failures, stalls and delays. Test-side setters fill State under that lock. add_routes wraps each
 * route in stallable, which first takes any pending delay or stall for the request's method and
 * then runs the route. Each route locks State, passes admit (log, injected failure, token, zone)
 * and, for record routes, in_zone and on_stored_record, then answers in the success or error
 * envelope.
 */
#include "fake_cloudflare.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vorla::test {

using core::Request;
using core::Response;
using nlohmann::json;

namespace {

struct Zone {
    std::string id;
    std::string name;
};

// A queued answer for the next request with this method; its status and body go out as they are,
// without the envelope.
struct Failure {
    std::string method;
    unsigned status;
    std::string body;
};

// carried_out chooses between running the route before the endless wait and only logging the
// request.
struct Stall {
    std::string method;
    bool carried_out;
};

struct Slowness {
    std::string method;
    std::chrono::milliseconds delay;
};

// Records keep only zone_id, so the caller supplies zone_name; an absent comment becomes JSON
// null.
json record_json(FakeDnsRecord const& record, std::string const& zone_name)
{
    return { { "id", record.id }, { "zone_id", record.zone_id }, { "zone_name", zone_name }, { "name", record.name },
        { "type", record.type }, { "content", record.content }, { "proxied", record.proxied }, { "ttl", record.ttl },
        { "comment", record.comment ? json(*record.comment) : json(nullptr) } };
}

std::string lower(std::string text)
{
    // Goes through unsigned char because std::tolower on a negative char value is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether a record passes the list's filters, as the API applies them.
bool passes(FakeDnsRecord const& record, RecordedRequest const& seen)
{
    // An absent or empty filter lets every record pass; a given one must equal the field in full,
    // ignoring case, so name=A.Example.com matches a.example.com but not b.a.example.com.
    auto const whole = [&](std::string const& key, std::string const& value) {
        auto wanted = seen.query_value(key);
        return wanted.empty() || lower(wanted) == lower(value);
    };
    // type compares with case, so type=a does not match a record of type A.
    if (auto type = seen.query_value("type"); !type.empty() && type != record.type)
        return false;
    if (!whole("name", record.name) || !whole("content", record.content))
        return false;
    auto const has = [&](std::string const& key) {
        return std::any_of(seen.query.begin(), seen.query.end(), [&](auto const& pair) { return pair.first == key; });
    };
    // comment.present and comment.absent act on the key alone; any value, even an empty one,
    // counts.
    if (has("comment.present") && !record.comment)
        return false;
    if (has("comment.absent") && record.comment)
        return false;
    // A record without a comment is compared as an empty comment, so it passes comment.exact with
    // an empty value and every comment.contains with one.
    auto const comment = lower(record.comment.value_or(""));
    auto const wanted = [&](char const* key) { return lower(seen.query_value(key)); };
    if (has("comment.exact") && comment != wanted("comment.exact"))
        return false;
    if (has("comment.contains") && comment.find(wanted("comment.contains")) == std::string::npos)
        return false;
    if (has("comment.startswith") && !comment.starts_with(wanted("comment.startswith")))
        return false;
    if (has("comment.endswith") && !comment.ends_with(wanted("comment.endswith")))
        return false;
    return true;
}

Response envelope(json result)
{
    // Every success is status 200 with empty errors and messages arrays.
    json body { { "success", true }, { "errors", json::array() }, { "messages", json::array() }, { "result", std::move(result) } };
    return Response::json(200, body.dump());
}

Response refusal(unsigned status, int code, std::string message)
{
    // The error form: success false, one error with this code and message, result null.
    json body { { "success", false }, { "errors", json::array({ { { "code", code }, { "message", std::move(message) } } }) },
        { "messages", json::array() }, { "result", nullptr } };
    return Response::json(status, body.dump());
}

}

// Every field is read and written only under lock; lock is mutable so the const records() can take
// it.
struct FakeCloudflare::State {
    mutable std::mutex lock;
    std::string api_token = default_api_token;
    std::vector<Zone> zones;
    std::vector<FakeDnsRecord> records;
    std::deque<Failure> failures;
    std::deque<Stall> stalls;
    std::deque<Slowness> slow;
    std::shared_ptr<RequestLog> log;
    unsigned long next_id = 0;

    // Formats the counter after bumping it, so the first id is 31 zeros then 1; zones and records
    // share the counter, so their ids never collide. Called only with lock held.
    std::string new_id() { return fmt::format("{:032x}", ++next_id); }

    Zone const* zone(std::string const& id) const
    {
        auto found = std::find_if(zones.begin(), zones.end(), [&](Zone const& z) { return z.id == id; });
        // The pointer points into zones and stays valid only while zones does not grow, so callers
        // use it at once under the lock.
        return found == zones.end() ? nullptr : &*found;
    }

    // Yields records.end() when this zone holds no such id, even if another zone does.
    auto record(std::string const& zone_id, std::string const& id)
    {
        return std::find_if(records.begin(), records.end(),
            [&](FakeDnsRecord const& r) { return r.zone_id == zone_id && r.id == id; });
    }

    // Records the request and answers what comes before the route itself:
    // an injected failure, a missing token, an unknown zone.
    std::optional<Response> admit(Request const& request, std::string const* zone_id)
    {
        // Logs before every check, so refused and failed requests also appear in the request log.
        // The caller must hold lock.
        log->record(request);
        // Failures queued for one method are answered in queue order, and before the token check,
        // so an injected failure shows even with a wrong token.
        auto failure = std::find_if(failures.begin(), failures.end(), [&](Failure const& f) { return f.method == request.method; });
        if (failure != failures.end()) {
            Response response { failure->status, {}, failure->body };
            failures.erase(failure);
            return response;
        }
        // The header must be exactly "Bearer " followed by the token; anything else gets 403 with
        // code 10000.
        if (request.headers.get("authorization") != "Bearer " + api_token)
            return refusal(403, 10000, "Authentication error");
        // zone_id is null only for the zone list; an unknown zone gets 400 with code 7003, not
        // 404.
        if (zone_id && !zone(*zone_id))
            return refusal(400, 7003, "Could not route to " + request.path + ", perhaps your object identifier is invalid?");
        return std::nullopt;
    }

    std::optional<Stall> take_stall(std::string const& method)
    {
        // Takes the lock itself because stallable calls it before any route has locked; the first
        // stall queued for the method is removed and returned.
        std::lock_guard guard(lock);
        auto stall = std::find_if(stalls.begin(), stalls.end(), [&](Stall const& s) { return s.method == method; });
        if (stall == stalls.end())
            return std::nullopt;
        auto taken = *stall;
        stalls.erase(stall);
        return taken;
    }

    std::optional<std::chrono::milliseconds> take_delay(std::string const& method)
    {
        std::lock_guard guard(lock);
        auto found = std::find_if(slow.begin(), slow.end(), [&](Slowness const& s) { return s.method == method; });
        if (found == slow.end())
            return std::nullopt;
        auto delay = found->delay;
        slow.erase(found);
        return delay;
    }

    // A route under /zones/:zone: admitted, then carried out by act on the zone's id.
    template <typename Act>
    Response in_zone(Request const& request, Act const& act)
    {
        // The lock is held through admit and act, so act has sole access to zones and records and
        // must not lock again, since std::mutex is not recursive.
        std::lock_guard guard(lock);
        auto const& zone_id = request.path_param("zone");
        if (auto early = admit(request, &zone_id))
            return *early;
        return act(zone_id);
    }

    // A route on one stored record: carried out by act on the record when the zone holds it.
    template <typename Act>
    Response on_stored_record(Request const& request, Act const& act)
    {
        return in_zone(request, [&](std::string const& zone_id) {
            auto stored = record(zone_id, request.path_param("id"));
            // Checked only after admit, so a wrong token or unknown zone wins over a missing
            // record.
            if (stored == records.end())
                return refusal(404, 81044, "Record does not exist.");
            return act(stored);
        });
    }

    // The record of a creation or update body; nullopt when it is not one.
    static std::optional<FakeDnsRecord> read_record(Request const& request)
    {
        // The content type must be exactly application/json, so one with a charset parameter gets
        // the body refused.
        if (request.headers.get("content-type") != "application/json")
            return std::nullopt;
        // Parsing without exceptions turns malformed JSON into a discarded value, which then fails
        // is_object.
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("type") || !body["type"].is_string() || !body.contains("name")
            || !body["name"].is_string() || !body.contains("content") || !body["content"].is_string())
            return std::nullopt;
        auto comment = body.find("comment");
        // comment may be absent, a string or null; any other type rejects the whole body.
        if (comment != body.end() && !comment->is_string() && !comment->is_null())
            return std::nullopt;
        FakeDnsRecord record;
        record.type = body["type"];
        record.name = body["name"];
        record.content = body["content"];
        // Left-out proxied and ttl fall back to false and 1, so a PUT without them resets them on
        // the stored record.
        record.proxied = body.value("proxied", false);
        record.ttl = body.value("ttl", 1L);
        if (comment != body.end() && comment->is_string())
            record.comment = comment->get<std::string>();
        return record;
    }
};

FakeCloudflare::FakeCloudflare()
    : m_state(std::make_shared<State>())
{
    // admit records into the same log the base class holds, so requests seen by the routes appear
    // there.
    m_state->log = m_log;
}

void FakeCloudflare::set_api_token(std::string token)
{
    // Each setter locks because route handlers on the server's threads read the same state.
    std::lock_guard lock(m_state->lock);
    m_state->api_token = std::move(token);
}

std::string FakeCloudflare::add_zone(std::string name)
{
    std::lock_guard lock(m_state->lock);
    auto id = m_state->new_id();
    m_state->zones.push_back({ id, std::move(name) });
    return id;
}

std::string FakeCloudflare::add_record(std::string zone_id, std::string type, std::string name, std::string content,
    std::optional<std::string> comment)
{
    std::lock_guard lock(m_state->lock);
    auto id = m_state->new_id();
    // A record added here is unproxied with ttl 1.
    m_state->records.push_back(
        { id, std::move(zone_id), std::move(type), std::move(name), std::move(content), false, 1, std::move(comment) });
    return id;
}

std::vector<FakeDnsRecord> FakeCloudflare::records() const
{
    std::lock_guard lock(m_state->lock);
    // Returns a copy, so a test can read it while handlers keep changing records.
    return m_state->records;
}

void FakeCloudflare::fail_next(std::string method, unsigned status, std::string body)
{
    std::lock_guard lock(m_state->lock);
    // Appended behind any pending failures, so two calls for one method answer the next two such
    // requests in turn.
    m_state->failures.push_back({ std::move(method), status, std::move(body) });
}

void FakeCloudflare::stall_next(std::string method, bool carried_out)
{
    std::lock_guard lock(m_state->lock);
    m_state->stalls.push_back({ std::move(method), carried_out });
}

void FakeCloudflare::slow_next(std::string method, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_state->lock);
    m_state->slow.push_back({ std::move(method), delay });
}

namespace {

// A route that answers at once, unless the test slows or stalls its request.
core::Handler stallable(std::shared_ptr<FakeCloudflare::State> state, std::function<Response(Request const&)> route)
{
    return [state, route](Request request) -> core::Task<Response> {
        // A delay wins over a stall for the same method: the delayed request runs its route after
        // the wait, and the stall stays queued for a later request.
        if (auto delay = state->take_delay(request.method)) {
            // The wait runs on the coroutine's executor and holds no lock; the route runs
            // afterwards even if the client has left.
            boost::asio::steady_timer later(co_await boost::asio::this_coro::executor, *delay);
            co_await later.async_wait(boost::asio::use_awaitable);
            co_return route(request);
        }
        auto stall = state->take_stall(request.method);
        if (!stall)
            co_return route(request);
        // With carried_out the route runs, logs the request and changes state, and its answer is
        // dropped; otherwise only the log entry is made, under the lock admit also logs under.
        if (stall->carried_out) {
            route(request);
        } else {
            std::lock_guard lock(state->lock);
            state->log->record(request);
        }
        // Until the fake stops, which ends this wait with it.
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(boost::asio::use_awaitable);
        // Reached only if the day-long timer expires while the server still runs.
        co_return Response::text(504, "Gateway Timeout");
    };
}

}

void FakeCloudflare::add_routes(core::Router& router) const
{
    // Each handler captures its own copy of the shared_ptr, so State lives as long as any handler
    // does.
    auto state = m_state;
    router.add("GET", "/client/v4/zones", stallable(state, [state](Request const& request) {
        std::lock_guard lock(state->lock);
        if (auto early = state->admit(request, nullptr))
            return *early;
        // Only the query is filled in, enough for query_value; the name filter matches zone names
        // exactly, with case.
        RecordedRequest const seen { .query = decode_query(request.query) };
        auto name = seen.query_value("name");
        json result = json::array();
        for (auto const& zone : state->zones)
            if (name.empty() || zone.name == name)
                result.push_back({ { "id", zone.id }, { "name", zone.name }, { "status", "active" } });
        return envelope(std::move(result));
    }));
    router.add("GET", "/client/v4/zones/:zone/dns_records", stallable(state, [state](Request const& request) {
        auto const list = [&](std::string const& zone_id) {
            RecordedRequest const seen { .query = decode_query(request.query) };
            json result = json::array();
            for (auto const& record : state->records)
                if (record.zone_id == zone_id && passes(record, seen))
                    result.push_back(record_json(record, state->zone(zone_id)->name));
            return envelope(std::move(result));
        };
        return state->in_zone(request, list);
    }));
    router.add("POST", "/client/v4/zones/:zone/dns_records", stallable(state, [state](Request const& request) {
        auto const create = [&](std::string const& zone_id) {
            auto record = State::read_record(request);
            if (!record)
                return refusal(400, 9207, "Request body is invalid.");
            // Any id or zone_id in the body is never read: a fresh id and the path's zone are set.
            record->id = state->new_id();
            record->zone_id = zone_id;
            state->records.push_back(*record);
            return envelope(record_json(*record, state->zone(zone_id)->name));
        };
        return state->in_zone(request, create);
    }));
    router.add("PUT", "/client/v4/zones/:zone/dns_records/:id", stallable(state, [state](Request const& request) {
        auto const replace = [&](auto stored) {
            auto record = State::read_record(request);
            if (!record)
                return refusal(400, 9207, "Request body is invalid.");
            // Keeps the stored id and zone and overwrites every other field, so a field left out
            // of the body takes read_record's default.
            record->id = stored->id;
            record->zone_id = stored->zone_id;
            *stored = *record;
            return envelope(record_json(*record, state->zone(record->zone_id)->name));
        };
        return state->on_stored_record(request, replace);
    }));
    router.add("DELETE", "/client/v4/zones/:zone/dns_records/:id", stallable(state, [state](Request const& request) {
        auto const erase = [&](auto stored) {
            // The id is copied before erase, since erasing invalidates stored.
            json result { { "id", stored->id } };
            state->records.erase(stored);
            return envelope(std::move(result));
        };
        return state->on_stored_record(request, erase);
    }));
}

}
