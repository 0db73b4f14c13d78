/*
 * Tests exposing and withdrawing services, mostly through the fixture's expose and call helpers.
 * The store and the written Traefik file are read back to see what was kept. The helpers service
 * and with_users build request bodies. Two tests call expose_blocking and unexpose_blocking on
 * state() directly to reach cases such as a lost race.
 */
#include "vorlad/api/api_services.hpp"

#include "api_fixture.hpp"
#include "matchers.hpp"
#include "vorlad/api/api_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorla::edge::test_api {
namespace {

using namespace test::matchers;
using ::testing::MatchesRegex;

// Builds an expose body with no auth. A null prefix means none.
nlohmann::json service(std::string name, std::string host, int port = 80, nlohmann::json prefix = nullptr)
{
    return { { "name", name }, { "host", host }, { "port", port }, { "path_prefix", prefix }, { "auth", nullptr } };
}

nlohmann::json with_users(nlohmann::json body, std::vector<std::pair<std::string, std::string>> users)
{
    nlohmann::json basic = nlohmann::json::array();
    for (auto const& [user, password] : users)
        basic.push_back({ { "user", user }, { "password", password } });
    // Replaces auth with a basic list. An empty users vector still sends {"basic": []}.
    body["auth"] = { { "basic", basic } };
    return body;
}

TEST(BcryptHash, GivesTheTwoBCostTwelveTextWithAFreshSaltEachTime)
{
    auto first = bcrypt_hash("secret");
    // The text is $2b$, cost 12, then 53 characters of the bcrypt alphabet: a 22-character salt
    // and a 31-character hash. A second hash of the same password differs, so each call draws a
    // new salt.
    EXPECT_THAT(first, MatchesRegex("\\$2b\\$12\\$[./A-Za-z0-9]{53}"));
    EXPECT_NE(bcrypt_hash("secret"), first);
}

using Services = ApiTest;

TEST_F(Services, RefusesBlankFieldsAndHostsOutsideTheAllowedDomains)
{
    // Only hosts under these two domains may be exposed. The .org host below is refused, and the
    // message lists both domains.
    config.domains.allowed = { "example.com", "example.net" };
    auto home = register_node("home");
    struct Case {
        nlohmann::json body;
        std::string error;
    };
    std::string required = "name, host and non-zero port are required";
    // A whitespace-only name or host counts as missing, as does port 0. A list of 33 users is one
    // over the cap of 32 per route.
    std::vector<Case> cases {
        { service("   ", "a.example.com"), required },
        { service("web", "\t"), required },
        { service("web", "a.example.com", 0), required },
        { service("web", "a.example.org"), "host a.example.org is not permitted by this edge (allowed: example.com, example.net)" },
        { with_users(service("web", "a.example.com"), std::vector<std::pair<std::string, std::string>>(33, { "u", "p" })),
            "too many basic-auth users: 33 (at most 32 per route)" },
    };
    for (auto const& c : cases) {
        auto reply = expose(home, c.body);
        EXPECT_EQ(reply.status, 400u) << c.body.dump();
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_TRUE(store->list_services().empty());
}

TEST_F(Services, ExposingAgainUpdatesTheServiceInPlaceWithFreshHashes)
{
    auto home = register_node("home");
    auto body = with_users(service("web", "web.example.com", 8080), { { "alice", "s3cret" }, { "bob", "s3cret" } });
    ASSERT_EQ(expose(home, body).status, 200u);
    auto first = store->service_by_name(home.id, "web");
    ASSERT_TRUE(first && first->auth);
    ASSERT_EQ(first->auth->basic.size(), 2u);
    for (auto const& user : first->auth->basic) {
        EXPECT_THAT(user.password, MatchesRegex("\\$2b\\$12\\$.{53}"));
        // Only hashes reach the database file. The plaintext never appears in it.
        EXPECT_THAT(test::read_file(config.database), Not(HasSubstr("s3cret")));
    }
    // Alice and bob share a password yet get different hashes, from their separate salts.
    EXPECT_NE(first->auth->basic[0].password, first->auth->basic[1].password);
    // The Traefik file points at the node's address with the exposed port. Re-exposing with 9090
    // must rewrite it.
    EXPECT_THAT(traefik_file(), HasSubstr("http://10.100.0.2:8080"));

    body["port"] = 9090;
    auto reply = expose(home, body);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    auto second = store->service_by_name(home.id, "web");
    // The same id shows that the second exposure updated the stored service instead of adding one.
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->port, 9090);
    // The auth differs although the passwords are the same, because each exposure hashes them
    // again with fresh salts.
    EXPECT_NE(second->auth, first->auth);
    EXPECT_THAT(traefik_file(), HasSubstr("http://10.100.0.2:9090"));

    // Without users the stored ones go.
    ASSERT_EQ(expose(home, service("web", "web.example.com", 9090)).status, 200u);
    EXPECT_FALSE(store->service_by_name(home.id, "web")->auth);
}

TEST_F(Services, ARouteHeldByAnotherServiceIsRefusedWhateverFormItsPrefixTakes)
{
    auto home = register_node("home");
    auto attic = register_node("attic");
    // Attic holds a.example.com with prefix /api, and home's own "site" holds b.example.com with
    // no prefix.
    ASSERT_EQ(expose(attic, service("api", "a.example.com", 80, "/api")).status, 200u);
    ASSERT_EQ(expose(home, service("site", "b.example.com")).status, 200u);

    struct Case {
        nlohmann::json body;
        std::string error;
    };
    // "api/" names the same route as "/api". A second service of the same node is also refused on
    // a held route, so a route belongs to one service, not just one node.
    std::vector<Case> cases {
        { service("mine", "a.example.com", 81, "api/"), "route a.example.com/api already in use" },
        { service("second", "b.example.com", 82), "route b.example.com already in use" },
    };
    for (auto const& c : cases) {
        auto reply = expose(home, c.body);
        EXPECT_EQ(reply.status, 409u) << c.body.dump();
        EXPECT_EQ(reply.error(), c.error);
    }
    // Letter case and trailing dots make no other host.
    EXPECT_EQ(expose(home, service("upper", "A.example.com.", 83, "/api")).status, 409u);
}

TEST_F(Services, TheSecondOfTwoRacingExposuresLosesWith409)
{
    auto home = register_node("home");
    auto attic = register_node("attic");
    ASSERT_EQ(expose(attic, service("web", "a.example.com")).status, 200u);
    // As if home's route check had run before attic's write: the write checks again.
    api::ExposeReq request { "web", "a.example.com", std::nullopt, 80, std::nullopt };
    try {
        expose_blocking(state(), home.id, request, std::nullopt);
        ADD_FAILURE() << "the lost race was stored";
    } catch (ApiError const& error) {
        EXPECT_EQ(error.status(), 409);
        EXPECT_EQ(error.message(), "route a.example.com already in use");
    }
    EXPECT_FALSE(store->service_by_name(home.id, "web"));
}

TEST_F(Services, StoresBlankPrefixesAndEmptyUserListsAsAbsent)
{
    auto home = register_node("home");
    // A lone slash and a whitespace prefix are both stored as no prefix, and an empty users list
    // is stored as no auth.
    ASSERT_EQ(expose(home, service("slash", "a.example.com", 80, "/")).status, 200u);
    ASSERT_EQ(expose(home, service("blank", "b.example.com", 80, "   ")).status, 200u);
    ASSERT_EQ(expose(home, with_users(service("nobody", "c.example.com"), {})).status, 200u);
    for (auto name : { "slash", "blank" })
        EXPECT_FALSE(store->service_by_name(home.id, name)->path_prefix) << name;
    EXPECT_FALSE(store->service_by_name(home.id, "nobody")->auth);
    // An empty user or password is no login bcrypt and Traefik can hold.
    auto empty = expose(home, with_users(service("empty", "d.example.com"), { { "", "" } }));
    EXPECT_EQ(empty.status, 400u);
    EXPECT_EQ(empty.error(), "basic-auth user name is empty");
    EXPECT_FALSE(store->service_by_name(home.id, "empty"));
}

TEST_F(Services, ADeadNodesServiceIsStoredButStaysOutOfTheTraefikFile)
{
    auto home = register_node("home");
    // The status is set on the store directly. Exposure still succeeds and stores the service, but
    // the Traefik file leaves the dead node's route out.
    store->set_status(home.id, NodeStatus::Dead);
    ASSERT_EQ(expose(home, service("web", "web.example.com")).status, 200u);
    EXPECT_TRUE(store->service_by_name(home.id, "web"));
    EXPECT_THAT(traefik_file(), Not(HasSubstr("web.example.com")));
}

TEST_F(Services, WithdrawalDeletesTheServiceAndAnUnknownNameIsNoError)
{
    auto home = register_node("home");
    ASSERT_EQ(expose(home, service("web", "web.example.com")).status, 200u);
    auto syncs = wg->sync_count();
    // Withdrawing a name that was never exposed answers ok and still adds exactly one to wg's sync
    // count.
    auto reply = call("DELETE", "/v1/nodes/" + home.id + "/services/nothing", std::nullopt, bearer(home.token));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(wg->sync_count(), syncs + 1);

    reply = call("DELETE", "/v1/nodes/" + home.id + "/services/web", std::nullopt, bearer(home.token));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(store->service_by_name(home.id, "web"));
    EXPECT_THAT(traefik_file(), Not(HasSubstr("web.example.com")));
    // Without the node's bearer the withdrawal is refused.
    EXPECT_EQ(call("DELETE", "/v1/nodes/" + home.id + "/services/web").status, 401u);
}

TEST_F(Services, UnexposeReportsWhetherTheHostBecameFree)
{
    auto home = register_node("home");
    auto attic = register_node("attic");
    ASSERT_EQ(expose(home, service("one", "a.example.com", 80, "/one")).status, 200u);
    ASSERT_EQ(expose(home, service("two", "a.example.com", 80, "/two")).status, 200u);
    ASSERT_EQ(expose(attic, service("three", "b.example.com")).status, 200u);
    ASSERT_EQ(expose(home, service("four", "b.example.com", 80, "/four")).status, 200u);
    // It answers true when the removal leaves no service of any node on that host. Removing "one"
    // leaves "two" on a.example.com, and removing "two" then frees it. Removing "four" leaves
    // attic's "three" on b.example.com, and an unknown name with no host gives false.
    EXPECT_FALSE(unexpose_blocking(state(), home.id, "one", std::string("a.example.com")));
    EXPECT_TRUE(unexpose_blocking(state(), home.id, "two", std::string("a.example.com")));
    EXPECT_FALSE(unexpose_blocking(state(), home.id, "four", std::string("b.example.com")));
    EXPECT_FALSE(unexpose_blocking(state(), home.id, "nothing", std::nullopt));
}

}
}
