/*
 * Tests node registration, re-registration with a proof of the private key, heartbeats, the node
 * listing and removal through the API fixture, plus standalone tests of tunnel address allocation
 * and WireGuard key syntax. Each fixture test sends requests with the enrollment token or a node's
 * own token. It then checks the reply, the store, the fake WireGuard peers and the Traefik file.
 * The order of registrations matters here, because addresses and listing order follow it.
 */
#include "vorlad/api/api_nodes.hpp"
#include "vorlad/api/api_error.hpp"

#include "api_fixture.hpp"
#include <vorla-api/edge_error.hpp>
#include "vorlad/ingress/reconcile.hpp"
#include <vorla-api/tokens.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorla::edge::test_api {
namespace {

using boost::asio::ip::make_address_v4;

// Parses each dotted text with make_address_v4, which throws on text that is not IPv4.
std::vector<boost::asio::ip::address_v4> addresses(std::vector<std::string> const& texts)
{
    std::vector<boost::asio::ip::address_v4> result;
    for (auto const& text : texts)
        result.push_back(make_address_v4(text));
    return result;
}

TEST(AllocateTunnelIp, TakesTheFirstAddressThatIsNeitherTheHubsNorStored)
{
    struct Case {
        std::string cidr;
        std::string hub;
        std::vector<std::string> used;
        std::optional<std::string> expected; // nullopt: exhausted
    };
    // Every address from .2 to .254 is in use, and the hub holds .1. Exhaustion in the case below
    // therefore means .0 and .255 are never handed out.
    std::vector<std::string> all_but_hub;
    for (int i = 2; i <= 254; ++i)
        all_but_hub.push_back("10.100.0." + std::to_string(i));
    // A hub outside the range, or on the network address .0, leaves .1 free. A /30 holds .0 to .3,
    // and without its first and last addresses and the hub only .2 remains. A /31 and a /32 offer
    // none.
    std::vector<Case> cases {
        { "10.100.0.0/24", "10.100.0.1", {}, "10.100.0.2" },
        { "10.100.0.0/24", "10.100.0.1", { "10.100.0.2", "10.100.0.4" }, "10.100.0.3" },
        { "10.100.0.0/24", "10.100.0.1", all_but_hub, std::nullopt },
        // The host bits of the range as written do not matter.
        { "10.100.0.77/24", "10.100.0.1", {}, "10.100.0.2" },
        { "10.100.0.0/24", "192.168.1.1", {}, "10.100.0.1" },
        { "10.100.0.0/24", "10.100.0.0", {}, "10.100.0.1" },
        { "10.9.0.0/30", "10.9.0.1", {}, "10.9.0.2" },
        { "10.9.0.0/30", "10.9.0.1", { "10.9.0.2" }, std::nullopt },
        { "10.9.0.0/31", "10.9.0.1", {}, std::nullopt },
        { "10.9.0.5/32", "10.9.0.1", {}, std::nullopt },
    };
    for (auto const& c : cases) {
        OverlayConfig overlay;
        overlay.cidr = c.cidr;
        overlay.hub_ip = c.hub;
        if (c.expected) {
            EXPECT_EQ(allocate_tunnel_ip(overlay, addresses(c.used)).to_string(), *c.expected) << c.cidr;
        } else {
            // An exhausted range throws api::EdgeError of kind PoolExhausted. Returning normally
            // fails the case.
            try {
                allocate_tunnel_ip(overlay, addresses(c.used));
                ADD_FAILURE() << c.cidr << " should be exhausted";
            } catch (api::EdgeError const& error) {
                EXPECT_EQ(error.kind(), api::EdgeError::Kind::PoolExhausted);
                EXPECT_EQ(error.message(), "tunnel IP pool exhausted");
            }
        }
    }
}

TEST(AllocateTunnelIp, RefusesAHubAddressThatIsNotDottedIpv4)
{
    // The CIDR keeps its default. Each hub text fails to parse as one dotted IPv4 address, and the
    // parser's message comes through unchanged.
    for (auto hub : { "10.100.0", "hub", "10.100.0.1/24" }) {
        OverlayConfig overlay;
        overlay.hub_ip = hub;
        try {
            allocate_tunnel_ip(overlay, {});
            ADD_FAILURE() << hub;
        } catch (core::Error const& error) {
            EXPECT_EQ(error.message(), "invalid IPv4 address syntax") << hub;
        }
    }
}

TEST(IsWireguardKey, AcceptsOnlyPaddedBase64OfThirtyTwoBytes)
{
    EXPECT_TRUE(is_wireguard_key(wg::generate_keypair().public_key));
    // A 32-byte key in padded base64 is 44 characters ending in "=". The rejected texts are empty,
    // too short, unpadded, start with a non-base64 character, or carry a trailing space.
    for (auto text : { "", "abc", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= " })
        EXPECT_FALSE(is_wireguard_key(text)) << text;
}

using Nodes = ApiTest;

TEST_F(Nodes, RegistrationGivesTheFirstFreeAddressTheHubAndATokenStoredOnlyAsItsDigest)
{
    auto key = wg::generate_keypair().public_key;
    nlohmann::json body { { "name", "home" }, { "public_key", key } };
    auto reply = call("POST", "/v1/register", body.dump(), bearer(ENROLLMENT));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto json = reply.json();
    EXPECT_EQ(json["tunnel_ip"], "10.100.0.2");
    EXPECT_EQ(json["prefix"], 24);
    EXPECT_EQ(json["overlay_cidr"], "10.100.0.0/24");
    // The hub block holds the edge's own WireGuard public key, its endpoint, the whole overlay
    // range as allowed IPs and a keepalive of 25.
    EXPECT_EQ(json["server"], (nlohmann::json { { "public_key", store->server_keypair().public_key }, { "endpoint", "203.0.113.10:51820" }, { "allowed_ips", "10.100.0.0/24" }, { "keepalive", 25 } }));
    std::string id = json["node_id"];
    std::string token = json["token"];
    // The id is 32 hex characters and the token 64, so 16 and 32 bytes.
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
    // The store keeps hash_token of the token, and the token itself only appears in this reply.
    EXPECT_EQ(store->token_hash(id), api::hash_token(token));
    // The peers pushed to WireGuard hold only the new node's /32.
    EXPECT_EQ(wg->last_peers(), std::vector<std::string> { "10.100.0.2/32" });

    // The next registration takes the next free address, .3.
    EXPECT_EQ(register_node("attic").tunnel_ip, "10.100.0.3");
}

TEST_F(Nodes, ARemovedNodesAddressIsReusedWhileADeadNodeKeepsItsOwn)
{
    auto home = register_node("home");
    auto attic = register_node("attic");
    // A dead node keeps its row and with it its address.
    store->set_status(attic.id, NodeStatus::Dead);
    EXPECT_EQ(call("DELETE", "/v1/nodes/" + home.id, std::nullopt, bearer(home.token)).status, 200u);
    // Removing home freed .2, which goes to cellar. attic's .3 stays taken, so garage gets .4.
    EXPECT_EQ(register_node("cellar").tunnel_ip, "10.100.0.2");
    EXPECT_EQ(register_node("garage").tunnel_ip, "10.100.0.4");
}

TEST_F(Nodes, RegistrationRefusesBlankFieldsBadKeysAndANameHeldByAnotherKey)
{
    auto home = register_node("home");
    struct Case {
        std::string name;
        std::string key;
        unsigned status;
        std::string error;
    };
    // A name of blanks or a key of whitespace counts as missing. A well-formed key under a name
    // already held by another key is refused with 409.
    std::vector<Case> cases {
        { "   ", wg::generate_keypair().public_key, 400, "name and public_key are required" },
        { "other", " \t", 400, "name and public_key are required" },
        { "other", "not-a-key", 400, "public_key is not a valid WireGuard key" },
        { "home", wg::generate_keypair().public_key, 409, "node name already in use" },
    };
    for (auto const& c : cases) {
        nlohmann::json body { { "name", c.name }, { "public_key", c.key } };
        auto reply = call("POST", "/v1/register", body.dump(), bearer(ENROLLMENT));
        EXPECT_EQ(reply.status, c.status) << c.name << "/" << c.key;
        EXPECT_EQ(reply.error(), c.error);
    }
    // None of the refusals stored a node, so only home exists.
    EXPECT_EQ(store->list_nodes().size(), 1u);
}

// A registration that passed the handler's name check while another one took
// the name must still be refused with 409 once it holds the registration lock.
TEST_F(Nodes, ARegistrationThatLostTheRaceForItsNameGets409)
{
    register_node("home");
    api::RegisterReq late { "home", wg::generate_keypair().public_key, std::nullopt };
    try {
        // Called straight with a fixed Unix time, which skips the handler's earlier name check and
        // reaches the check made under the lock.
        register_blocking(state(), late, 1'700'000'000);
        FAIL() << "a name held by another key was registered";
    } catch (ApiError const& error) {
        EXPECT_EQ(error.status(), 409u);
        EXPECT_EQ(error.message(), "node name already in use");
    }
    EXPECT_EQ(store->list_nodes().size(), 1u);
}

TEST_F(Nodes, ReRegistrationKeepsIdAndAddressAndRotatesTheToken)
{
    auto home = register_node("home");
    store->set_status(home.id, NodeStatus::Dead);
    // Passing home makes this registration use home's key, which is what makes it a
    // re-registration.
    auto again = register_node("renamed", home);
    EXPECT_EQ(again.id, home.id);
    EXPECT_EQ(again.tunnel_ip, home.tunnel_ip);
    EXPECT_NE(again.token, home.token);
    EXPECT_EQ(store->node_by_id(home.id)->status, NodeStatus::Active);

    auto listing = call("GET", "/v1/nodes", std::nullopt, bearer(ENROLLMENT)).json();
    // The listing still shows "home", so the re-registration did not take the new name.
    EXPECT_EQ(listing["nodes"][0]["name"], "home");
    // The old token stops working once the token rotates, and only the new one is accepted.
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, bearer(home.token)).status, 401u);
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, bearer(again.token)).status, 200u);
    // The same name with the same key is a re-registration too.
    EXPECT_EQ(register_node("home", home).id, home.id);
}

// A public key is no secret: whoever holds the enrollment token could take a
// node over by registering its key. Only the holder of the private key can
// make the proof, and a proof counts once, within minutes of its time.
TEST_F(Nodes, AKnownKeyIsReRegisteredOnlyWithAFreshProofOfItsPrivateKey)
{
    auto home = register_node("home");
    // home's own key pair, used to make valid proofs below.
    wg::KeyPair const keys { home.private_key, home.public_key };
    auto const stranger = wg::generate_keypair();
    auto const now = unix_now();
    auto with_proof = [&](nlohmann::json proof) {
        nlohmann::json body { { "name", "home" }, { "public_key", home.public_key } };
        if (!proof.is_null())
            body["proof"] = std::move(proof);
        return body;
    };
    auto tampered = proof_of(keys, "home");
    // The MAC is replaced while the rest of the proof stays valid.
    tampered["mac"] = std::string(64, '0');
    // Said to the key's holder too, whose proof was made against another edge's hub key.
    std::string const elsewhere = "a node proves its key against the hub key of the edge it registers with (`vorla up` "
                                  "does so by itself); a node that has lost its private key registers under a new key "
                                  "(a fresh agent state), after `vorla node-rm` of its old record to keep its name";
    struct Case {
        std::string what;
        nlohmann::json body;
        std::string message;
    };
    // Every case answers 409. A proof outside REGISTER_PROOF_WINDOW_SECS by 5 seconds in either
    // direction asks for the clock to be set, and every other case gets the longer explanation.
    std::vector<Case> cases {
        { "no proof", with_proof(nullptr), elsewhere },
        { "proof null", { { "name", "home" }, { "public_key", home.public_key }, { "proof", nullptr } }, elsewhere },
        { "made with another private key", with_proof(proof_of({ stranger.private_key, home.public_key }, "home")),
            elsewhere },
        { "made for another name", { { "name", "anything" }, { "public_key", home.public_key }, { "proof", proof_of(keys, "home") } },
            elsewhere },
        { "a MAC of zeros", with_proof(tampered), elsewhere },
        { "too old", with_proof(proof_of(keys, "home", now - api::REGISTER_PROOF_WINDOW_SECS - 5)), "set the node's clock" },
        { "from the future", with_proof(proof_of(keys, "home", now + api::REGISTER_PROOF_WINDOW_SECS + 5)),
            "set the node's clock" },
    };
    for (auto const& c : cases) {
        auto reply = call("POST", "/v1/register", c.body.dump(), bearer(ENROLLMENT));
        EXPECT_EQ(reply.status, 409u) << c.what << ": " << reply.body;
        EXPECT_THAT(reply.error(), ::testing::HasSubstr(c.message)) << c.what;
        // What a proof the edge takes is made with.
        EXPECT_EQ(reply.json().value("hub_public_key", ""), store->server_keypair().public_key) << c.what;
        // proof_time is the edge's own clock at the reply, at least the time taken before the
        // requests.
        EXPECT_GE(reply.json().value("proof_time", 0ll), now) << c.what;
    }
    // None of them changed the node: its token still works.
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, bearer(home.token)).status, 200u);

    auto const fresh = with_proof(proof_of(keys, "home"));
    auto accepted = call("POST", "/v1/register", fresh.dump(), bearer(ENROLLMENT));
    ASSERT_EQ(accepted.status, 200u) << accepted.body;
    EXPECT_EQ(accepted.json()["node_id"], home.id);
    // The same proof sent again is refused, so each proof counts only once.
    auto replayed = call("POST", "/v1/register", fresh.dump(), bearer(ENROLLMENT));
    EXPECT_EQ(replayed.status, 409u);
    EXPECT_THAT(replayed.error(), ::testing::HasSubstr("used before"));
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt,
                  bearer(accepted.json()["token"].get<std::string>()))
                  .status,
        200u);

    // A first registration needs no proof, and one that cannot hold is not looked at.
    nlohmann::json first { { "name", "attic" }, { "public_key", stranger.public_key }, { "proof", tampered } };
    EXPECT_EQ(call("POST", "/v1/register", first.dump(), bearer(ENROLLMENT)).status, 200u);
}

TEST_F(Nodes, AnExhaustedRangeAnswers500WithTheErrorsMessage)
{
    // A /30 with the hub at .1 leaves exactly one address, .2.
    config.overlay.cidr = "10.9.0.0/30";
    config.overlay.hub_ip = "10.9.0.1";
    EXPECT_EQ(register_node("first").tunnel_ip, "10.9.0.2");
    nlohmann::json body { { "name", "second" }, { "public_key", wg::generate_keypair().public_key } };
    auto reply = call("POST", "/v1/register", body.dump(), bearer(ENROLLMENT));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.error(), "tunnel IP pool exhausted");
}

TEST_F(Nodes, AHeartbeatRevivesADeadNodeAndOnlyRenewsAnActiveOne)
{
    auto home = register_node("home");
    ASSERT_EQ(expose(home, { { "name", "web" }, { "host", "web.example.com" }, { "port", 80 } }).status, 200u);
    // last_seen is set back to 5 so that a renewal is visible as a larger value.
    store->set_last_seen(home.id, 5);
    auto syncs = wg->sync_count();
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, bearer(home.token)).json(),
        nlohmann::json({ { "ok", true } }));
    EXPECT_GT(store->node_by_id(home.id)->last_seen, 5);
    // A heartbeat from an active node renews last_seen without syncing WireGuard again.
    EXPECT_EQ(wg->sync_count(), syncs);

    store->set_status(home.id, NodeStatus::Dead);
    // Reconciling with the node dead drops its route from the Traefik file.
    reconcile(*store, *wg, *state().ingress);
    EXPECT_THAT(traefik_file(), ::testing::Not(::testing::HasSubstr("web.example.com")));
    EXPECT_EQ(call("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, bearer(home.token)).status, 200u);
    EXPECT_EQ(store->node_by_id(home.id)->status, NodeStatus::Active);
    // Reviving the node restores its peer and, per the next check, its route.
    EXPECT_EQ(wg->last_peers(), std::vector<std::string> { "10.100.0.2/32" });
    EXPECT_THAT(traefik_file(), ::testing::HasSubstr("web.example.com"));
}

TEST_F(Nodes, TheListingShowsEveryNodeWithItsOwnServices)
{
    EXPECT_EQ(call("GET", "/v1/nodes", std::nullopt, bearer(ENROLLMENT)).body, R"({"nodes":[]})");
    auto home = register_node("home");
    auto attic = register_node("attic");
    store->set_status(attic.id, NodeStatus::Dead);
    // The prefix "api/" is listed as "/api". A basic-auth list that is empty counts as no
    // authentication.
    expose(home, { { "name", "web" }, { "host", "web.example.com" }, { "path_prefix", "api/" }, { "port", 80 }, { "auth", { { "basic", nlohmann::json::array() } } } });
    expose(home, { { "name", "pics" }, { "host", "pics.example.com" }, { "port", 81 }, { "auth", { { "basic", { { { "user", "u" }, { "password", "p" } } } } } } });

    auto nodes = call("GET", "/v1/nodes", std::nullopt, bearer(ENROLLMENT)).json()["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["name"], "home");
    EXPECT_EQ(nodes[0]["status"], "active");
    // pics is listed before web although it was exposed after it. A service without a prefix shows
    // null.
    EXPECT_EQ(nodes[0]["services"], nlohmann::json::parse(R"([
        {"name":"pics","host":"pics.example.com","path_prefix":null,"port":81,"auth":true},
        {"name":"web","host":"web.example.com","path_prefix":"/api","port":80,"auth":false}])"));
    // Nodes appear in registration order. A dead node is still listed, without services.
    EXPECT_EQ(nodes[1]["name"], "attic");
    EXPECT_EQ(nodes[1]["status"], "dead");
    EXPECT_EQ(nodes[1]["services"], nlohmann::json::array());
    // Public keys are not part of the listing.
    EXPECT_FALSE(nodes[1].contains("public_key"));
}

TEST_F(Nodes, RemovalDeletesTheNodeWithItsServicesAndWithdrawsItsPeerAndRoutes)
{
    auto home = register_node("home");
    auto attic = register_node("attic");
    expose(home, { { "name", "web" }, { "host", "web.example.com" }, { "port", 80 } });
    auto reply = call("DELETE", "/v1/nodes/" + home.id, std::nullopt, bearer(home.token));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_FALSE(store->node_by_id(home.id));
    EXPECT_TRUE(store->list_services().empty());
    // Only attic's peer at .3 remains after home's removal.
    EXPECT_EQ(wg->last_peers(), std::vector<std::string> { "10.100.0.3/32" });
    EXPECT_THAT(traefik_file(), ::testing::Not(::testing::HasSubstr("web.example.com")));
    // A second removal finds no node and answers 404.
    EXPECT_EQ(call("DELETE", "/v1/nodes/" + home.id, std::nullopt, bearer(home.token)).status, 404u);
}

}
}
