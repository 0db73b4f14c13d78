// An exposure on an edge that keeps DNS records, whose public resolver never
// shows the host at the edge's address or never answers at all: the edge's
// DNS step ends by its deadline, the edge stores and routes the service, and
// the node, which waits longer than that, reports it exposed. Both sides tell
// the same outcome.
#include <e2e_road.hpp>
#include <edge_process.hpp>
#include <matchers.hpp>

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

class SlowDns : public ::testing::TestWithParam<Resolver> { };

TEST_P(SlowDns, TheNodeAndTheEdgeAgreeThatTheServiceIsExposed)
{
    REQUIRE_TUNNELS();
    ASSERT_TRUE(std::filesystem::exists(fake_services_program()))
        << "build the target vorla-fake-services: " << fake_services_program();
    Road road(VORLA_EXECUTABLE);
    FakeServicesProcess fakes(road.edge_ns(), fake_services_program(), road.node_home() / "fakes.log");
    auto answer = GetParam().answer;
    answer["host"] = "slow.example.com";
    fakes.control("POST", "/_fake/doh", answer);
    road.write_edge_config("[dns]\nzone = \"example.com\"\napi_token = \"fake-cloudflare-token\"\n"
                           "public_ip = \"203.0.113.10\"\n");
    road.start_edge({}, fakes.edge_env());
    road.write_node_file("services:\n" + service_yaml("slow", "slow.example.com", test::random_port()));

    std::vector<std::string> argv { "ip", "netns", "exec", road.node_ns().name(), VORLA_EXECUTABLE,
        "--heartbeat-secs", "1" };
    for (auto const& option : road.node_options())
        argv.push_back(option);
    argv.insert(argv.end(), { "up", "-d" });
    BackgroundProcess up(argv, road.node_env(), road.node_home() / "up-d.log");
    ASSERT_TRUE(up.wait_for_exit(std::chrono::minutes(3))) << up.output();
    EXPECT_EQ(up.exit_status(), 0) << up.output();
    EXPECT_THAT(up.output(), HasSubstr("✓ vorla up started in the background\n"));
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

INSTANTIATE_TEST_SUITE_P(Resolvers, SlowDns,
    ::testing::Values(Resolver { "AnotherAddress", { { "addresses", { "198.51.100.7" } } } },
        Resolver { "NoAnswer", { { "silent", true } } }),
    [](auto const& info) { return std::string(info.param.what); });

}
}
