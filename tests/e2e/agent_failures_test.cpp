// `vorla up` where its road is blocked: a pre-flight verdict with errors, an
// exposure the edge refuses, a refused enrollment token, an edge that goes
// away while the node heartbeats.
#include <e2e_road.hpp>
#include <matchers.hpp>

#include <vorla/agent/agent_state.hpp>
#include <vorlad/store/store.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace vorla::test {
namespace {

// The road's node options with one option's value replaced.
std::vector<std::string> node_options_with(Road const& road, std::string const& option, std::string const& value)
{
    auto arguments = road.node_options();
    auto given = std::find(arguments.begin(), arguments.end(), option);
    *std::next(given) = value;
    return arguments;
}

test::ProcessResult run_up(Road const& road, std::string const& token = Road::ENROLLMENT_TOKEN)
{
    auto arguments = node_options_with(road, "--token", token);
    arguments.push_back("up");
    return road.node_command(arguments);
}

// The names of the node's links, one a line: a veth's carrier may still be
// coming up while a test looks, so its state is left out.
std::string node_links(Road const& road)
{
    std::istringstream lines(road.node_ns().run({ "ip", "-o", "link", "show" }).out);
    std::string names;
    for (std::string line; std::getline(lines, line);) {
        auto start = line.find(": ");
        auto end = start == std::string::npos ? start : line.find(':', start + 2);
        if (end != std::string::npos)
            names += line.substr(start + 2, end - start - 2) + "\n";
    }
    return names;
}

TEST(RoadBlocked, AReportWithErrorsStopsUpBeforeAnyKeyIsMade)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_edge_config("[domains]\nallowed = [\"example.com\"]\n");
    road.write_node_file("services:\n" + service_yaml("blog", "blog.elsewhere.test", 8080));
    road.start_edge();

    auto result = run_up(road);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, HasSubstr("blog.elsewhere.test is not permitted"));
    EXPECT_THAT(result.err, HasSubstr("Error: config has errors — nothing brought up\n"));
    EXPECT_FALSE(std::filesystem::exists(road.agent_state()));
    // The failed `up` took its pid file with it.
    EXPECT_FALSE(std::filesystem::exists(road.pid_file()));
    EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
}

// The node checks the users itself, with the edge's rules: `up` would
// otherwise be refused at the exposure with its tunnel already up.
TEST(RoadBlocked, AUserTheExposureWouldRefuseStopsUpEvenWhenTheEdgesCheckIsSkipped)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("services:\n" + service_yaml("blog", "blog.example.com", 8080)
        + "    auth:\n      basic:\n        - { user: \"bad:user\", password: pw }\n");
    road.start_edge();

    auto result = run_up(road, "not-the-token");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("skipping pre-flight check (server returned 401 Unauthorized"));
    EXPECT_THAT(result.out, HasSubstr("  ✗ error  [blog] basic-auth user bad:user must not hold a colon"));
    EXPECT_THAT(result.err, HasSubstr("Error: config has errors — nothing brought up\n"));
    EXPECT_FALSE(std::filesystem::exists(road.agent_state()));
    EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
}

TEST(RoadBlocked, ARefusedTokenSkipsTheCheckFailsTheRegistrationAndKeepsTheNewKey)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();

    auto refused = run_up(road, "not-the-token");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(count_of(refused.err, "WARN vorla: skipping pre-flight check (server returned 401 Unauthorized"), 1u)
        << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("Error: register with vorlad\n\nCaused by:\n    server returned 401 Unauthorized"));
    auto const kept = node::AgentState::load(road.agent_state());
    EXPECT_FALSE(kept.public_key.empty());
    EXPECT_FALSE(kept.node_id);

    // In the background the same: up -d waits for the agent's word and shows
    // its error as the foreground did, with status 1.
    auto detached = node_options_with(road, "--token", "not-the-token");
    detached.insert(detached.end(), { "up", "-d" });
    auto background = road.node_command(detached);
    auto const log = road.node_home() / ".vorla" / "up.log";
    EXPECT_EQ(background.status, 1);
    EXPECT_EQ(background.out, "✗ the background agent did not come up\n  logs:  " + log.string() + "\n");
    auto const report = refused.err.substr(refused.err.find("Error: register with vorlad"));
    EXPECT_EQ(background.err, report);
    // The agent tells `up -d` before its report reaches the log.
    std::string logged;
    EXPECT_TRUE(eventually([&] {
        logged = read_file(log);
        return logged.ends_with(report);
    })) << logged;

    // The next run registers with the key it kept; a node without services
    // goes straight from the tunnel to heartbeating.
    auto& up = road.start_heartbeating();
    EXPECT_THAT(up.output(), Not(HasSubstr("generated WireGuard keypair")));
    EXPECT_THAT(up.output(), Not(HasSubstr("exposed")));
    auto const registered = node::AgentState::load(road.agent_state());
    EXPECT_EQ(registered.public_key, kept.public_key);
    auto nodes = edge::Store::open(road.edge_database())->list_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].public_key, kept.public_key);
}

// A service renamed in the node file still holds its route under the old
// name on the edge (up sends no withdrawals), so the edge refuses the second
// of three exposures. The agent takes its tunnel down as `vorla down` would
// (also the one a stopped agent left), in the foreground and in the
// background; its registration stays, as after any stop.
// The node's own earlier service holds the route of the second one: `up`
// exposes the first, fails at the second, never sends the third, and takes
// its registration back, the services it holds with it; so does the agent
// of `up -d`, whose error reaches the `up -d`.
TEST(RoadBlocked, ARefusedExposureEndsUpAndTakesItsRegistrationBack)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.start_edge();
    auto const links = node_links(road);
    auto const socket = "/var/run/wireguard/" + road.node_interface() + ".sock";
    auto const tunnel_gone = [&] {
        EXPECT_EQ(node_links(road), links);
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket); }));
    };
    auto const nothing_on_the_edge = [&] {
        auto const store = edge::Store::open(road.edge_database());
        EXPECT_TRUE(store->list_nodes().empty());
        EXPECT_TRUE(store->list_services().empty());
    };
    auto const blog_up = [&] {
        road.write_node_file("services:\n" + service_yaml("blog", "b.example.com", 8081));
        road.start_heartbeating();
        // Its log may hold an earlier agent's words: the edge says when it is up.
        EXPECT_TRUE(eventually([&] { return edge::Store::open(road.edge_database())->list_services().size() == 1; }));
        road.stop_up();
        road.write_node_file("services:\n" + service_yaml("a", "a.example.com", 8080)
            + service_yaml("b", "b.example.com", 8081) + service_yaml("c", "c.example.com", 8082));
    };

    blog_up();
    auto result = run_up(road);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Error: expose b\n\nCaused by:\n    server returned 409 Conflict: "
                                      "{\"error\":\"route b.example.com already in use\"}\n"));
    EXPECT_THAT(result.err, HasSubstr("INFO vorla: exposed a.example.com -> :8080 (basic-auth: false)"));
    EXPECT_THAT(result.err, Not(HasSubstr("exposed c.example.com")));
    EXPECT_THAT(result.err, HasSubstr("INFO vorla: deregistered node "));
    EXPECT_THAT(result.err, HasSubstr("INFO vorla: removed wg interface " + road.node_interface()));
    tunnel_gone();
    nothing_on_the_edge();

    blog_up();
    auto detached = road.node_options();
    detached.insert(detached.end(), { "up", "-d" });
    auto background = road.node_command(detached);
    EXPECT_EQ(background.status, 1);
    EXPECT_THAT(background.err, HasSubstr("expose b\n\nCaused by:\n    server returned 409 Conflict")) << background.err;
    tunnel_gone();
    nothing_on_the_edge();
}

TEST(RoadBlocked, HeartbeatsFailWhileTheEdgeIsDownAndRecoverWithoutRegisteringAgain)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    auto& up = road.start_heartbeating(1);
    auto const node_id = *node::AgentState::load(road.agent_state()).node_id;

    road.stop_edge();
    ASSERT_TRUE(eventually([&] { return count_of(up.output(), "WARN vorla: heartbeat failed: ") >= 2; }))
        << up.output();
    EXPECT_THAT(up.output(), HasSubstr("heartbeat failed: error sending request for url (" + road.edge_url() + "/v1/nodes/" + node_id + "/heartbeat)"));
    auto const seen_before = edge::Store::open(road.edge_database())->node_by_id(node_id)->last_seen;

    road.start_edge();
    EXPECT_TRUE(eventually([&] { return edge::Store::open(road.edge_database())->node_by_id(node_id)->last_seen > seen_before; }));
    EXPECT_TRUE(up.running());
    EXPECT_EQ(count_of(up.output(), "registered as node"), 1u) << up.output();
    EXPECT_EQ(edge::Store::open(road.edge_database())->list_nodes().size(), 1u);
}

// Refused before anything is registered, written or created.
TEST(RoadBlocked, InvalidInterfaceNamesLeaveNothingBehind)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    auto const links = node_links(road);
    for (std::string name : { "", "sixteen-chars-xx" }) {
        auto arguments = node_options_with(road, "--interface", name);
        arguments.push_back("up");
        auto result = road.node_command(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr("Error: invalid interface name \"" + name + "\"\n")) << result.err;
        EXPECT_EQ(node_links(road), links);
        EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/" + name + ".sock")) << name;
        EXPECT_FALSE(std::filesystem::exists(road.pid_file()));
        EXPECT_FALSE(std::filesystem::exists(road.agent_state()));
    }
    EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
}

// The hub's endpoint does not resolve, so the hub peer cannot be set: the
// interface this `up` made goes with it, wireguard-go and its socket too.
TEST(RoadBlocked, AFailedTunnelStartRemovesTheInterfaceItMade)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.replace_in_edge_config("192.0.2.1:51820", "nowhere.invalid:51820");
    road.write_node_file("");
    road.start_edge();
    auto const links = node_links(road);

    auto result = run_up(road);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Error: configure hub peer\n")) << result.err;
    // The registration that the tunnel could not be made of goes too.
    EXPECT_THAT(result.err, HasSubstr("INFO vorla: deregistered node ")) << result.err;
    EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
    EXPECT_EQ(node_links(road), links);
    EXPECT_TRUE(eventually([&] {
        return !std::filesystem::exists("/var/run/wireguard/" + road.node_interface() + ".sock");
    }));
    EXPECT_FALSE(std::filesystem::exists(road.pid_file()));
}

// A name held by a link of another kind: `up` refuses it before the edge
// hears of the node, `down` leaves it alone, both name it and its kind and
// give no hint about rights that are there. The node's own tunnel, under its
// own name, `down` still finds by its key.
TEST(RoadBlocked, AnInterfaceNameHeldByAnotherLinkIsNamedAndLeftAlone)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    auto const veth = test::unique_name("vxf");
    ASSERT_EQ(road.node_ns().run({ "ip", "link", "add", veth, "type", "veth", "peer", "name", test::unique_name("vxg") }).status,
        0);
    auto const links = node_links(road);

    auto up = node_options_with(road, "--interface", veth);
    up.push_back("up");
    auto refused = road.node_command(up);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: " + veth + " is not a WireGuard interface: give the node an interface "
                                                          "of its own with --interface\n"))
        << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(veth + " is a veth link, not a WireGuard interface")) << refused.err;
    EXPECT_THAT(refused.err, Not(HasSubstr("CAP_NET_ADMIN")));
    EXPECT_THAT(refused.err, Not(HasSubstr("registered as node")));
    EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
    EXPECT_EQ(node_links(road), links);

    road.start_heartbeating();
    road.stop_up();
    auto down = road.node_command({ "--interface", veth, "down" });
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_THAT(down.out, HasSubstr("✓ deregistered node "));
    EXPECT_THAT(down.err, HasSubstr("WARN vorla: remove wg interface: remove_interface: " + veth + " is a veth link, not a WireGuard interface; left alone"));
    EXPECT_THAT(down.err, HasSubstr("INFO vorla: removed wg interface " + road.node_interface() + ", which held this node's key"));
    EXPECT_THAT(down.out, HasSubstr("✓ tunnel down"));
    EXPECT_EQ(node_links(road), links);
}

TEST(RoadBlocked, WithoutCapNetAdminTheTunnelFailureSaysHowToGrantIt)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    auto const links = node_links(road);
    std::vector<std::string> argv { "setpriv", "--bounding-set", "-net_admin", VORLA_EXECUTABLE };
    auto const options = road.node_options();
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("up");
    test::ProcessOptions run;
    run.env = road.node_env();
    auto result = road.node_ns().run(argv, run);
    EXPECT_EQ(result.status, 1);
    if (kernel_wireguard_expected()) {
        EXPECT_THAT(result.err,
            HasSubstr("Error: bring up wg interface — needs CAP_NET_ADMIN. Run `sudo vorla install` once (grants it), "
                      "or run this with sudo\n"))
            << result.err;
        EXPECT_THAT(result.err, HasSubstr("Operation not permitted"));
    } else {
        // The tunnel would be wireguard-go's, which nothing here could give
        // the capability: `up` ends before the edge hears of the node.
        EXPECT_THAT(result.err,
            HasSubstr("Error: this kernel has no WireGuard, so the tunnel would run on wireguard-go, which needs "
                      "root"))
            << result.err;
        EXPECT_THAT(result.err, Not(HasSubstr("registered as node")));
    }
    EXPECT_EQ(node_links(road), links);
}

}
}
