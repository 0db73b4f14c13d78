// An edge whose DNS provider has grown slow: a write of a host's A record
// keeps the host's order until the provider has answered it, whatever the
// deadline of the request that asked for it, so the next change of that
// host never meets its late effect; and a record that a write left behind
// after its request gave up, or after the edge stopped, is deleted once no
// service uses its host. Records the edge never wrote stay as they are: the
// edge changes or deletes only a record that carries its mark or points at
// its address, and refuses an exposure whose host holds another.
#include <edge_process.hpp>
#include <matchers.hpp>

#include <vorla-wg/keys.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vorla::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

constexpr char const* PUBLIC_IP = "203.0.113.10";
// The operator's own record, at the edge's address, which the edge never wrote.
constexpr char const* OPERATORS = "mail.example.com -> 203.0.113.10";

std::filesystem::path fake_services_program()
{
    return std::filesystem::path(VORLA_BUILT_EXECUTABLE).parent_path().parent_path() / "tests" / "vorla-fake-services";
}

// `vorla serve` keeping its records at the fakes beside it in its namespace,
// in a zone that also holds the operator's record.
struct DnsEdge {
    EdgeProcess edge { VORLA_EXECUTABLE };
    FakeServicesProcess fakes { edge.ns(), fake_services_program(), edge.database().parent_path().parent_path() / "fakes.log" };

    std::string zone_id;

    DnsEdge()
    {
        auto zones = curl_request(edge.ns(), "GET", fakes.api_base() + "/zones?name=example.com", std::nullopt, "fake-cloudflare-token");
        zone_id = zones.parsed().at("result").at(0).at("id").get<std::string>();
        add_record("mail.example.com", PUBLIC_IP);
        write_config(PUBLIC_IP);
        edge.start(fakes.edge_env());
    }

    // The dns section with this public address and these further keys.
    void write_config(std::string const& public_ip, std::string const& keys = "") const
    {
        edge.write_config(fmt::format(
            "[dns]\nzone = \"example.com\"\napi_token = \"fake-cloudflare-token\"\npublic_ip = \"{}\"\n{}", public_ip, keys));
    }

    void restart(std::string const& public_ip, std::string const& keys = "")
    {
        edge.stop();
        write_config(public_ip, keys);
        edge.start(fakes.edge_env());
    }

    // A record the operator makes at the provider.
    void add_record(std::string const& host, std::string const& address) const
    {
        fakes.control("POST", "/_fake/records", json { { "zone_id", zone_id }, { "name", host }, { "content", address } });
    }

    // The operator takes host back: the edge's record goes, the operator's own comes.
    void replace_record(std::string const& host, std::string const& address) const
    {
        for (auto const& record : fakes.control("GET", "/_fake/records"))
            if (record["name"] == host)
                curl_request(edge.ns(), "DELETE", fakes.api_base() + "/zones/" + zone_id + "/dns_records/" + record["id"].get<std::string>(),
                    std::nullopt, "fake-cloudflare-token");
        add_record(host, address);
    }

    // The comment of host's first record, or "-" without one.
    std::string comment(std::string const& host) const
    {
        for (auto const& record : fakes.control("GET", "/_fake/records"))
            if (record["name"] == host)
                return record["comment"].is_string() ? record["comment"].get<std::string>() : "-";
        return "no record";
    }

    // The edge is killed while the upsert of host's record is out, and
    // started again; the provider carries the upsert out afterwards.
    void kill_while_upserting(EdgeProcess::Node const& node, std::string const& host)
    {
        slow_next("POST", 8s);
        auto exposure = std::async(std::launch::async, [&] { return expose(node, host); });
        // The write goes out just after the record's lookup.
        ASSERT_TRUE(eventually([&] { return requests("GET", host) == 1; }, 20s)) << edge.log();
        std::this_thread::sleep_for(1s);
        ::kill(edge.process().pid(), SIGKILL);
        ASSERT_TRUE(edge.process().wait_for_exit(10s));
        exposure.get();
        edge.start(fakes.edge_env());
    }

    EdgeProcess::Node node(std::string const& name) const { return edge.register_node(name, wg::generate_keypair().public_key); }

    // The resolver shows host at the edge's address at once.
    void resolve(std::string const& host) const
    {
        fakes.control("POST", "/_fake/doh", json { { "host", host }, { "addresses", { PUBLIC_IP } } });
    }

    void slow_next(std::string const& method, std::chrono::milliseconds delay) const
    {
        fakes.control("POST", "/_fake/slow", json { { "method", method }, { "delay_ms", delay.count() } });
    }

    HttpReply expose(EdgeProcess::Node const& node, std::string const& host) const
    {
        json body { { "name", "web" }, { "host", host }, { "path_prefix", nullptr }, { "port", 8080 }, { "auth", nullptr } };
        return edge.api("POST", "/v1/nodes/" + node.id + "/services", body, node.token);
    }

    // "name -> content" of every A record of the zone, in the provider's order.
    Strings records() const
    {
        Strings found;
        for (auto const& record : fakes.control("GET", "/_fake/records"))
            found.push_back(fmt::format("{} -> {}", record["name"].get<std::string>(), record["content"].get<std::string>()));
        return found;
    }

    // The provider's requests of this method that it has carried out, or
    // of the records of host with "GET".
    unsigned requests(std::string const& method, std::string const& host = "") const
    {
        unsigned count = 0;
        auto const seen = fakes.control("GET", "/_fake/requests");
        for (auto const& request : seen["cloudflare"])
            count += request["method"] == method && (host.empty() || request["query"].dump().find(host) != std::string::npos);
        return count;
    }
};

// The first node exposes shared.example.com and is removed while the
// provider takes `delay` over its deletion; the second then exposes the host.
// Gives when the deletion went out.
std::chrono::steady_clock::time_point hand_over_during_a_slow_deletion(DnsEdge& dns, std::chrono::seconds delay)
{
    dns.resolve("shared.example.com");
    auto first = dns.node("first");
    EXPECT_EQ(dns.expose(first, "shared.example.com").status, 200) << dns.edge.log();
    dns.slow_next("DELETE", delay);
    auto const deletion_sent = std::chrono::steady_clock::now();
    auto removed = dns.edge.api("DELETE", "/v1/nodes/" + first.id, std::nullopt, first.token);
    EXPECT_EQ(removed.status, 200) << removed.body;
    auto second = dns.node("second");
    auto exposed = dns.expose(second, "shared.example.com");
    EXPECT_EQ(exposed.status, 200) << exposed.body << dns.edge.log();
    return deletion_sent;
}

#define REQUIRE_DNS_EDGE()                                        \
    REQUIRE_TUNNELS();                                            \
    ASSERT_TRUE(std::filesystem::exists(fake_services_program())) \
        << "build the target vorla-fake-services: " << fake_services_program()

// The removal's answer comes at its deadline while the provider is still at
// the deletion; the next owner's exposure waits for it, then writes its own
// record, which the deletion can no longer take.
TEST(DnsRecordOrder, ADeletionStillUnderWayNeverTakesTheNextOwnersRecord)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    auto const deletion_sent = hand_over_during_a_slow_deletion(dns, 25s);
    std::this_thread::sleep_until(deletion_sent + 27s);
    EXPECT_EQ(dns.records(), (Strings { OPERATORS, "shared.example.com -> 203.0.113.10" })) << dns.edge.log();
}

// A deletion that outlasts even the edge's own bound for a write: the edge
// closes its connection and the next owner writes its record, which the
// provider's late deletion then takes; the edge, which could not know how
// that deletion ended, puts the record back.
TEST(DnsRecordOrder, ARecordALateDeletionTookFromAHostInUseIsPutBack)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    auto const deletion_sent = hand_over_during_a_slow_deletion(dns, 65s);
    std::this_thread::sleep_until(deletion_sent + 66s);
    EXPECT_TRUE(eventually([&] { return dns.records() == Strings { OPERATORS, "shared.example.com -> 203.0.113.10" }; }, 30s))
        << testing::PrintToString(dns.records()) << dns.edge.log();
}

// A withdrawal whose deletion outlasts its deadline: the deletion goes on
// and is the host's only one; nothing sends another while it is under way.
TEST(DnsRecordOrder, NoSecondDeletionGoesOutWhileTheFirstIsUnderWay)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    dns.resolve("lone.example.com");
    auto node = dns.node("lone");
    ASSERT_EQ(dns.expose(node, "lone.example.com").status, 200) << dns.edge.log();
    dns.slow_next("DELETE", 40s);
    auto const deletion_sent = std::chrono::steady_clock::now();
    auto withdrawn = dns.edge.api("DELETE", "/v1/nodes/" + node.id + "/services/web", std::nullopt, node.token);
    EXPECT_EQ(withdrawn.status, 200) << withdrawn.body;
    EXPECT_THAT(dns.edge.log(), HasSubstr("dns: the A record of lone.example.com was not deleted by the request's deadline"));

    std::this_thread::sleep_until(deletion_sent + 45s);
    EXPECT_EQ(dns.requests("DELETE"), 1u) << dns.edge.log();
    EXPECT_EQ(dns.records(), Strings { OPERATORS }) << dns.edge.log();
}

// An exposure gives up on a write the provider is still at and stores
// nothing; the provider makes the record afterwards, and the edge, told of
// it by the answer, deletes it.
TEST(DnsRecordOrder, ARecordWrittenAfterItsExposureGaveUpIsDeleted)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    auto node = dns.node("late");
    dns.slow_next("POST", 55s);
    auto exposed = dns.expose(node, "late.example.com");
    EXPECT_EQ(exposed.status, 500) << exposed.body;
    EXPECT_THAT(exposed.body, HasSubstr("was not written before the exposure's deadline"));

    EXPECT_TRUE(eventually([&] { return dns.requests("POST") == 1; }, 30s)) << dns.edge.log();
    EXPECT_TRUE(eventually([&] { return dns.records() == Strings { OPERATORS }; }, 30s))
        << testing::PrintToString(dns.records()) << dns.edge.log();
    EXPECT_THAT(dns.edge.command({ "services" }).out, Not(HasSubstr("late.example.com")));
}

// The edge stops while its write is out; the provider carries the write out
// afterwards. What the edge noted before the write went out tells the next
// run that the record is its own, and no service uses its host.
TEST(DnsRecordOrder, ARecordWrittenWhileTheEdgeWasDownIsDeletedByTheNextRun)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    auto node = dns.node("gone");
    ASSERT_NO_FATAL_FAILURE(dns.kill_while_upserting(node, "gone.example.com"));

    EXPECT_TRUE(eventually([&] { return dns.requests("POST") == 1; }, 20s)) << dns.edge.log();
    EXPECT_TRUE(eventually([&] { return dns.records() == Strings { OPERATORS }; }, 40s))
        << testing::PrintToString(dns.records()) << dns.edge.log();
}

// The provider refuses the deletion of a record the edge lost track of,
// pass after pass: the edge warns of it once, not on every pass, and
// deletes the record once the provider takes the deletion again.
TEST(DnsRecordOrder, AProviderThatKeepsRefusingIsWarnedOfOnceAndTheRecordDeletedAfterwards)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    auto node = dns.node("refused");
    ASSERT_NO_FATAL_FAILURE(dns.kill_while_upserting(node, "refused.example.com"));
    for (int pass = 0; pass < 2; ++pass)
        dns.fakes.control("POST", "/_fake/failures",
            json { { "method", "DELETE" }, { "status", 403 }, { "body", R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})" } });

    EXPECT_TRUE(eventually([&] { return dns.requests("POST") == 1 && dns.records() == Strings { OPERATORS }; }, 90s))
        << testing::PrintToString(dns.records()) << dns.edge.log();
    auto const log = dns.edge.log();
    std::string const warning = "dns: the A record of refused.example.com does not yet agree with the services";
    auto const first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

// The host of a record the edge lost track of is then pointed elsewhere by
// the operator, while the edge still looks after that host: the edge deletes
// only a record at its own address, which the operator's is not.
TEST(DnsRecordOrder, ARecordTheOperatorPointedElsewhereStaysWhileTheEdgeTidiesItsHost)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    auto node = dns.node("moved");
    ASSERT_NO_FATAL_FAILURE(dns.kill_while_upserting(node, "moved.example.com"));
    ASSERT_TRUE(eventually([&] { return dns.requests("POST") == 1 && dns.records() == Strings { OPERATORS }; }, 40s))
        << testing::PrintToString(dns.records()) << dns.edge.log();

    dns.add_record("moved.example.com", "198.51.100.7");
    // Two more lookups of the host: a whole pass of the tidy came between.
    auto const looked = dns.requests("GET", "moved.example.com");
    EXPECT_TRUE(eventually([&] { return dns.requests("GET", "moved.example.com") >= looked + 2; }, 40s)) << dns.edge.log();
    EXPECT_EQ(dns.records(), (Strings { OPERATORS, "moved.example.com -> 198.51.100.7" })) << dns.edge.log();
}

// A node names a host that the operator's own record holds: the edge
// refuses it, naming the host and where its record points, and changes
// nothing, neither the record nor the store nor the routes.
TEST(DnsOwnership, AnExposureOfAHostWhoseRecordIsNotTheEdgesIsRefused)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    dns.add_record("op.example.com", "198.51.100.7");
    dns.resolve("op.example.com");
    auto node = dns.node("intruder");
    auto exposed = dns.expose(node, "op.example.com");
    EXPECT_EQ(exposed.status, 409) << exposed.body << dns.edge.log();
    EXPECT_THAT(exposed.body, HasSubstr("host op.example.com already has a DNS record that this edge did not make; it points at 198.51.100.7"));
    EXPECT_EQ(dns.records(), (Strings { OPERATORS, "op.example.com -> 198.51.100.7" }));
    EXPECT_EQ(dns.requests("POST") + dns.requests("PUT") + dns.requests("DELETE"), 0u) << dns.edge.log();
    EXPECT_THAT(dns.edge.command({ "services" }).out, Not(HasSubstr("op.example.com")));
}

// The operator takes a host back from under an exposed service: its
// withdrawal, or its node's removal, deletes no record but the edge's own.
TEST(DnsOwnership, AWithdrawalOrRemovalLeavesARecordTheEdgeDidNotMake)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    struct Case {
        std::string host;
        std::function<HttpReply(EdgeProcess::Node const&)> take_back;
    };
    Case const cases[] = {
        { "withdrawn.example.com", [&](auto const& node) {
             return dns.edge.api("DELETE", "/v1/nodes/" + node.id + "/services/web", std::nullopt, node.token);
         } },
        { "removed.example.com", [&](auto const& node) {
             return dns.edge.api("DELETE", "/v1/nodes/" + node.id, std::nullopt, node.token);
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        dns.resolve(c.host);
        auto node = dns.node(c.host.substr(0, c.host.find('.')));
        ASSERT_EQ(dns.expose(node, c.host).status, 200) << dns.edge.log();
        EXPECT_EQ(dns.comment(c.host).rfind("vorla edge ", 0), 0u) << dns.comment(c.host);
        dns.replace_record(c.host, "198.51.100.7");
        auto reply = c.take_back(node);
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    EXPECT_EQ(dns.records(), (Strings { OPERATORS, "withdrawn.example.com -> 198.51.100.7", "removed.example.com -> 198.51.100.7" }))
        << dns.edge.log();
}

// At start-up the edge keeps the control-plane host that the operator named,
// whoever made its record, and the records of the services it made, even
// from an address it has left; a service's host that the operator took back
// keeps the operator's record, and the edge says why.
TEST(DnsOwnership, AtStartUpTheEdgeUpdatesItsOwnRecordsAndTheControlPlaneHost)
{
    REQUIRE_DNS_EDGE();
    DnsEdge dns;
    for (auto const* host : { "kept.example.com", "taken.example.com" }) {
        dns.resolve(host);
        auto node = dns.node(std::string(host).substr(0, std::string(host).find('.')));
        ASSERT_EQ(dns.expose(node, host).status, 200) << dns.edge.log();
    }
    dns.replace_record("taken.example.com", "198.51.100.7");
    dns.add_record("api.example.com", "198.51.100.9");
    auto const mark = dns.comment("kept.example.com");

    dns.restart("203.0.113.20", "control_plane_host = \"api.example.com\"");
    EXPECT_EQ(dns.records(), (Strings { OPERATORS, "kept.example.com -> 203.0.113.20", "taken.example.com -> 198.51.100.7", "api.example.com -> 203.0.113.20" }))
        << dns.edge.log();
    EXPECT_EQ(dns.comment("kept.example.com"), mark);
    EXPECT_EQ(dns.comment("api.example.com"), mark);
    EXPECT_EQ(dns.comment("taken.example.com"), "-");
    EXPECT_THAT(dns.edge.log(), HasSubstr("dns: upsert taken.example.com failed: host taken.example.com already has a DNS record "
                                          "that this edge did not make; it points at 198.51.100.7"));
}

}
}
