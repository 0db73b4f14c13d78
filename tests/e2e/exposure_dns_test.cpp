// An exposure on an edge that keeps DNS records, whose public resolver never
// shows the host at the edge's address or never answers at all: the edge's
// DNS step ends by its deadline, the edge stores and routes the service, and
// the node, which waits longer than that, reports it exposed. Both sides tell
// the same outcome. So do they of a withdrawal and a node's removal whose
// provider never answers the deletion of a record.
#include <e2e_road.hpp>
#include <edge_process.hpp>
#include <matchers.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vorla::test {
namespace {

// Built beside the executable by the same build.
std::filesystem::path fake_services_program()
{
    return std::filesystem::path(VORLA_BUILT_EXECUTABLE).parent_path().parent_path() / "tests" / "vorla-fake-services";
}

struct Resolver {
    char const* what;
    nlohmann::json answer; // for POST /_fake/doh, without the host
};

void PrintTo(Resolver const& resolver, std::ostream* out)
{
    *out << resolver.what;
}

// An edge that keeps its DNS records at the fakes, and a node beside it.
struct DnsRoad {
    Road road { VORLA_EXECUTABLE };
    FakeServicesProcess fakes { road.edge_ns(), fake_services_program(), road.node_home() / "fakes.log" };

    void start_edge()
    {
        road.write_edge_config("[dns]\nzone = \"example.com\"\napi_token = \"fake-cloudflare-token\"\n"
                               "public_ip = \"203.0.113.10\"\n");
        road.start_edge({}, fakes.edge_env());
    }

    // `vorla up -d` of the node file, run to its end (it fails the test
    // unless it exits with 0): what it printed.
    std::string up_detached() const
    {
        std::vector<std::string> argv { "ip", "netns", "exec", road.node_ns().name(), VORLA_EXECUTABLE,
            "--heartbeat-secs", "1" };
        for (auto const& option : road.node_options())
            argv.push_back(option);
        argv.insert(argv.end(), { "up", "-d" });
        BackgroundProcess up(argv, road.node_env(), road.node_home() / "up-d.log");
        if (!up.wait_for_exit(std::chrono::minutes(3)))
            ADD_FAILURE() << "up -d did not end: " << up.output();
        else
            EXPECT_EQ(up.exit_status(), 0) << up.output();
        return up.output();
    }
};

// A road with DNS needs tunnels and the fake provider's program, which the
// tests' build makes.
#define REQUIRE_DNS_ROAD()                                        \
    REQUIRE_TUNNELS();                                            \
    ASSERT_TRUE(std::filesystem::exists(fake_services_program())) \
        << "build the target vorla-fake-services: " << fake_services_program()

class SlowDns : public ::testing::TestWithParam<Resolver> { };

TEST_P(SlowDns, TheNodeAndTheEdgeAgreeThatTheServiceIsExposed)
{
    REQUIRE_DNS_ROAD();
    DnsRoad dns;
    auto& [road, fakes] = dns;
    auto answer = GetParam().answer;
    answer["host"] = "slow.example.com";
    fakes.control("POST", "/_fake/doh", answer);
    dns.start_edge();
    road.write_node_file("services:\n" + service_yaml("slow", "slow.example.com", test::random_port()));
    EXPECT_THAT(dns.up_detached(), HasSubstr("✓ vorla up started in the background\n"));
    EXPECT_THAT(read_file(road.node_home() / ".vorla" / "up.log"), HasSubstr("exposed slow.example.com -> :"));

    EXPECT_THAT(road.edge().output(), HasSubstr("dns: slow.example.com still not resolvable after ~"));
    EXPECT_THAT(road.edge_command({ "services" }).out, HasSubstr("slow.example.com"));
    EXPECT_THAT(read_file(road.traefik_file()), HasSubstr("slow.example.com"));
    std::vector<std::string> records;
    for (auto const& record : fakes.control("GET", "/_fake/records"))
        records.push_back(record["name"]);
    EXPECT_EQ(records, std::vector<std::string> { "slow.example.com" });

    road.node_command({ "--interface", road.node_interface(), "down" });
}

// A provider that takes a record's deletion and never answers it: the
// withdrawal of a service and the removal of the node end by their
// deadline, before the node stops waiting for them, and `down` reports the
// service withdrawn and the node deregistered, as the edge has them. The
// records left behind go later, once the provider answers again.
TEST(SlowDnsRemoval, DownReportsWhatTheEdgeDidAndTheRecordsLeftBehindGoLater)
{
    REQUIRE_DNS_ROAD();
    DnsRoad dns;
    auto& [road, fakes] = dns;
    for (auto const* host : { "one.example.com", "two.example.com" })
        fakes.control("POST", "/_fake/doh", nlohmann::json { { "host", host }, { "addresses", { "203.0.113.10" } } });
    dns.start_edge();
    road.write_node_file("services:\n" + service_yaml("one", "one.example.com", test::random_port())
        + service_yaml("two", "two.example.com", test::random_port()));
    dns.up_detached();
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto node = [&](std::vector<std::string> words) {
        auto arguments = road.node_options();
        arguments.insert(arguments.end(), words.begin(), words.end());
        return road.node_command(arguments);
    };
    auto records = [&] {
        std::vector<std::string> names;
        for (auto const& record : fakes.control("GET", "/_fake/records"))
            names.push_back(record["name"]);
        return names;
    };
    ASSERT_EQ(records(), (std::vector<std::string> { "one.example.com", "two.example.com" }));

    fakes.control("POST", "/_fake/stalls", nlohmann::json { { "method", "DELETE" }, { "carried_out", false } });
    auto withdrawn = node({ "down", "one" });
    EXPECT_EQ(withdrawn.status, 0) << withdrawn.out << withdrawn.err;
    EXPECT_THAT(withdrawn.out, HasSubstr("✓ withdrew service 'one'"));
    EXPECT_TRUE(eventually([&] { return records() == std::vector<std::string> { "two.example.com" }; }, std::chrono::minutes(2)))
        << testing::PrintToString(records()) << road.edge().output();
    fakes.control("POST", "/_fake/stalls", nlohmann::json { { "method", "DELETE" }, { "carried_out", false } });
    auto down = node({ "down" });
    EXPECT_EQ(down.status, 0) << down.out << down.err;
    EXPECT_THAT(down.out, HasSubstr("✓ deregistered node"));

    EXPECT_THAT(road.edge_command({ "services" }).out, Not(HasSubstr(".example.com")));
    for (auto const* host : { "one.example.com", "two.example.com" })
        EXPECT_THAT(road.edge().output(),
            HasSubstr(fmt::format("dns: the A record of {} was not deleted by the request's deadline", host)));
    EXPECT_TRUE(eventually([&] { return records().empty(); }, std::chrono::minutes(2)))
        << testing::PrintToString(records()) << road.edge().output();
}

INSTANTIATE_TEST_SUITE_P(Resolvers, SlowDns,
    ::testing::Values(Resolver { "AnotherAddress", { { "addresses", { "198.51.100.7" } } } },
        Resolver { "NoAnswer", { { "silent", true } } }),
    [](auto const& info) { return std::string(info.param.what); });

}
}
