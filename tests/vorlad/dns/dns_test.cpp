/*
 * Tests the DNS provider against fake Cloudflare and DNS-over-HTTPS services. It covers how the
 * provider is built, how A records are written and deleted, which records the edge may touch,
 * failure messages, request deadlines and the wait for a name to resolve. The Dns fixture seeds
 * two zones in the fake and builds each provider after pointing it at the fakes through
 * environment variables. Each test runs its asynchronous body through run() on a fresh runtime,
 * then inspects the requests and records the fake kept and the log lines DnsEvents caught.
 */
#include "vorlad/dns/dns.hpp"

#include "fakes/fake_services.hpp"
#include "log_events.hpp"
#include "vorlad/config/config.hpp"

#include <vorla-core/log.hpp>
#include <vorla-core/runtime.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>

using namespace vorla;
using namespace vorla::edge;
using test::FakeCloudflare;
using test::RecordedRequest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

namespace {

// The address every built provider is given; the tests expect each written record's content to be
// exactly this.
constexpr char const* public_ip = "203.0.113.7";
// Passed to build_dns_provider and record_mark; the comment the provider writes on a record is
// "vorla edge " followed by this key, as the upsert test's body shows.
constexpr char const* hub_key = "the hub key of this edge";
// Nothing listens on port 1 of the loopback address.
constexpr char const* unreachable = "http://127.0.0.1:1";

// The provider's kept connections belong to the runtime they were opened on,
// so each test builds its provider inside the task it runs.
void run(std::function<core::Task<>()> body)
{
    // A new runtime per call, so no connection or cached zone id survives from one body to the
    // next.
    core::Runtime runtime;
    // Returns only once the body's task has finished, so the checks after run() see every request
    // it made.
    runtime.block_on(std::move(body));
}

// The events of target vorlad::dns while the object lives.
struct DnsEvents : test::LogEvents {
    // Captures only events of the named target; lines() yields them as "level message", e.g. "info
    // dns: ...".
    DnsEvents()
        : LogEvents("vorlad::dns")
    {
    }
};

// Fixture whose fake account holds two zones, so a zone lookup must pick the one it asked for by
// name.
class Dns : public testing::Test {
protected:
    Dns()
    {
        // Kept because record paths include the zone id, e.g. /client/v4/zones/<id>/dns_records.
        m_zone_id = m_fakes.cloudflare().add_zone("example.com");
        m_fakes.cloudflare().add_zone("example.org");
    }

    // Built as the edge builds it: endpoints from the environment.
    std::shared_ptr<DnsProvider> provider(std::string zone = "example.com", std::string api_base = {})
    {
        DnsConfig config;
        config.zone = std::move(zone);
        config.api_token = FakeCloudflare::default_api_token;
        config.public_ip = public_ip;
        // The last argument 1 overwrites any earlier value, so each call replaces the endpoint set
        // by the previous one; an empty api_base means the fake's own base.
        setenv("VORLA_CLOUDFLARE_API", (api_base.empty() ? m_fakes.api_base() : api_base).c_str(), 1);
        setenv("VORLA_DOH_URL", m_fakes.doh_url().c_str(), 1);
        // The variables are set before building so the new provider takes its endpoints from them;
        // they stay set in the process afterwards.
        return build_dns_provider(config, hub_key);
    }

    FakeCloudflare& cloudflare() { return m_fakes.cloudflare(); }

    // Suffix match: "/zones" selects the zone lookups only, because record paths end in
    // "/dns_records" or a record id.
    std::vector<RecordedRequest> requests_to(std::string const& path_end) const
    {
        std::vector<RecordedRequest> matching;
        for (auto& request : m_fakes.cloudflare().requests())
            if (request.path.ends_with(path_end))
                matching.push_back(request);
        return matching;
    }

    // Contents come back in the fake's storage order, which the ElementsAre checks rely on.
    std::vector<std::string> record_contents(std::string const& host) const
    {
        std::vector<std::string> contents;
        for (auto const& record : m_fakes.cloudflare().records())
            if (record.name == host)
                contents.push_back(record.content);
        return contents;
    }

    test::FakeServices m_fakes;
    std::string m_zone_id;
};

// The failing cases show the order of the checks: the provider name is compared exactly, so
// "Cloudflare" fails, then an empty token, then an empty address. A token of spaces still builds,
// since only an empty one is refused.
TEST(BuildDnsProvider, ChecksProviderThenTokenThenAddress)
{
    struct Case {
        std::string provider;
        std::string api_token;
        std::string public_ip;
        std::string error; // empty: built
    };
    Case const cases[] = {
        { "Cloudflare", "token", "203.0.113.7", "unsupported dns provider: Cloudflare" },
        { "cloudflare", "", "", "dns.api_token (or VORLA_DNS_TOKEN) is required" },
        { "cloudflare", "token", "", "dns.public_ip could not be determined" },
        { "cloudflare", "   ", "203.0.113.7", "" },
    };
    for (auto const& c : cases) {
        DnsConfig config;
        config.provider = c.provider;
        config.zone = "example.com";
        config.api_token = c.api_token;
        config.public_ip = c.public_ip;
        if (c.error.empty()) {
            // A built provider reports the address it was configured with.
            EXPECT_EQ(build_dns_provider(config, hub_key)->public_ip(), c.public_ip);
            continue;
        }
        try {
            build_dns_provider(config, hub_key);
            // Reached only when the build did not throw for a case that expects an error.
            ADD_FAILURE() << "built with provider " << c.provider;
        } catch (core::Error const& error) {
            EXPECT_EQ(error.one_line(), c.error);
        }
    }
}

// The first upsert looks up the zone, finds no record and POSTs one. The second reuses the zone
// id, finds the record and PUTs to its id, which makes five requests in all.
TEST_F(Dns, UpsertCreatesTheRecordThenUpdatesItWithoutAskingForTheZoneAgain)
{
    DnsEvents events;
    run([&]() -> core::Task<> {
        auto dns = provider();
        co_await dns->upsert_a_record("app.example.com");
        co_await dns->upsert_a_record("app.example.com"); // same content: still written
    });

    auto requests = cloudflare().requests();
    std::vector<std::string> methods;
    for (auto const& request : requests) {
        methods.push_back(request.method + " " + request.path);
        EXPECT_EQ(request.headers.get("authorization"), std::string("Bearer ") + FakeCloudflare::default_api_token);
    }
    auto records = "/client/v4/zones/" + m_zone_id + "/dns_records";
    // The single record the POST made; the second upsert must address it by this id.
    auto record_id = cloudflare().records().at(0).id;
    EXPECT_THAT(methods, ElementsAre("GET /client/v4/zones", "GET " + records, "POST " + records, "GET " + records, "PUT " + records + "/" + record_id));
    // The zone is looked up by name, and records by type A together with the host name.
    EXPECT_EQ(requests[0].query, (decltype(requests[0].query) { { "name", "example.com" } }));
    EXPECT_EQ(requests[1].query, (decltype(requests[1].query) { { "type", "A" }, { "name", "app.example.com" } }));
    for (auto const& write : { requests[2], requests[4] }) {
        EXPECT_EQ(write.headers.get("content-type"), "application/json");
        // The POST and the PUT send the same body: keys in alphabetical order, ttl 1, not proxied
        // and the edge's comment.
        EXPECT_EQ(write.body, R"({"comment":"vorla edge the hub key of this edge","content":"203.0.113.7","name":"app.example.com","proxied":false,"ttl":1,"type":"A"})");
    }
    EXPECT_THAT(record_contents("app.example.com"), ElementsAre(public_ip));
    // One info line per upsert, including the one that changed nothing.
    EXPECT_THAT(events.lines(), ElementsAre("info dns: app.example.com -> 203.0.113.7 (proxied=false)", "info dns: app.example.com -> 203.0.113.7 (proxied=false)"));
}

// A row stored before hosts were checked may keep capitals and a trailing dot.
TEST_F(Dns, NamesTheRecordInLowerCaseWithoutTheTrailingDot)
{
    // Names are lowered and lose a trailing dot before any lookup, so all three spellings reach
    // one record.
    run([&]() -> core::Task<> {
        auto dns = provider();
        co_await dns->upsert_a_record("RACE1.example.com.");
        EXPECT_THAT(record_contents("race1.example.com"), ElementsAre(public_ip));
        co_await dns->upsert_a_record("race1.Example.COM");
        // Still one record: the second spelling found the first record and updated it.
        EXPECT_EQ(cloudflare().records().size(), 1u);
        co_await dns->delete_host_records("Race1.example.com.");
        EXPECT_THAT(cloudflare().records(), IsEmpty());
    });
    // Every record lookup sent the normalised name.
    for (auto const& request : cloudflare().requests()) {
        if (request.method == "GET" && request.path.ends_with("/dns_records")) {
            EXPECT_EQ(request.query_value("name"), "race1.example.com");
        }
    }
}

// Seeds the edge's marked record at another address first, an unmarked record already at the
// edge's address, and a TXT record that is never touched.
TEST_F(Dns, OnlyTheFirstOfTwoRecordsIsUpdatedAndEachDeletionRemovesOne)
{
    cloudflare().add_record(m_zone_id, "A", "two.example.com", "198.51.100.1", record_mark(hub_key));
    cloudflare().add_record(m_zone_id, "A", "two.example.com", public_ip);
    cloudflare().add_record(m_zone_id, "TXT", "two.example.com", "not an address");
    DnsEvents events;
    run([&]() -> core::Task<> {
        auto dns = provider();
        co_await dns->upsert_a_record("two.example.com");
        EXPECT_THAT(record_contents("two.example.com"), ElementsAre(public_ip, public_ip, "not an address"));

        // Each deletion removes one A record, in storage order, so two calls are needed to clear
        // both.
        co_await dns->delete_host_records("two.example.com");
        EXPECT_THAT(record_contents("two.example.com"), ElementsAre(public_ip, "not an address"));
        co_await dns->delete_host_records("two.example.com");
        EXPECT_THAT(record_contents("two.example.com"), ElementsAre("not an address"));

        // Nothing left to delete: no request beyond the lookup, nothing logged.
        cloudflare().clear_requests();
        co_await dns->delete_host_records("two.example.com");
        // The zone id is cached, so the only request is the record lookup; no DELETE follows and
        // nothing is logged.
        EXPECT_EQ(cloudflare().requests().size(), 1u);
    });
    EXPECT_THAT(events.lines(), ElementsAre("info dns: two.example.com -> 203.0.113.7 (proxied=false)", "info dns: deleted two.example.com", "info dns: deleted two.example.com"));
}

// A record is the edge's own when it carries the edge's mark, wherever it
// points, or points at the edge's address; no other is changed or deleted.
TEST_F(Dns, OnlyTheEdgesOwnRecordsAreChangedOrDeleted)
{
    // Two marks: this edge's own and that of another hub key, which counts as foreign.
    std::string const mine = record_mark(hub_key);
    std::string const theirs = record_mark("the hub key of another edge");
    struct Existing {
        std::string content;
        std::optional<std::string> comment;
    };
    struct Case {
        std::string name;
        std::vector<Existing> existing;
        DnsProvider::Claim claim;
        std::string refusal;               // empty: the upsert writes
        std::vector<std::string> upserted; // "content comment" of the host's records after the upsert
        std::vector<std::string> deleted;  // ... after a deletion, from the records as they were
    };
    // What an edge-written record looks like in records_of: its address, a space and its mark.
    auto const own = "203.0.113.7 " + mine;
    // A format string whose {} is filled with the host at the comparison below through
    // fmt::runtime.
    auto const refused_at = [](std::string const& address) {
        return "host {} already has a DNS record that this edge did not make; it points at " + address;
    };
    // AnyRecord lets the upsert take over a record the edge does not own; only the last case uses
    // it.
    auto const any = DnsProvider::Claim::AnyRecord;
    auto const only_own = DnsProvider::Claim::OwnRecords;
    // Traces: a record marked by this edge is owned even at its old address and is rewritten. An
    // unmarked record at the edge's address is owned too, and its hand-made comment is replaced by
    // the mark. A foreign record anywhere among the host's records refuses the upsert and survives
    // deletion, while owned records before it are deleted. With AnyRecord the upsert overwrites
    // the foreign record, yet deletion still leaves it.
    Case const cases[] = {
        { "the operator's record elsewhere", { { "198.51.100.7", std::nullopt } }, only_own, refused_at("198.51.100.7"),
            { "198.51.100.7 -" }, { "198.51.100.7 -" } },
        { "another edge's record elsewhere", { { "198.51.100.8", theirs } }, only_own, refused_at("198.51.100.8"),
            { "198.51.100.8 " + theirs }, { "198.51.100.8 " + theirs } },
        { "the operator's record at the edge's address", { { public_ip, "made by hand" } }, only_own, "", { own }, {} },
        { "the edge's record at its old address", { { "198.51.100.9", mine } }, only_own, "", { own }, {} },
        { "the edge's record before the operator's", { { "198.51.100.9", mine }, { "198.51.100.7", std::nullopt } },
            only_own, refused_at("198.51.100.7"), { "198.51.100.9 " + mine, "198.51.100.7 -" }, { "198.51.100.7 -" } },
        { "the operator's record before the edge's", { { "198.51.100.7", std::nullopt }, { public_ip, std::nullopt } },
            only_own, refused_at("198.51.100.7"), { "198.51.100.7 -", "203.0.113.7 -" }, { "198.51.100.7 -" } },
        { "a record the operator asked the edge to keep", { { "198.51.100.7", std::nullopt } }, any, "", { own },
            { "198.51.100.7 -" } },
    };
    // Formats each of a host's records as "content comment", with "-" for a missing comment.
    auto const records_of = [&](std::string const& host) {
        std::vector<std::string> found;
        for (auto const& record : cloudflare().records())
            if (record.name == host)
                found.push_back(record.content + " " + record.comment.value_or("-"));
        return found;
    };
    // Each case on hosts of its own: one for the upsert, one for the deletion.
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const upserted = fmt::format("u{}.example.com", index);
        // index gives each case its own u<n> and d<n> hosts, so no case sees another's records.
        auto const deleted = fmt::format("d{}.example.com", index++);
        // Both hosts start with the same records, so the deletion is judged on the records as they
        // were before any upsert.
        for (auto const& host : { upserted, deleted })
            for (auto const& record : c.existing)
                cloudflare().add_record(m_zone_id, "A", host, record.content, record.comment);
        // Clears the log so the GET-only check below sees this case's upsert alone.
        cloudflare().clear_requests();
        std::string refusal;
        run([&]() -> core::Task<> {
            auto dns = provider();
            try {
                co_await dns->upsert_a_record(upserted, std::nullopt, nullptr, c.claim);
            } catch (ForeignRecord const& foreign) {
                refusal = foreign.one_line();
                EXPECT_EQ(foreign.host(), upserted);
            }
        });
        EXPECT_EQ(refusal, c.refusal.empty() ? "" : fmt::format(fmt::runtime(c.refusal), upserted));
        EXPECT_EQ(records_of(upserted), c.upserted);
        auto const sent = cloudflare().requests();
        // A refusal is decided from lookups alone: nothing is written before the host is refused.
        if (!refusal.empty())
            EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](RecordedRequest const& r) { return r.method == "GET"; }));

        run([&]() -> core::Task<> {
            auto dns = provider();
            co_await dns->delete_host_records(deleted);
        });
        EXPECT_EQ(records_of(deleted), c.deleted);
    }
}

// A missing zone is not remembered. The first upsert fails, the zone is added, and the second
// upsert looks it up again and succeeds, giving two zone requests.
TEST_F(Dns, AMissingZoneIsAskedForAgainOnTheNextCall)
{
    run([&]() -> core::Task<> {
        auto dns = provider("later.example");
        std::string error;
        try {
            co_await dns->upsert_a_record("app.later.example");
        } catch (core::Error const& failure) {
            error = failure.one_line();
        }
        EXPECT_EQ(error, "zone later.example not found on this Cloudflare account");
        // The same message comes from zone_not_found_error, so callers can build or compare it.
        EXPECT_EQ(zone_not_found_error("later.example").one_line(), error);

        cloudflare().add_zone("later.example");
        co_await dns->upsert_a_record("app.later.example");
    });
    EXPECT_EQ(requests_to("/zones").size(), 2u);
    EXPECT_THAT(record_contents("app.later.example"), ElementsAre(public_ip));
}

TEST_F(Dns, FailuresCarryTheProviderAnswerOrTheClientError)
{
    enum class Call { Upsert,
        Delete };
    struct Case {
        std::string name;
        std::function<void(FakeCloudflare&, std::string const& zone_id)> arrange;
        Call call;
        std::string api_base; // empty: the fake
        std::function<void(std::string const&)> check;
    };
    // is and starts turn an expected message into a check for the exact text or its prefix.
    auto is = [](std::string expected) { return [expected](std::string const& e) { EXPECT_EQ(e, expected); }; };
    auto starts = [](std::string expected) { return [expected](std::string const& e) { EXPECT_THAT(e, StartsWith(expected)); }; };
    // A marked record for the host, so the upsert takes the PUT path and the deletion has
    // something to delete.
    auto existing = [](FakeCloudflare& api, std::string const& zone_id) {
        api.add_record(zone_id, "A", "h.example.com", "198.51.100.1", record_mark(hub_key));
    };
    // An error object or a rejected token on the zone lookup is reported as the zone not being
    // found. A body that is not JSON or an unreachable API yields the HTTP client's own error text
    // instead.
    Case const cases[] = {
        { "creation refused with an empty body",
            [](FakeCloudflare& api, auto&) { api.fail_next("POST", 403, ""); }, Call::Upsert, {},
            is("cloudflare upsert h.example.com failed: 403 Forbidden: ") },
        { "update refused with a body",
            [&](FakeCloudflare& api, auto& zone) { existing(api, zone); api.fail_next("PUT", 400, R"({"success":false})"); },
            Call::Upsert, {}, is(R"(cloudflare upsert h.example.com failed: 400 Bad Request: {"success":false})") },
        { "deletion refused",
            [&](FakeCloudflare& api, auto& zone) { existing(api, zone); api.fail_next("DELETE", 500, "boom"); },
            Call::Delete, {}, is("cloudflare delete h.example.com failed: 500 Internal Server Error: boom") },
        { "zone lookup answered with an error object",
            [](FakeCloudflare& api, auto&) { api.fail_next("GET", 500, R"({"success":false,"errors":[],"result":null})"); },
            Call::Upsert, {}, is("zone example.com not found on this Cloudflare account") },
        { "wrong token", [](FakeCloudflare& api, auto&) { api.set_api_token("another"); }, Call::Delete, {},
            is("zone example.com not found on this Cloudflare account") },
        { "zone lookup answered with a body that is not JSON",
            [](FakeCloudflare& api, auto&) { api.fail_next("GET", 200, "<html>"); }, Call::Upsert, {},
            starts("error decoding response body: ") },
        { "API unreachable", [](FakeCloudflare&, auto&) {}, Call::Delete, std::string(unreachable) + "/client/v4",
            starts("error sending request for url (http://127.0.0.1:1/client/v4/zones?name=example.com): ") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the token because the wrong-token case changes it on the shared fake.
        cloudflare().set_api_token(FakeCloudflare::default_api_token);
        c.arrange(cloudflare(), m_zone_id);
        std::string error;
        run([&]() -> core::Task<> {
            auto dns = provider("example.com", c.api_base);
            try {
                if (c.call == Call::Upsert)
                    co_await dns->upsert_a_record("h.example.com");
                else
                    co_await dns->delete_host_records("h.example.com");
                // Set only if no call threw, so a case that expected an error fails its check.
                error = "no error";
            } catch (core::Error const& failure) {
                error = failure.one_line();
            }
        });
        c.check(error);
    }
}

// A zone id with slashes is escaped, so its slashes reach the fake as %2F and stay inside one path
// segment.
TEST_F(Dns, RecordIdsFromTheProviderStayOnePathSegment)
{
    cloudflare().add_record(m_zone_id, "A", "odd.example.com", "198.51.100.1");
    run([&]() -> core::Task<> {
        auto dns = provider();
        EXPECT_EQ(co_await dns->find_record_id(m_zone_id, "odd.example.com"), cloudflare().records().at(0).id);
        // The fake refuses an unknown zone; no other path was reached.
        EXPECT_EQ(co_await dns->find_record_id("../../zones?x=", "odd.example.com"), std::nullopt);
    });
    // The last request is the second lookup, whose path shows the escaped slash.
    EXPECT_THAT(cloudflare().requests().back().path, HasSubstr("%2F"));
}

// An exposure's DNS step ends by its deadline: a provider that takes the
// requests and stays silent fails the upsert, which says why, and a silent
// resolver ends the wait, which says how long it ran.
TEST(DnsDeadline, AProviderOrResolverThatNeverAnswersIsGivenUpAtTheDeadline)
{
    boost::asio::io_context context;
    // Port 0 lets the system pick a free port. The acceptor never accepts or answers, so requests
    // to it only time out.
    boost::asio::ip::tcp::acceptor silent(context, { boost::asio::ip::address_v4::loopback(), 0 });
    auto const base = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    DnsEvents events;
    std::optional<std::string> failure;
    run([&]() -> core::Task<> {
        // Built directly with explicit API and DNS-over-HTTPS endpoints, both on the silent port,
        // without the environment.
        DnsProvider dns(FakeCloudflare::default_api_token, "example.com", public_ip, record_mark(hub_key),
            { base + "/client/v4", base + "/dns-query" });
        try {
            // The three-second deadline bounds the whole upsert; the failure names the deadline
            // and ends with the timeout.
            co_await dns.upsert_a_record("h.example.com", std::chrono::steady_clock::now() + std::chrono::seconds(3));
        } catch (core::Error const& error) {
            failure = error.one_line();
        }
        // The wait gets its own three-second deadline and returns without throwing, logging the
        // warning checked below.
        co_await dns.wait_until_resolvable("h.example.com", std::chrono::steady_clock::now() + std::chrono::seconds(3));
    });
    ASSERT_TRUE(failure);
    EXPECT_THAT(*failure,
        testing::AllOf(StartsWith("dns: the A record of h.example.com was not written before the exposure's "
                                  "deadline: error sending request for url ("
                           + base + "/client/v4/zones"),
            testing::EndsWith("operation timed out")));
    EXPECT_THAT(events.lines(), ElementsAre("warning dns: h.example.com still not resolvable after ~3s; proceeding"));
}

// The slow one: checks sleep 2 s on the timer, so the cases run side by side.
TEST_F(Dns, WaitStopsAtTheFirstMatchingAnswerOrWarnsAfterTwentyChecks)
{
    // first.example.com answers with the edge's address among two, so the first check matches.
    m_fakes.doh().set_answer("first.example.com", { "198.51.100.1", public_ip });
    // With the count 3, the test expects a match at the third check.
    m_fakes.doh().set_answer("third.example.com", { public_ip }, 3);
    // other.example.com never answers with the edge's address, so its wait runs all twenty checks:
    // about 40 s at 2 s each.
    m_fakes.doh().set_answer("other.example.com", { "198.51.100.9" });
    DnsEvents events;
    using namespace boost::asio::experimental::awaitable_operators;
    run([&]() -> core::Task<> {
        auto dns = provider();
        // Its resolver is unreachable, so it warns like a name that never matches, and its
        // requests never reach the fake.
        DnsProvider lost(FakeCloudflare::default_api_token, "example.com", public_ip, record_mark(hub_key),
            { m_fakes.api_base(), std::string(unreachable) + "/dns-query" });
        // The && operator runs all four waits at once, so the test takes about as long as the
        // longest wait, not their sum.
        co_await (dns->wait_until_resolvable("first.example.com") && dns->wait_until_resolvable("third.example.com")
            && dns->wait_until_resolvable("other.example.com") && lost.wait_until_resolvable("lost.example.com"));
    });

    auto lines = events.lines();
    // Sorted because the concurrent waits finish in no fixed order.
    std::sort(lines.begin(), lines.end());
    EXPECT_THAT(lines, ElementsAre("info dns: first.example.com resolvable after 1 check(s)", "info dns: third.example.com resolvable after 3 check(s)", "warning dns: lost.example.com still not resolvable after ~40s; proceeding", "warning dns: other.example.com still not resolvable after ~40s; proceeding"));

    std::map<std::string, int> checks;
    for (auto const& request : m_fakes.doh().requests()) {
        // Each DNS-over-HTTPS query carries exactly the name and type A, asks for JSON and sends
        // no authorization header.
        EXPECT_EQ(request.query, (decltype(request.query) { { "name", request.query_value("name") }, { "type", "A" } }));
        EXPECT_EQ(request.headers.get("accept"), "application/dns-json");
        EXPECT_FALSE(request.headers.contains("authorization"));
        ++checks[request.query_value("name")];
    }
    EXPECT_EQ(checks, (std::map<std::string, int> { { "first.example.com", 1 }, { "other.example.com", 20 }, { "third.example.com", 3 } }));
    // Waiting for resolution never calls the Cloudflare API.
    EXPECT_TRUE(cloudflare().requests().empty());
}

}
