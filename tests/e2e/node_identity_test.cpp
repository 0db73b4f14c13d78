// Who a node is, end to end: only the holder of a node's private key gets a
// new token for it, at every edge it meets; an agent the edge forgot registers again, one whose token
// was taken registers back once and stops when it is taken again at once; a renamed node and the services its file dropped
// are its own and are named.
#include <e2e_road.hpp>
#include <edge_process.hpp>
#include <matchers.hpp>
#include <netns.hpp>

#include "../vorla/fake_edge.hpp"

#include <vorla-api/register_proof.hpp>
#include <vorla-wg/keys.hpp>
#include <vorla/agent/agent_state.hpp>
#include <vorlad/store/store.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <signal.h>

namespace vorla::test {
namespace {

// An edge given another database has a hub key of its own and does not take
// the hub interface, which holds the key of the one before: it says how to
// go on, and the operator removes that interface.
void start_edge_with_another_database(Road& road)
{
    try {
        road.start_edge();
        ADD_FAILURE() << "the edge took a hub interface holding another key";
    } catch (std::runtime_error const& error) {
        EXPECT_THAT(error.what(), HasSubstr("remove it (ip link del " + road.hub_interface() + ")")) << error.what();
    }
    ASSERT_EQ(road.edge_ns().run({ "ip", "link", "del", road.hub_interface() }).status, 0);
    road.start_edge();
}

// The foreground agents of one road write to one file: the nth run has come
// to its heartbeats once the file holds n such lines.
bool heartbeating(test::BackgroundProcess& up, std::size_t run = 1)
{
    return count_of(up.output(), "heartbeating every") >= run || !up.running();
}

// Starts the edge and a foreground agent for these services, and waits until
// the agent heartbeats.
test::BackgroundProcess& start_heartbeating(Road& road, std::string const& services_yaml)
{
    road.write_node_file("services:\n" + services_yaml);
    road.start_edge();
    return road.start_heartbeating(1);
}

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// POST /v1/register from the node's namespace, with the enrollment token.
test::HttpReply register_request(Road const& road, nlohmann::json const& body)
{
    return test::curl_request(road.node_ns(), "POST", road.edge_url() + "/v1/register", body, Road::ENROLLMENT_TOKEN);
}

// A registration body for this public key, with a proof made from these
// private and hub keys at this time.
nlohmann::json proven_body(std::string const& public_key, std::string const& hub, std::string const& name,
    std::string const& private_key, std::int64_t time)
{
    api::RegisterReq request { name, public_key, std::nullopt };
    auto proof = api::make_register_proof(wg::shared_secret(private_key, hub), hub, request, time);
    return nlohmann::json { { "name", name }, { "public_key", public_key },
        { "proof", { { "time", proof.time }, { "nonce", proof.nonce }, { "mac", proof.mac } } } };
}

// The same for the node's key, with the hub key its agent state keeps.
nlohmann::json proven_body(node::AgentState const& state, std::string const& name, std::string const& private_key,
    std::int64_t time)
{
    return proven_body(state.public_key, state.server_peer->public_key, name, private_key, time);
}

// The time to date a proof of this known key with, as the edge's refusal of
// a registration without one says, once the wait it names has passed: what
// an agent does.
std::int64_t time_the_edge_asks_for(test::EdgeProcess const& edge, std::string const& public_key)
{
    auto const refusal = edge.api("POST", "/v1/register", nlohmann::json { { "name", "home" }, { "public_key", public_key } },
        test::EdgeProcess::ENROLLMENT);
    EXPECT_EQ(refusal.status, 409) << refusal.body;
    auto const details = refusal.parsed();
    std::this_thread::sleep_for(std::chrono::seconds(details.value("wait_secs", 0)));
    return details.value("proof_time", unix_now());
}

TEST(NodeIdentity, OnlyTheHolderOfTheKeyReRegistersAndAnAgentWhoseTokenIsTakenTwiceStops)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto& up = start_heartbeating(road, service_yaml("hello", "hello.example.com", 8080));
    auto const victim = node::AgentState::load(road.agent_state());

    // The public key and the enrollment token are all that a compromised
    // node has of another.
    auto const stranger = wg::generate_keypair();
    auto const now = unix_now();
    struct Attempt {
        std::string what;
        nlohmann::json body;
        std::string message;
    };
    std::vector<Attempt> attempts {
        { "no proof", { { "name", "anything" }, { "public_key", victim.public_key } }, "`vorla node-rm`" },
        { "a proof made with another key", proven_body(victim, "anything", stranger.private_key, now),
            "`vorla node-rm`" },
        { "a proof of the right key from long ago", proven_body(victim, "home", victim.private_key, now - 3600),
            "set the node's clock right" },
    };
    for (auto const& attempt : attempts) {
        auto reply = register_request(road, attempt.body);
        EXPECT_EQ(reply.status, 409) << attempt.what << ": " << reply.body;
        EXPECT_THAT(reply.body, HasSubstr(attempt.message)) << attempt.what;
    }
    EXPECT_THAT(road.edge().output(), HasSubstr("WARN vorlad::api: refused re-registration of node " + *victim.node_id));
    // The victim's agent went on as before: its token is still the one.
    auto const seen = edge::Store::open(road.edge_database())->node_by_id(*victim.node_id)->last_seen;
    EXPECT_TRUE(eventually([&] { return edge::Store::open(road.edge_database())->node_by_id(*victim.node_id)->last_seen > seen; }));
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_THAT(up.output(), Not(HasSubstr("heartbeat failed"))) << up.output();

    // The real node restarts and re-registers under its id and address.
    road.stop_up();
    auto& again = road.start_up(1);
    ASSERT_TRUE(eventually([&] { return heartbeating(again, 2); })) << again.output();
    ASSERT_TRUE(again.running()) << again.output();
    auto const renewed = node::AgentState::load(road.agent_state());
    EXPECT_EQ(renewed.node_id, victim.node_id);
    EXPECT_EQ(renewed.tunnel_ip, victim.tunnel_ip);
    EXPECT_NE(renewed.token, victim.token);

    // A registration of the same key takes the token: the agent cannot tell
    // it from an edge restored from an older copy, so it registers back once
    // with the proof of its key and goes on.
    auto const registrations = count_of(again.output(), "registered as node ");
    auto const taken = proven_body(renewed, "home", renewed.private_key, unix_now());
    auto taker = register_request(road, taken);
    ASSERT_EQ(taker.status, 200) << taker.body;
    ASSERT_TRUE(eventually([&] {
        return count_of(again.output(), "registered as node ") == registrations + 1 || !again.running();
    })) << again.output();
    EXPECT_TRUE(again.running()) << again.output();
    EXPECT_EQ(count_of(again.output(), "WARN vorla: the edge refused this node's token"), 1u) << again.output();
    auto const taker_token = taker.parsed().at("token").get<std::string>();
    auto const heartbeat_url = road.edge_url() + "/v1/nodes/" + *victim.node_id + "/heartbeat";
    EXPECT_EQ(test::curl_request(road.node_ns(), "POST", heartbeat_url, std::nullopt, taker_token).status, 401);

    // The captured request of that registration cannot be played again (by
    // now the agent has registered back with a later proof).
    auto replay = register_request(road, taken);
    EXPECT_EQ(replay.status, 409) << replay.body;
    EXPECT_THAT(replay.body, HasSubstr("a registration cannot be replayed"));

    // Taken again soon after: another agent really holds the key. This one
    // gives it up for good, its tunnel first, with the status the boot unit
    // does not restart, and says what to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto retaker = register_request(road, proven_body(renewed, "home", renewed.private_key, unix_now()));
    ASSERT_EQ(retaker.status, 200) << retaker.body;
    ASSERT_TRUE(again.wait_for_exit(std::chrono::seconds(30))) << again.output();
    EXPECT_EQ(again.exit_status(), 78);
    EXPECT_THAT(again.output(), HasSubstr("another agent holds this node's key"));
    EXPECT_THAT(again.output(), HasSubstr("the agent state " + road.agent_state().string() + " (public key " + renewed.public_key + ") is in use twice"));
    EXPECT_THAT(again.output(), HasSubstr("move its agent state away (or give it another with --state)"));
    EXPECT_EQ(count_of(again.output(), "WARN vorla: the edge refused this node's token"), 1u) << again.output();
    EXPECT_NE(road.node_ns().run({ "ip", "link", "show", road.node_interface() }).status, 0);
    auto const retaker_token = retaker.parsed().at("token").get<std::string>();
    EXPECT_EQ(test::curl_request(road.node_ns(), "POST", heartbeat_url, std::nullopt, retaker_token).status, 200);
}

// Two agents of one agent state, a copy of it on another machine (here:
// another state file and interface): the edge's record goes back and forth
// once, then one of them stops for good, taking its interface with it, and
// the other goes on undisturbed. (A second `up` of the state here is refused
// at once: agent_test.cpp.)
TEST(NodeIdentity, TwoAgentsOfOneStateSettleWithOneOfThemGone)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto& first = start_heartbeating(road, service_yaml("hello", "hello.example.com", 8080));
    auto const copy = road.node_home() / "copy.json";
    auto const second_interface = test::unique_name("vtwb");
    std::vector<std::string> argv { "ip", "netns", "exec", road.node_ns().name(), VORLA_EXECUTABLE,
        "--heartbeat-secs", "1" };
    std::filesystem::copy_file(road.agent_state(), copy);
    argv.insert(argv.end(), { "--state", copy.string() });
    for (auto const& option : road.node_options())
        argv.push_back(option == road.node_interface() ? second_interface : option);
    argv.push_back("up");
    struct Agent {
        test::BackgroundProcess* process;
        std::filesystem::path state;
        std::string interface;
    };
    auto second = std::make_unique<test::BackgroundProcess>(argv, road.node_env(), road.node_home() / "second.log");
    std::vector<Agent> agents { { &first, road.agent_state(), road.node_interface() },
        { second.get(), copy, second_interface } };

    ASSERT_TRUE(eventually([&] { return !first.running() || !second->running(); })) << second->output();
    auto const& loser = first.running() ? agents[1] : agents[0];
    auto const& winner = first.running() ? agents[0] : agents[1];
    ASSERT_TRUE(loser.process->wait_for_exit()) << loser.process->output();
    EXPECT_EQ(loser.process->exit_status(), 78) << loser.process->output();
    auto const key = node::AgentState::load(loser.state).public_key;
    EXPECT_THAT(loser.process->output(),
        HasSubstr("the agent state " + loser.state.string() + " (public key " + key + ") is in use twice"));
    EXPECT_LE(count_of(loser.process->output(), "registered as node "), 2u) << loser.process->output();
    EXPECT_NE(road.node_ns().run({ "ip", "link", "show", loser.interface }).status, 0);

    // The winner has it to itself from now on: its heartbeats are taken,
    // the edge refuses it nothing more, and its tunnel carries.
    auto const refusals = count_of(winner.process->output(), "the edge refused this node's token");
    EXPECT_LE(refusals, 1u) << winner.process->output();
    auto const id = *node::AgentState::load(winner.state).node_id;
    auto const seen = edge::Store::open(road.edge_database())->node_by_id(id)->last_seen;
    EXPECT_TRUE(
        eventually([&] { return edge::Store::open(road.edge_database())->node_by_id(id)->last_seen > seen + 2; }));
    EXPECT_TRUE(winner.process->running()) << winner.process->output();
    EXPECT_EQ(count_of(winner.process->output(), "the edge refused this node's token"), refusals);
    EXPECT_EQ(count_of(winner.process->output(), "heartbeat failed"), 0u) << winner.process->output();
    // The hub may still send to the port of the agent that left until the
    // winner's next keepalive (25 s) moves its endpoint back.
    auto const tunnel_ip = *node::AgentState::load(winner.state).tunnel_ip;
    EXPECT_EQ(road.edge_ns().call([&] { return test::ping(tunnel_ip, 40) ? "yes" : "no"; }), "yes");

    second.reset();
    if (road.node_ns().run({ "ip", "link", "show", second_interface }).status == 0)
        test::delete_wg_interface(road.node_ns(), second_interface);
}

// An edge restored from an older copy of its database holds an older token
// of the node: the agent proves its key, registers back and goes on.
TEST(NodeIdentity, AnEdgeRestoredFromAnOlderCopyTakesTheAgentBack)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    start_heartbeating(road, service_yaml("hello", "hello.example.com", 8080));
    auto const backup = road.edge_config().parent_path() / "backup.db";
    auto const taken = test::run_process({ "sqlite3", road.edge_database().string(), ".backup " + backup.string() });
    ASSERT_EQ(taken.status, 0) << taken.err;

    // `up` again: a new token, which the backup does not hold.
    road.stop_up();
    auto& up = road.start_up(1);
    ASSERT_TRUE(eventually([&] { return heartbeating(up, 2); })) << up.output();
    auto const id = *node::AgentState::load(road.agent_state()).node_id;

    // The WAL of the newer database goes with it.
    road.stop_edge();
    for (auto const* suffix : { "-wal", "-shm" })
        std::filesystem::remove(road.edge_database().string() + suffix);
    std::filesystem::copy_file(backup, road.edge_database(), std::filesystem::copy_options::overwrite_existing);
    road.start_edge();

    ASSERT_TRUE(eventually([&] {
        return count_of(up.output(), "registered as node ") == 3 || !up.running();
    })) << up.output();
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_EQ(count_of(up.output(), "WARN vorla: the edge refused this node's token"), 1u) << up.output();
    EXPECT_EQ(*node::AgentState::load(road.agent_state()).node_id, id);
    auto const seen = edge::Store::open(road.edge_database())->node_by_id(id)->last_seen;
    EXPECT_TRUE(eventually([&] { return edge::Store::open(road.edge_database())->node_by_id(id)->last_seen > seen + 2; }));
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_EQ(count_of(up.output(), "WARN vorla: the edge refused this node's token"), 1u) << up.output();
    EXPECT_THAT(up.output(), Not(HasSubstr("another agent holds")));
    EXPECT_EQ(edge::Store::open(road.edge_database())->list_services().size(), 1u);
}

// The proofs the edge accepted are in its database: a captured registration
// stays refused after a restart, and so does an older proof, while two
// proofs of one second (an agent registering again at once) both pass.
TEST(NodeIdentity, AProofIsGoodOnceAlsoAcrossARestartOfTheEdge)
{
    REQUIRE_TUNNELS();
    test::EdgeProcess edge(VORLA_EXECUTABLE);
    edge.start();
    auto const key = wg::generate_keypair();
    auto const first = edge.api("POST", "/v1/register", nlohmann::json { { "name", "home" }, { "public_key", key.public_key } },
        test::EdgeProcess::ENROLLMENT);
    ASSERT_EQ(first.status, 200) << first.body;
    auto const hub = first.parsed().at("server").at("public_key").get<std::string>();
    auto const registration = [&](nlohmann::json const& body) {
        return edge.api("POST", "/v1/register", body, test::EdgeProcess::ENROLLMENT);
    };
    auto const now = time_the_edge_asks_for(edge, key.public_key);
    auto const captured = proven_body(key.public_key, hub, "home", key.private_key, now);
    auto const again_at_once = proven_body(key.public_key, hub, "home", key.private_key, now);
    ASSERT_EQ(registration(captured).status, 200);
    ASSERT_EQ(registration(again_at_once).status, 200);

    for (bool restarted : { false, true }) {
        SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
        if (restarted) {
            edge.stop();
            edge.start();
        }
        for (auto const* body : { &captured, &again_at_once }) {
            auto replay = registration(*body);
            EXPECT_EQ(replay.status, 409) << replay.body;
            EXPECT_THAT(replay.body, HasSubstr("was used before"));
        }
        auto older = registration(proven_body(key.public_key, hub, "home", key.private_key, now - 10));
        EXPECT_EQ(older.status, 409) << older.body;
        EXPECT_THAT(older.body, HasSubstr("before the last one accepted"));
    }
    auto fresh = registration(
        proven_body(key.public_key, hub, "home", key.private_key, time_the_edge_asks_for(edge, key.public_key)));
    EXPECT_EQ(fresh.status, 200) << fresh.body;
}

// A key that was registered on this edge stays its holder's after `vorla
// down` and `vorla node-rm`: the enrollment token and the public key (in
// up.log, in `wg show` on the hub) make no record for it, so nobody can
// expose services under it for the holder to take over; the holder's own
// `vorla up` proves the key and gets a record with its own services only.
TEST(NodeIdentity, AKeyOnceRegisteredCannotBeTakenAfterDownOrNodeRmAndItsHolderComesBack)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto const port = test::random_port();
    test::SampleService service(road.node_ns(), port, "hello\n");
    road.write_node_file("services:\n" + service_yaml("hello", "hello.example.com", port));
    road.start_edge();
    auto detached = road.node_options();
    detached.insert(detached.begin(), { "--heartbeat-secs", "1" });
    detached.insert(detached.end(), { "up", "-d" });
    auto const log_path = road.node_home() / ".vorla" / "up.log";
    auto const up_detached = [&](std::size_t run) {
        auto started = road.node_command(detached);
        ASSERT_EQ(started.status, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return count_of(test::read_file(log_path), "heartbeating every") >= run; }))
            << test::read_file(log_path);
    };
    auto const squat = [&](std::string const& why) {
        auto const state = node::AgentState::load(road.agent_state());
        auto const stranger = wg::generate_keypair();
        std::vector<std::pair<nlohmann::json, std::string>> const attempts {
            { { { "name", "home" }, { "public_key", state.public_key } }, "registered on this edge before" },
            { proven_body(state, "home", stranger.private_key, unix_now()), "does not hold" },
        };
        for (auto const& [body, message] : attempts) {
            auto reply = register_request(road, body);
            EXPECT_EQ(reply.status, 409) << why << ": " << reply.body;
            EXPECT_THAT(reply.body, HasSubstr(message)) << why;
        }
        EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty()) << why;
    };
    auto const only_own_services = [&] {
        auto const services = edge::Store::open(road.edge_database())->list_services();
        ASSERT_EQ(services.size(), 1u);
        EXPECT_EQ(services[0].name, "hello");
        EXPECT_EQ(services[0].node_id, node::AgentState::load(road.agent_state()).node_id);
        auto fetched = road.fetch_from_edge(fmt::format("http://{}:{}/", *node::AgentState::load(road.agent_state()).tunnel_ip, port));
        EXPECT_EQ(fetched.out, "hello\n") << fetched.err;
    };

    up_detached(1);
    auto down = road.node_command({ "--interface", road.node_interface(), "down" });
    ASSERT_EQ(down.status, 0) << down.err;
    squat("after vorla down");
    up_detached(2);
    only_own_services();

    // A record the operator removes leaves the key known as well.
    auto const id = *node::AgentState::load(road.agent_state()).node_id;
    auto const pid = std::stoi(test::read_file(road.pid_file()));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    auto removal = road.edge_command({ "node-rm", id });
    ASSERT_EQ(removal.status, 0) << removal.err;
    squat("after vorla node-rm");
    EXPECT_THAT(test::read_file(road.traefik_file()), Not(HasSubstr("Host(`")));
}

TEST(NodeIdentity, AnAgentTheEdgeForgotRegistersAgainAndBringsItsTunnelAndServicesBack)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto& up = start_heartbeating(road, service_yaml("hello", "hello.example.com", 8080));
    auto const before = node::AgentState::load(road.agent_state());

    auto removal = road.edge_command({ "node-rm", *before.node_id });
    ASSERT_EQ(removal.status, 0) << removal.err;

    ASSERT_TRUE(eventually([&] {
        auto nodes = edge::Store::open(road.edge_database())->list_nodes();
        return (nodes.size() == 1 && nodes[0].id != *before.node_id) || !up.running();
    })) << up.output();
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_EQ(count_of(up.output(), "WARN vorla: the edge no longer knows node " + *before.node_id), 1u) << up.output();
    ASSERT_TRUE(eventually([&] { return edge::Store::open(road.edge_database())->list_services().size() == 1u; })) << up.output();
    auto const after = node::AgentState::load(road.agent_state());
    auto const services = edge::Store::open(road.edge_database())->list_services();
    EXPECT_EQ(services[0].node_id, *after.node_id);
    EXPECT_EQ(services[0].host, "hello.example.com");
    EXPECT_EQ(after.public_key, before.public_key);
    // Heartbeats go on under the new id and token, without failing.
    auto const seen = edge::Store::open(road.edge_database())->node_by_id(*after.node_id)->last_seen;
    EXPECT_TRUE(eventually([&] { return edge::Store::open(road.edge_database())->node_by_id(*after.node_id)->last_seen > seen; }));
    EXPECT_EQ(count_of(up.output(), "heartbeat failed"), 0u) << up.output();
    EXPECT_THAT(road.node_wg_dump(), HasSubstr(after.server_peer->public_key));

    // An edge that lost its database comes back with a new hub key: the
    // node registers again and takes the new hub as its peer.
    road.stop_edge();
    std::filesystem::remove_all(road.edge_config().parent_path() / "db");
    start_edge_with_another_database(road);
    ASSERT_TRUE(eventually([&] {
        return count_of(up.output(), "WARN vorla: the edge no longer knows node " + *after.node_id) == 1
            && edge::Store::open(road.edge_database())->list_services().size() == 1u;
    })) << up.output();
    auto const hub = edge::Store::open(road.edge_database())->server_keypair().public_key;
    EXPECT_NE(hub, after.server_peer->public_key);
    EXPECT_TRUE(eventually([&] { return node::AgentState::load(road.agent_state()).server_peer->public_key == hub; }));
    auto const dump = road.node_wg_dump();
    EXPECT_THAT(dump, HasSubstr(hub));
    EXPECT_THAT(dump, Not(HasSubstr(after.server_peer->public_key)));
    EXPECT_TRUE(up.running()) << up.output();
}

// The edge keeps the name a node first registered under; the node's own
// commands follow its registration, and tell what the node file no longer says.
TEST(NodeIdentity, ARenamedNodeKeepsItsRoutesAndDroppedServicesAreNamed)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    start_heartbeating(road, service_yaml("hello", "hello.example.com", 8080) + service_yaml("old", "old.example.com", 8081));
    road.stop_up();

    test::write_file(road.node_file(), "node: renamed\nservices:\n" + service_yaml("hello", "hello.example.com", 8080));
    std::string const withdraw = "still exposed on the edge as https://old.example.com, but " + road.node_file().string()
        + " no longer names it — withdraw it with `vorla down old`";

    auto options = road.node_options();
    auto check_args = options;
    check_args.push_back("check");
    auto check = road.node_command(check_args);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_THAT(check.out, Not(HasSubstr("already in use")));
    EXPECT_THAT(check.out, HasSubstr("  ! warn   [old] " + withdraw + "\n"));
    EXPECT_THAT(check.out, HasSubstr("✓ ok — warnings only"));

    auto ps_args = options;
    ps_args.push_back("ps");
    auto ps = road.node_command(ps_args);
    EXPECT_EQ(ps.status, 0) << ps.err;
    EXPECT_THAT(ps.out, HasSubstr("node home — "));
    EXPECT_THAT(ps.out, HasSubstr("hello"));
    EXPECT_THAT(ps.out, Not(HasSubstr("not registered")));

    auto& up = road.start_up(1);
    ASSERT_TRUE(eventually([&] { return heartbeating(up, 2); })) << up.output();
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_EQ(count_of(up.output(), "WARN vorla: the edge keeps this node's name 'home' (" + road.node_file().string() + " names it 'renamed'); to register under the new name, run `vorla down` and then `vorla up`"),
        1u)
        << up.output();
    EXPECT_EQ(count_of(up.output(), "WARN vorla: service 'old' is " + withdraw), 1u) << up.output();
    // Naming is all: the dropped service stays until the user withdraws it.
    EXPECT_EQ(edge::Store::open(road.edge_database())->list_services().size(), 2u);
}

// A second `vorla serve` in the road's edge namespace, with a database, a
// hub key, an overlay and ports of its own: another edge the node can reach.
class OtherEdge {
public:
    // index: 1, 2, …, which picks its overlay and ports.
    OtherEdge(Road& road, std::string const& vorla, int index = 1)
        : m_road(road)
        , m_interface(test::unique_name("vtwo"))
        , m_port(test::random_port())
    {
        test::write_file(m_dir / "vorlad.toml",
            fmt::format("listen = \"{0}:{1}\"\ndatabase = \"{2}\"\nenrollment_token = \"{3}\"\n"
                        "[overlay]\ncidr = \"10.{6}.0.0/24\"\nhub_ip = \"10.{6}.0.1\"\n"
                        "public_endpoint = \"{0}:{7}\"\nlisten_port = {7}\n"
                        "[wg]\ninterface = \"{4}\"\n[ingress]\ndynamic_dir = \"{5}\"\n",
                Road::EDGE_ADDRESS, m_port, (m_dir / "vorla.db").string(), Road::ENROLLMENT_TOKEN, m_interface,
                (m_dir / "dynamic").string(), 100 + index, 51820 + index));
        m_serve = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string> { "ip", "netns", "exec", road.edge_ns().name(), vorla, "serve", "--config",
                (m_dir / "vorlad.toml").string() },
            test::Environment { { "NO_COLOR", "1" }, { "VORLA_ENROLLMENT_TOKEN", std::nullopt } }, m_dir / "serve.log");
        bool const answering = eventually([&] { return !m_serve->running() || road.fetch_from_edge(url() + "/healthz").status == 0; });
        if (!answering || !m_serve->running())
            throw std::runtime_error("the other vorla serve did not come up:\n" + m_serve->output());
    }
    ~OtherEdge()
    {
        m_serve.reset();
        test::delete_wg_interface(m_road.edge_ns(), m_interface);
    }
    OtherEdge(OtherEdge const&) = delete;
    OtherEdge& operator=(OtherEdge const&) = delete;

    std::string url() const { return fmt::format("http://{}:{}", Road::EDGE_ADDRESS, m_port); }
    std::filesystem::path database() const { return m_dir / "vorla.db"; }

private:
    Road& m_road;
    test::TempDir m_dir;
    std::string m_interface;
    std::uint16_t m_port;
    std::unique_ptr<test::BackgroundProcess> m_serve;
};

// A node's key is its own at every edge: after it registered at other edges
// (other hub keys), it comes back and registers again, its proof made
// against the hub key kept for that edge's URL.
TEST(NodeIdentity, ANodeThatRegisteredAtAnotherEdgeComesBack)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("services:\n" + service_yaml("hello", "hello.example.com", 8080));
    road.start_edge();
    OtherEdge other(road, VORLA_EXECUTABLE);
    OtherEdge third(road, VORLA_EXECUTABLE, 2);
    auto const log_path = road.node_home() / ".vorla" / "up.log";

    struct Visit {
        std::string edge;
        std::string url;
        std::filesystem::path database;
    };
    std::vector<Visit> const visits { { "A", road.edge_url(), road.edge_database() },
        { "B", other.url(), other.database() }, { "C", third.url(), third.database() },
        { "A again", road.edge_url(), road.edge_database() } };
    for (auto const& visit : visits) {
        SCOPED_TRACE(visit.edge);
        auto options = road.node_options();
        *std::next(std::ranges::find(options, "--server")) = visit.url;
        options.insert(options.begin(), { "--heartbeat-secs", "1" });
        options.insert(options.end(), { "up", "-d" });
        auto started = road.node_command(options);
        ASSERT_EQ(started.status, 0) << started.out << started.err << test::read_file(log_path);
        auto const state = node::AgentState::load(road.agent_state());
        EXPECT_EQ(state.server_peer->public_key, edge::Store::open(visit.database)->server_keypair().public_key);
        auto const nodes = edge::Store::open(visit.database)->list_nodes();
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].id, *state.node_id);
        EXPECT_EQ(nodes[0].public_key, state.public_key);
        auto down = road.node_command({ "--interface", road.node_interface(), "down" });
        ASSERT_EQ(down.status, 0) << down.out << down.err;
    }
    EXPECT_THAT(test::read_file(log_path), Not(HasSubstr("does not hold")));
    EXPECT_THAT(test::read_file(log_path), Not(HasSubstr("of the edge at")));
    std::vector<std::string> kept;
    for (auto const& hub : node::AgentState::load(road.agent_state()).hub_keys)
        kept.push_back(hub.server_url);
    EXPECT_EQ(kept, (std::vector<std::string> { road.edge_url(), third.url(), other.url() }));
}

// The node registered here; another URL passes on this edge's refusal of a
// registration without a proof, asking for a proof against this edge's hub
// key dated as this edge asks, or as far ahead as the node's clock allows.
// The agent signs none, so nothing it sent there registers the node here,
// and the node keeps its registration and token. So it stays after the node
// registered at more other edges than it ever kept the hub keys of.
TEST(NodeIdentity, AnotherURLNamingThisEdgesHubKeyGetsNoProofToReplayHere)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    start_heartbeating(road, service_yaml("hello", "hello.example.com", 8080));
    road.stop_up();
    auto const registered = node::AgentState::load(road.agent_state());
    auto const hub = edge::Store::open(road.edge_database())->server_keypair().public_key;
    auto const asked = register_request(road, { { "name", "home" }, { "public_key", registered.public_key } });
    ASSERT_EQ(asked.status, 409) << asked.body;
    auto const refusal = asked.parsed();
    std::this_thread::sleep_for(std::chrono::seconds(refusal.value("wait_secs", 0)));

    // `up` with the node's own state at this URL, run where the fakes
    // listen, unable to make a tunnel: what registers there ends at its
    // tunnel, and nothing of this host changes.
    auto const up_at = [&](std::string const& url) {
        auto arguments = road.node_options();
        *std::next(std::ranges::find(arguments, "--server")) = url;
        *std::next(std::ranges::find(arguments, "--interface")) = test::unique_name("vn");
        arguments.push_back("up");
        arguments.insert(arguments.begin(), VORLA_EXECUTABLE);
        test::ProcessOptions options;
        options.env = road.node_env();
        return test::run_process(test::unable_to_tunnel(std::move(arguments)), options);
    };
    auto const impostors_get_no_proof = [&] {
        auto const before = node::AgentState::load(road.agent_state());
        for (std::int64_t const ahead : { 0, 299 }) {
            SCOPED_TRACE(ahead);
            test::FakeEdge impostor;
            impostor.reply_nodes({});
            impostor.reply_check({});
            impostor.reply("POST /v1/register",
                { 409,
                    api::to_json(api::ProofRefusal { "the proof of this public key does not hold against this edge's hub key",
                        hub, refusal.at("proof_time").get<std::int64_t>() + ahead, 0 }) });
            auto const result = up_at(impostor.url());
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_THAT(result.err,
                HasSubstr("the edge at " + impostor.url() + " asks for a proof against the hub key " + hub
                    + " of the edge at " + road.edge_url()));
            std::size_t registrations = 0;
            for (auto const& request : impostor.requests()) {
                if (request.target != "/v1/register")
                    continue;
                ++registrations;
                auto const sent = nlohmann::json::parse(request.body);
                EXPECT_TRUE(sent.value("proof", nlohmann::json()).is_null()) << request.body;
                // Replayed here with the enrollment token it came with.
                auto const replay = register_request(road, sent);
                EXPECT_EQ(replay.status, 409) << replay.body;
            }
            EXPECT_EQ(registrations, 1u);
        }
        EXPECT_EQ(node::AgentState::load(road.agent_state()), before);
    };
    {
        SCOPED_TRACE("right after registering here");
        impostors_get_no_proof();
    }
    EXPECT_EQ(node::AgentState::load(road.agent_state()), registered);

    // Each of these edges answers with a hub key of its own.
    for (int i = 0; i < 17; ++i) {
        test::FakeEdge other;
        other.reply_nodes({});
        other.reply_check({});
        other.reply("POST /v1/register",
            { 200,
                api::to_json(api::RegisterResp { std::string(32, 'b'), "10.100.0.2", 24, std::string(64, 'c'),
                    api::ServerPeer { wg::generate_keypair().public_key, "192.0.2.9:51820", "10.100.0.0/24", 25 },
                    "10.100.0.0/24" }) });
        auto const result = up_at(other.url());
        EXPECT_EQ(result.status, 1) << result.err;
        ASSERT_EQ(node::AgentState::load(road.agent_state()).server_url, other.url()) << result.err;
    }
    {
        SCOPED_TRACE("after registering at 17 other edges");
        impostors_get_no_proof();
    }
    auto const heartbeat = test::curl_request(road.node_ns(), "POST",
        road.edge_url() + "/v1/nodes/" + *registered.node_id + "/heartbeat", std::nullopt, *registered.token);
    EXPECT_EQ(heartbeat.status, 200) << heartbeat.body;
}

// An edge that ran on a fresh database (a new hub key), whose real database
// is then put back: the running agent registered with the fresh one, and
// registers back with the real one, proving its key to the hub key it has.
TEST(NodeIdentity, AnAgentGoesOnWhenTheEdgesDatabaseIsPutBackAfterAFreshOne)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto& up = start_heartbeating(road, service_yaml("hello", "hello.example.com", 8080));
    auto const real_hub = edge::Store::open(road.edge_database())->server_keypair().public_key;
    auto const db = road.edge_database().parent_path();
    auto const kept = db.parent_path() / "real-db";

    road.stop_edge();
    std::filesystem::rename(db, kept);
    start_edge_with_another_database(road);
    // Back online at the fresh one, its service exposed there.
    ASSERT_TRUE(eventually([&] { return count_of(up.output(), "exposed hello") == 2 || !up.running(); })) << up.output();
    ASSERT_NE(node::AgentState::load(road.agent_state()).server_peer->public_key, real_hub);

    road.stop_edge();
    std::filesystem::remove_all(db);
    std::filesystem::rename(kept, db);
    start_edge_with_another_database(road);
    ASSERT_TRUE(eventually([&] {
        return count_of(up.output(), "registered as node ") == 3 || !up.running();
    })) << up.output();
    EXPECT_TRUE(up.running()) << up.output();
    // The agent says it registered before it saves the answer and brings its tunnel to it.
    EXPECT_TRUE(eventually([&] {
        auto const saved = node::AgentState::load(road.agent_state());
        return saved.server_peer && saved.server_peer->public_key == real_hub
            && road.node_wg_dump().find(real_hub) != std::string::npos;
    },
        std::chrono::seconds(10)))
        << road.node_wg_dump();
    auto const state = node::AgentState::load(road.agent_state());
    EXPECT_EQ(state.server_peer->public_key, real_hub);
    auto const seen = edge::Store::open(road.edge_database())->node_by_id(*state.node_id)->last_seen;
    EXPECT_TRUE(eventually([&] { return edge::Store::open(road.edge_database())->node_by_id(*state.node_id)->last_seen > seen + 2; }));
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_THAT(up.output(), Not(HasSubstr("another agent holds")));
    EXPECT_THAT(road.node_wg_dump(), HasSubstr(real_hub));
}

// What `sqlite3 vorla.db ".backup b.db"` takes: an online copy of the
// database while serve runs.
void back_up(std::filesystem::path const& database, std::filesystem::path const& copy)
{
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(copy.c_str(), &target), SQLITE_OK);
    auto* backup = sqlite3_backup_init(target, "main", source, "main");
    ASSERT_NE(backup, nullptr) << sqlite3_errmsg(target);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close(target);
    sqlite3_close(source);
}

// A proof accepted after a copy of the database was taken stays refused when
// that copy is put back: the edge takes no proof dated up to the moment it
// began to listen. A node registering right after the start still gets in,
// with a proof dated as the refusal says.
TEST(NodeIdentity, AProofIsGoodOnceAlsoWhenTheDatabaseGoesBackToAnOlderCopy)
{
    REQUIRE_TUNNELS();
    test::EdgeProcess edge(VORLA_EXECUTABLE);
    edge.start();
    auto const key = wg::generate_keypair();
    auto const registration = [&](nlohmann::json const& body) {
        return edge.api("POST", "/v1/register", body, test::EdgeProcess::ENROLLMENT);
    };
    auto const first = registration(nlohmann::json { { "name", "home" }, { "public_key", key.public_key } });
    ASSERT_EQ(first.status, 200) << first.body;
    auto const hub = first.parsed().at("server").at("public_key").get<std::string>();
    auto const copy = edge.database().parent_path().parent_path() / "b.db";
    back_up(edge.database(), copy);

    auto const p1 = proven_body(key.public_key, hub, "home", key.private_key, time_the_edge_asks_for(edge, key.public_key));
    auto const accepted = registration(p1);
    ASSERT_EQ(accepted.status, 200) << accepted.body;

    edge.stop();
    for (auto const* suffix : { "-wal", "-shm" })
        std::filesystem::remove(edge.database().string() + suffix);
    std::filesystem::copy_file(copy, edge.database(), std::filesystem::copy_options::overwrite_existing);
    edge.start();

    auto const replay = registration(p1);
    ASSERT_EQ(replay.status, 409) << replay.body;
    EXPECT_THAT(replay.body, HasSubstr("a registration cannot be replayed"));
    auto const p2 = proven_body(key.public_key, hub, "home", key.private_key, time_the_edge_asks_for(edge, key.public_key));
    auto const again = registration(p2);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.parsed().at("node_id"), accepted.parsed().at("node_id"));
    EXPECT_EQ(registration(p2).status, 409);
}

}
}
