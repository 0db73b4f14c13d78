#include "vorla/agent/node_agent.hpp"

#include "fake_edge.hpp"

#include <matchers.hpp>
#include <test_support.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorla::node {
namespace {

TEST(NodeAgent, ExposeRequestsCarryTheNormalisedPrefixAndTheAuthBlockAsWritten)
{
    struct Case {
        std::optional<std::string> prefix;
        std::optional<Auth> auth;
        std::optional<std::string> sent_prefix;
        std::string shown;
    };
    Auth const users { { BasicUser { "ann", "plain password" } } };
    std::vector<Case> const cases {
        { std::nullopt, std::nullopt, std::nullopt, "home.example.com" },
        { "api/", users, "/api", "home.example.com/api" },
        { "/api//", std::nullopt, "/api", "home.example.com/api" },
        { "  ", Auth {}, std::nullopt, "home.example.com" },
        { "/", std::nullopt, std::nullopt, "home.example.com" },
    };
    for (auto const& c : cases) {
        auto request = build_expose_request("photos", ServiceSpec { "home.example.com", 8080, c.prefix, c.auth });
        EXPECT_EQ(request,
            (api::ExposeReq { "photos", "home.example.com", c.sent_prefix, 8080, c.auth }))
            << c.prefix.value_or("(none)");
        EXPECT_EQ(exposed_route_text(request), c.shown);
    }
}

TEST(NodeAgent, TheHubsAllowedIpsTextIsOneEntryEvenWithSeveralRanges)
{
    for (std::string allowed : { "10.100.0.0/24", "10.100.0.0/24, 10.200.0.0/16" }) {
        auto peer = hub_peer_spec(api::ServerPeer { "hubkey", "203.0.113.10:51820", allowed, 25 });
        EXPECT_EQ(peer.public_key, "hubkey");
        EXPECT_EQ(peer.allowed_ips, std::vector<std::string> { allowed });
        EXPECT_EQ(peer.endpoint, "203.0.113.10:51820");
        EXPECT_EQ(peer.keepalive, 25);
    }
}

// An edge that takes every request and answers none: the first request of
// `up` that runs out its time-out ends it with that step's error, and no
// later step waits the edge out again. Foreground and background alike.
TEST(UpAgainstASilentEdge, EndsWithTheErrorOfTheFirstRequestThatRanOutItsTimeOut)
{
    for (bool const detach : { false, true }) {
        SCOPED_TRACE(detach ? "up -d" : "up");
        test::FakeEdge edge;
        for (auto const& [method, pattern] : test::FakeEdge::routes)
            edge.reply(fmt::format("{} {}", method, pattern), test::Reply { .silent = true });
        test::TempDir home;
        test::write_file(home / "vorla.yml", "node: home\n");
        test::ProcessOptions options;
        options.cwd = home.path();
        options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
        // Room for the three time-outs of 30 s one after another, were they still there.
        options.timeout = std::chrono::minutes(3);
        std::vector<std::string> arguments { "--server", edge.url(), "--token", "t", "up" };
        if (detach)
            arguments.push_back("-d");
        auto const result = test::run_vorla(arguments, options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err,
            ::testing::EndsWith(fmt::format("Error: query edge\n\nCaused by:\n    0: error sending request for url "
                                            "({}/v1/nodes)\n    1: operation timed out\n",
                edge.url())));
        std::vector<std::string> asked;
        for (auto const& request : edge.requests())
            asked.push_back(request.method + " " + request.target);
        EXPECT_EQ(asked, std::vector<std::string> { "GET /v1/nodes" });
    }
}

}
}
