#include "vorla/agent/node_agent.hpp"

#include <gtest/gtest.h>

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

}
}
