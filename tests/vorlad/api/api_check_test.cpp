/*
 * Tests two parts of the edge's pre-flight check of a node file. The first is route_key, which
 * folds a host's letter case and trailing dots but keeps its path prefix as given. The second is
 * the POST /v1/check endpoint, which the Check fixture calls with the enrollment token and
 * flattens into "service: message" lines. The cases cover problems inside one file, the edge's
 * list of allowed domains, and routes that another registered node already holds.
 */
#include "vorlad/api/api_check.hpp"

#include "api_fixture.hpp"
#include "vorlad/ingress/route_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorla::edge::test_api {
namespace {

TEST(RouteKey, IgnoresLetterCaseAndTrailingDotsOfTheHostButNotThePrefix)
{
    // Both sides reduce to one key: "Web.Example.COM.." loses its capitals and both trailing dots
    // and then equals the plain host.
    EXPECT_EQ(route_key("Web.Example.COM..", std::nullopt), route_key("web.example.com", std::nullopt));
    EXPECT_NE(route_key("web.example.com", std::string("/api")), route_key("web.example.com", std::nullopt));
    // The prefix keeps its letter case, so "/API" and "/api" stay two routes.
    EXPECT_NE(route_key("web.example.com", std::string("/API")), route_key("web.example.com", std::string("/api")));
}

class Check : public ApiTest {
protected:
    // The problems of a check as "service: message" lines.
    std::vector<std::string> problems(std::string const& node, nlohmann::json services)
    {
        nlohmann::json body { { "node", node }, { "services", services } };
        auto reply = call("POST", "/v1/check", body.dump(), bearer(ENROLLMENT));
        // Problems come back in a 200 reply. A non-200 status means the request itself was
        // refused.
        EXPECT_EQ(reply.status, 200u) << reply.body;
        auto json = reply.json();
        std::vector<std::string> found;
        for (auto const& problem : json["problems"]) {
            // Every problem this endpoint reports is expected to be an error and never a warning.
            EXPECT_EQ(problem["severity"], "error");
            found.push_back(problem["service"].get<std::string>() + ": " + problem["message"].get<std::string>());
        }
        // This holds on every call: "ok" is true exactly when the problem list is empty.
        EXPECT_EQ(json["ok"], found.empty());
        return found;
    }

    static nlohmann::json service(std::string name, std::string host, int port = 80,
        std::optional<std::string> prefix = std::nullopt)
    {
        // path_prefix is sent as JSON null unless a prefix is given, so a service built with the
        // defaults has no prefix.
        nlohmann::json s { { "name", name }, { "host", host }, { "port", port }, { "path_prefix", nullptr } };
        if (prefix)
            s["path_prefix"] = *prefix;
        return s;
    }
};

TEST_F(Check, ReportsEveryProblemOfTheFileInOrder)
{
    // Only hosts under these two domains pass. The case with a.other.org draws the refusal that
    // names both.
    config.domains.allowed = { "example.com", "example.net" };
    using Lines = std::vector<std::string>;
    struct Case {
        char const* what;
        nlohmann::json services;
        Lines expected;
    };
    // Each expected list is compared in order. A blank name and port 0 still let the host check
    // run, while an empty host ends the checks of its service.
    std::vector<Case> cases {
        { "no services", nlohmann::json::array(), {} },
        { "blank name and port 0, host checks still follow", { service(" ", "a.other.org", 0) },
            { " : service name is empty", " : port must be non-zero",
                " : host a.other.org is not permitted by this edge (allowed: example.com, example.net)" } },
        { "empty host stops the checks of its service", { service("web", " ", 80) }, { "web: host is empty" } },
        { "the same route twice, by letter case and a trailing dot",
            { service("one", "a.example.com"), service("two", "A.Example.com.") },
            { "two: route A.Example.com. is also used by service 'one' in this file" } },
        { "api, /api/ and /api are one route, reported against the first user",
            { service("one", "a.example.com", 80, "api"), service("two", "a.example.com", 81, "/api/"),
                service("three", "a.example.com", 82, "/api") },
            { "two: route a.example.com/api is also used by service 'one' in this file",
                "three: route a.example.com/api is also used by service 'one' in this file" } },
        { "another prefix is another route",
            { service("one", "a.example.com"), service("two", "a.example.com", 80, "/b") }, {} },
    };
    // Every case is checked as node "home". c.what names the case that failed.
    for (auto const& c : cases)
        EXPECT_EQ(problems("home", c.services), c.expected) << c.what;
}

TEST_F(Check, AnEmptyAllowedListPermitsEveryHost)
{
    // This test leaves config.domains.allowed as the fixture sets it, so a host outside
    // example.com must come back with no problem.
    EXPECT_EQ(problems("home", { service("web", "anything.example.org") }), std::vector<std::string> {});
}

TEST_F(Check, ARouteHeldByAnotherNodeIsNamedWithItsOwner)
{
    // attic now holds a.example.com/api through a real exposure, which lives in the store and not
    // in the checked file.
    auto attic = register_node("attic");
    ASSERT_EQ(expose(attic, { { "name", "web" }, { "host", "a.example.com" }, { "path_prefix", "/api" }, { "port", 80 } })
                  .status,
        200u);
    // "api/" from home normalises to the same route /api, so it clashes with attic's route and
    // names attic as the owner.
    EXPECT_EQ(problems("home", { service("mine", "a.example.com", 80, "api/") }),
        std::vector<std::string> { "mine: route a.example.com/api is already in use by node 'attic'" });
    // The node's own routes are no problem; letter case and trailing dots make no other route.
    EXPECT_EQ(problems("attic", { service("web", "a.example.com", 80, "/api") }), std::vector<std::string> {});
    // Capitals and a trailing dot still clash with attic's route. The message quotes the host as
    // it was written.
    EXPECT_EQ(problems("home", { service("web", "A.example.com.", 80, "/api") }),
        std::vector<std::string> { "web: route A.example.com./api is already in use by node 'attic'" });
}

}
}
