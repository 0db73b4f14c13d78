/*
 * Checks the router's route-label and error helpers directly, then sends whole requests through
 * the fixture's call helper. Those requests pin down how bearers are parsed, the order of token,
 * lookup and body checks, the HTTP layer's answers for unknown paths and methods, the health
 * endpoint and the release redirects. Tests that change config do so before their first call.
 */
#include "vorlad/api/api_router.hpp"

#include "api_fixture.hpp"
#include "vorlad/api/api_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace vorla::edge::test_api {
namespace {

using ::testing::StartsWith;

TEST(RouteLabel, PutsThePrefixDirectlyAfterTheHost)
{
    // The prefix is appended with no separator, so "/api" gives "a.example.com/api". An absent
    // prefix and an empty one both leave the bare host.
    EXPECT_EQ(route_label("a.example.com", std::nullopt), "a.example.com");
    EXPECT_EQ(route_label("a.example.com", std::string("/api")), "a.example.com/api");
    EXPECT_EQ(route_label("a.example.com", std::string()), "a.example.com");
}

TEST(InternalError, CarriesOnlyTheOutermostMessage)
{
    // The context "save service" wraps "disk I/O error". Only the outer text reaches the answer,
    // so the inner cause stays out of the reply.
    auto error = internal_error(core::Error("disk I/O error").context("save service"));
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.message(), "save service");
}

TEST(ApiErrorOf, TurnsEveryKindOfFailureIntoItsAnswer)
{
    struct Case {
        std::exception_ptr failure;
        std::uint16_t status;
        std::string message;
    };
    // There is one case per failure kind. An ApiError keeps its own status and text, and a
    // core::Error becomes 500 with its outermost context. Any other std::exception becomes 500
    // with "task panicked: " before its what() text, and a thrown non-exception such as 42 becomes
    // 500 with "unknown failure".
    std::vector<Case> cases {
        { std::make_exception_ptr(ApiError(409, "node name already in use")), 409, "node name already in use" },
        { std::make_exception_ptr(core::Error("disk I/O error").context("save service")), 500, "save service" },
        { std::make_exception_ptr(std::runtime_error("bad state")), 500, "task panicked: bad state" },
        { std::make_exception_ptr(42), 500, "task panicked: unknown failure" },
    };
    for (auto const& c : cases) {
        auto error = api_error_of(c.failure);
        EXPECT_EQ(error.status(), c.status) << c.message;
        EXPECT_EQ(error.message(), c.message);
    }
}

using RouterTest = ApiTest;

TEST_F(RouterTest, RefusesEveryMalformedOrWrongEnrollmentBearer)
{
    std::string token = ENROLLMENT;
    // Each header differs in one way from the one accepted form, "Bearer " followed by the exact
    // token. The differences are scheme case, a missing or doubled space, another scheme, a
    // changed or dropped last character, and a trailing control byte or space.
    std::vector<std::optional<std::string>> refused {
        std::nullopt,
        "bearer " + token,
        "BEARER " + token,
        "Bearer" + token,
        "Bearer  " + token,
        "Basic " + token,
        "Bearer " + token.substr(0, token.size() - 1) + "X",
        "Bearer " + token.substr(0, token.size() - 1),
        "Bearer " + token + "\x01",
        "Bearer " + token + " ",
    };
    for (auto const& header : refused) {
        auto reply = call("GET", "/v1/nodes", std::nullopt, header);
        EXPECT_EQ(reply.status, 401u) << header.value_or("(none)");
        EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
        EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    }
    // The exact form is accepted, so the refusals above come from the header alone.
    EXPECT_EQ(call("GET", "/v1/nodes", std::nullopt, bearer(ENROLLMENT)).status, 200u);
}

TEST_F(RouterTest, AnEmptyConfiguredEnrollmentTokenRefusesEverything)
{
    // An empty token after "Bearer " equals the empty configured one as text, yet both the listing
    // and the check must answer 401.
    config.enrollment_token = "";
    EXPECT_EQ(call("GET", "/v1/nodes", std::nullopt, "Bearer ").status, 401u);
    auto check = call("POST", "/v1/check", R"({"node":"n","services":[]})", "Bearer ");
    EXPECT_EQ(check.status, 401u);
}

TEST_F(RouterTest, NodeTokenChecksAnswer401BeforeLookingTheNodeUpAnd404ForAnUnknownNode)
{
    // With no header at all the answer is 401, even for an unknown node. Any bearer lets the
    // lookup run, and it answers 404 before the token is compared.
    auto reply = call("POST", "/v1/nodes/nosuchnode/heartbeat");
    EXPECT_EQ(reply.status, 401u);
    reply = call("POST", "/v1/nodes/nosuchnode/heartbeat", std::nullopt, "Bearer whatever");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.error(), "node not found");

    auto home = register_node("home");
    auto attic = register_node("attic");
    // A node's token works only on its own id, so attic's token on home's id is refused for both
    // heartbeat and delete.
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, bearer(attic.token)).status, 401u);
    EXPECT_EQ(call("DELETE", "/v1/nodes/" + home.id, std::nullopt, bearer(attic.token)).status, 401u);
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, bearer(home.token)).status, 200u);
}

// The token is checked before the body, so that a client without one is
// answered from its request's head; with it, a bad body is refused as before.
TEST_F(RouterTest, ChecksTheTokenBeforeTheBody)
{
    auto home = register_node("home");
    auto const services = "/v1/nodes/" + home.id + "/services";
    // This id names no node. With a well-formed bearer it answers 404 without the body being
    // parsed.
    auto const unknown = "/v1/nodes/00000000000000000000000000000000/services";
    struct Case {
        std::string path;
        std::string body;
        std::optional<std::string> authorization;
        unsigned status;
        std::string reply; // its opening words
    };
    std::vector<Case> const cases {
        { "/v1/register", "not json", "Bearer wrong", 401, R"({"error":"unauthorized"})" },
        { "/v1/check", R"({"node":"home"})", std::nullopt, 401, R"({"error":"unauthorized"})" },
        { services, "not json", bearer("wrong"), 401, R"({"error":"unauthorized"})" },
        { unknown, "not json", bearer(home.token), 404, R"({"error":"node not found"})" },
        { "/v1/register", "not json", bearer(ENROLLMENT), 400, "Failed to parse the request body as JSON: " },
        { "/v1/register", R"({"name":"home"})", bearer(ENROLLMENT), 422,
            "Failed to deserialize the JSON body into the target type: " },
        { services, "not json", bearer(home.token), 400, "Failed to parse the request body as JSON: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto reply = call("POST", c.path, c.body, c.authorization);
        EXPECT_EQ(reply.status, c.status);
        // Only the start of the body is compared, because the parser's own detail follows the
        // fixed opening. The 422 case is valid JSON that lacks required fields.
        EXPECT_THAT(reply.body, StartsWith(c.reply));
    }
}

TEST_F(RouterTest, UnknownPathsAndMethodsAreTheHttpLayers)
{
    // A trailing slash makes another path, and PUT is no method of /v1/nodes. Only the statuses
    // are checked here, and an unknown path answers 404 even with no bearer.
    EXPECT_EQ(call("GET", "/v1/nodes/", std::nullopt, bearer(ENROLLMENT)).status, 404u);
    EXPECT_EQ(call("PUT", "/v1/nodes", std::nullopt, bearer(ENROLLMENT)).status, 405u);
    EXPECT_EQ(call("GET", "/", std::nullopt).status, 404u);
}

TEST_F(RouterTest, HealthzAnswersOkWithoutState)
{
    // No bearer is sent, and the answer is plain text rather than the JSON used elsewhere.
    auto reply = call("GET", "/healthz");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "ok");
    EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
}

using ReleasesUrl = RouterTest;

TEST_F(ReleasesUrl, RedirectsUnderTheConfiguredReleasesBase)
{
    config.releases_base_url = "https://releases.example.com/vorla";
    auto reply = call("GET", "/install.sh");
    // The base has no trailing slash, so "/install.sh" is appended as is. A /dl/ path goes under
    // "latest", so "/dl/vorla" becomes ".../vorla/latest/vorla".
    EXPECT_EQ(reply.status, 307u);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers.get("location"), "https://releases.example.com/vorla/install.sh");

    reply = call("GET", "/dl/vorla");
    EXPECT_EQ(reply.status, 307u);
    EXPECT_EQ(reply.headers.get("location"), "https://releases.example.com/vorla/latest/vorla");
}

TEST_F(ReleasesUrl, ABaseThatCannotBeAHeaderValueAnswers500)
{
    // The \x01 byte cannot stand in a header value, so both redirect paths answer 500 and send no
    // location header.
    config.releases_base_url = "http://mirror.example.net/a\x01z";
    for (auto path : { "/install.sh", "/dl/vorla" }) {
        auto reply = call("GET", path);
        EXPECT_EQ(reply.status, 500u) << path;
        EXPECT_FALSE(reply.headers.contains("location"));
    }
}

}
}
