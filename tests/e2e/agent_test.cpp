// The road of a service with the real executable: `vorla serve` in one
// namespace, `vorla up` in another, a WireGuard tunnel between them (the
// kernel's, or wireguard-go where it has none), and a request from the edge
// answered by the node's service.
#include <e2e_road.hpp>
#include <matchers.hpp>

#include <vorla/agent/agent_state.hpp>
#include <vorlad/store/store.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace vorla::test {
namespace {

// Alive and not a zombie: an agent that ended may wait for a reaper.
bool process_alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string services_yaml(std::uint16_t blog_port, std::uint16_t api_port)
{
    return "services:\n"
           "  blog:\n"
           "    host: blog.example.com\n"
           "    port: "
        + std::to_string(blog_port)
        + "\n"
          "  api:\n"
          "    host: home.example.com\n"
          "    path-prefix: api/\n"
          "    port: "
        + std::to_string(api_port) + "\n";
}

std::optional<edge::NodeRow> edge_node(Road const& road, std::string const& id)
{
    auto store = edge::Store::open(road.edge_database());
    return store->node_by_id(id);
}

TEST(Road, UpRegistersTunnelsExposesInNameOrderAndHeartbeats)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto const blog_port = test::random_port();
    auto const api_port = static_cast<std::uint16_t>(blog_port + 1);
    SampleService blog(road.node_ns(), blog_port, "blog says hi\n");
    SampleService api(road.node_ns(), api_port, "api says hi\n");
    road.write_node_file(services_yaml(blog_port, api_port));
    road.start_edge();

    auto& up = road.start_up(1);
    ASSERT_TRUE(up.wait_for_output("heartbeating every 1s — Ctrl-C to stop")) << up.output();

    auto const state = node::AgentState::load(road.agent_state());
    ASSERT_TRUE(state.node_id && state.token && state.server_peer) << read_file(road.agent_state());
    EXPECT_EQ(state.tunnel_ip, "10.100.0.2");
    EXPECT_EQ(state.prefix, 24);
    EXPECT_EQ(state.server_url, road.edge_url());
    EXPECT_EQ(state.server_peer->endpoint, "192.0.2.1:51820");
    EXPECT_EQ(state.server_peer->allowed_ips, "10.100.0.0/24");

    // The log tells the road in its order, services by name.
    auto const log = up.output();
    std::vector<std::string> const events {
        "generated WireGuard keypair (public " + state.public_key + ")",
        "registered as node " + *state.node_id + " — tunnel IP 10.100.0.2/24",
        "tunnel up: 10.100.0.2 -> hub 192.0.2.1:51820",
        "exposed home.example.com/api -> :" + std::to_string(api_port) + " (basic-auth: false)",
        "exposed blog.example.com -> :" + std::to_string(blog_port) + " (basic-auth: false)",
        "heartbeating every 1s — Ctrl-C to stop",
    };
    std::size_t at = 0;
    for (auto const& event : events) {
        auto found = log.find(" INFO vorla: " + event, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << event << "\n"
                                            << log;
        at = found;
    }
    EXPECT_EQ(read_file(road.pid_file()), std::to_string(up.pid()));

    // The hub is the node's only peer, its overlay range one allowed entry.
    std::istringstream dump(road.node_wg_dump());
    std::vector<std::string> lines;
    for (std::string line; std::getline(dump, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << road.node_wg_dump();
    EXPECT_EQ(lines[1].substr(0, lines[1].find('\t')), state.server_peer->public_key);
    EXPECT_NE(lines[1].find("\t192.0.2.1:51820\t10.100.0.0/24\t"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].rfind('\t') + 1), "25");

    // Traefik routes to the node's tunnel address; a request from the edge
    // reaches the node's service through the tunnel.
    auto const traefik = read_file(road.traefik_file());
    for (auto port : { blog_port, api_port })
        EXPECT_NE(traefik.find("http://10.100.0.2:" + std::to_string(port)), std::string::npos) << traefik;
    auto fetched = road.fetch_from_edge("http://10.100.0.2:" + std::to_string(blog_port) + "/");
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "blog says hi\n");

    // Heartbeats move the node's last-seen time on.
    auto const first_seen = edge_node(road, *state.node_id)->last_seen;
    EXPECT_TRUE(eventually([&] { return edge_node(road, *state.node_id)->last_seen > first_seen; }));
    EXPECT_EQ(count_of(up.output(), "heartbeat failed"), 0u) << up.output();

    // `down SERVICE` withdraws that one and leaves the agent running.
    auto options = road.node_options();
    options.insert(options.end(), { "down", "blog" });
    auto down = road.node_command(options);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "✓ withdrew service 'blog'\n");
    auto const after = read_file(road.traefik_file());
    EXPECT_EQ(after.find("http://10.100.0.2:" + std::to_string(blog_port)), std::string::npos) << after;
    EXPECT_NE(after.find("http://10.100.0.2:" + std::to_string(api_port)), std::string::npos) << after;
    EXPECT_TRUE(up.running());
    EXPECT_TRUE(std::filesystem::exists(road.pid_file()));
}

TEST(Road, DownStopsTheDetachedAgentDeregistersAndRemovesTheTunnel)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto const port = test::random_port();
    SampleService service(road.node_ns(), port, "hello\n");
    road.write_node_file("services:\n  web:\n    host: web.example.com\n    port: " + std::to_string(port) + "\n");
    road.start_edge();

    auto options = road.node_options();
    options.insert(options.begin(), { "--heartbeat-secs", "1" });
    options.insert(options.end(), { "up", "-d" });
    auto started = road.node_command(options);
    auto const log_path = road.node_home() / ".vorla" / "up.log";
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out,
        "✓ vorla up started in the background\n  logs:  " + log_path.string() + "\n  stop:  vorla down\n");
    // Said once the agent is online, not once it was started.
    auto const logged = read_file(log_path);
    EXPECT_THAT(logged, HasSubstr("tunnel up: 10.100.0.2"));
    EXPECT_THAT(logged, HasSubstr("exposed web.example.com"));
    EXPECT_THAT(logged, HasSubstr("heartbeating every 1s"));
    auto const agent = static_cast<pid_t>(std::stoi(read_file(road.pid_file())));
    EXPECT_TRUE(process_alive(agent));
    auto fetched = road.fetch_from_edge("http://10.100.0.2:" + std::to_string(port) + "/");
    EXPECT_EQ(fetched.out, "hello\n") << fetched.err;

    auto const state_text = read_file(road.agent_state());
    auto const node_id = *node::AgentState::load(road.agent_state()).node_id;
    auto down = road.node_command({ "--interface", road.node_interface(), "down" });
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out,
        "✓ stopped background vorla up (pid " + std::to_string(agent) + ")\n✓ deregistered node " + node_id
            + "\n✓ tunnel down\n");
    EXPECT_FALSE(std::filesystem::exists(road.pid_file()));
    EXPECT_TRUE(eventually([&] { return !process_alive(agent); }));
    EXPECT_FALSE(edge_node(road, node_id));
    EXPECT_NE(road.node_ns().run({ "ip", "link", "show", road.node_interface() }).status, 0);
    EXPECT_EQ(read_file(road.traefik_file()).find("web.example.com"), std::string::npos);
    EXPECT_EQ(read_file(road.agent_state()), state_text);

    // Nothing is left to take down: both steps are found done, said, and
    // `down` succeeds, as scripts and a unit's stop command rely on.
    auto again = road.node_command({ "--interface", road.node_interface(), "down" });
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "no background agent running\n");
    EXPECT_THAT(again.err, Not(HasSubstr("Error:")));
    EXPECT_EQ(count_of(again.err, " WARN vorla: "), 2u) << again.err;
    EXPECT_THAT(again.err, HasSubstr(" WARN vorla: the edge does not know node " + node_id + " — already deregistered"));
    EXPECT_THAT(again.err, HasSubstr(" WARN vorla: wg interface " + road.node_interface() + " is not there — tunnel already down"));
    EXPECT_EQ(read_file(road.agent_state()), state_text);
}

// No daemon stands behind a kernel interface to bring it back: deleted
// behind the agent's back, it stays gone while the agent heartbeats on to the
// edge's own address, and `vorla down` still stops the agent, deregisters
// and succeeds: the tunnel is down already.
TEST(Road, AnInterfaceRemovedBehindTheAgentsBackLeavesTheHeartbeatsAndDownStillDeregisters)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    auto options = road.node_options();
    options.insert(options.begin(), { "--heartbeat-secs", "1" });
    options.insert(options.end(), { "up", "-d" });
    auto started = road.node_command(options);
    ASSERT_EQ(started.status, 0) << started.err;
    auto const log_path = road.node_home() / ".vorla" / "up.log";
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::exists(log_path)
            && read_file(log_path).find("heartbeating every 1s") != std::string::npos;
    })) << (std::filesystem::exists(log_path) ? read_file(log_path) : "no up.log");
    ASSERT_TRUE(test::expect_wg_transport(road.node_ns(), road.node_interface()));
    auto const agent = static_cast<pid_t>(std::stoi(read_file(road.pid_file())));
    auto const node_id = *node::AgentState::load(road.agent_state()).node_id;

    ASSERT_EQ(road.node_ns().run({ "ip", "link", "del", road.node_interface() }).status, 0);
    auto const seen = edge_node(road, node_id)->last_seen;
    EXPECT_TRUE(eventually([&] { return edge_node(road, node_id)->last_seen > seen + 1; }));
    EXPECT_TRUE(process_alive(agent));
    EXPECT_EQ(read_file(log_path).find("heartbeat failed"), std::string::npos) << read_file(log_path);
    EXPECT_NE(road.node_ns().run({ "ip", "link", "show", road.node_interface() }).status, 0);

    // An edge that refuses the deregistration for another reason than not
    // knowing the node leaves it registered: that fails `down`, the missing
    // tunnel does not.
    auto stale = node::AgentState::load(road.agent_state());
    stale.token = std::string(64, '0');
    auto const stale_path = road.node_home() / "stale.json";
    stale.save(stale_path);
    auto refused = road.node_command({ "--state", stale_path.string(), "--interface", road.node_interface(), "down" });
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(" WARN vorla: deregister failed: server returned 401 Unauthorized"));
    EXPECT_THAT(refused.err, HasSubstr("Error: node not fully down — failed: deregister (see the warnings above)\n"));
    EXPECT_TRUE(edge_node(road, node_id));
    EXPECT_TRUE(process_alive(agent));

    // Every step is still taken; the tunnel that is gone already is said,
    // and nothing is left up.
    auto down = road.node_command({ "--interface", road.node_interface(), "down" });
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out,
        "✓ stopped background vorla up (pid " + std::to_string(agent) + ")\n✓ deregistered node " + node_id + "\n");
    EXPECT_EQ(count_of(down.err, " WARN vorla: "), 1u) << down.err;
    EXPECT_THAT(down.err, HasSubstr(" WARN vorla: wg interface " + road.node_interface() + " is not there — tunnel already down"));
    EXPECT_TRUE(eventually([&] { return !process_alive(agent); }));
    EXPECT_FALSE(edge_node(road, node_id));
}

// One agent per agent state. Of two `up -d` started at once one comes up
// and the other is refused; so is every later `up` of that state, in the
// background or the foreground, while the agent runs, and the agent and its
// registration stay as they were. `down` says the agent stopped once it has
// ended (here one that is held and does not end on SIGTERM), and nothing
// brings the node back after it.
TEST(Road, ASecondUpOfARunningAgentsStateIsRefusedAndDownEndsTheOneThatRuns)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("services:\n" + service_yaml("web", "web.example.com", test::random_port()));
    road.start_edge();
    auto options = road.node_options();
    options.insert(options.begin(), { "--heartbeat-secs", "1" });
    auto detached = options;
    detached.insert(detached.end(), { "up", "-d" });
    auto foreground = options;
    foreground.push_back("up");

    std::vector<std::unique_ptr<BackgroundProcess>> starters;
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> argv { "ip", "netns", "exec", road.node_ns().name(), VORLA_EXECUTABLE };
        argv.insert(argv.end(), detached.begin(), detached.end());
        starters.push_back(std::make_unique<BackgroundProcess>(
            argv, road.node_env(), road.node_home() / ("starter" + std::to_string(i) + ".log")));
    }
    std::vector<int> statuses;
    for (auto& starter : starters) {
        ASSERT_TRUE(starter->wait_for_exit()) << starter->output();
        statuses.push_back(*starter->exit_status());
    }
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<int> { 0, 1 })) << starters[0]->output() << starters[1]->output();
    auto const agent = static_cast<pid_t>(std::stoi(read_file(road.pid_file())));
    EXPECT_TRUE(process_alive(agent));
    auto const refusal = "(pid " + std::to_string(agent) + "); stop it first with `vorla down`\n";
    auto const& loser = *starters[starters[0]->exit_status() == 0 ? 1 : 0];
    EXPECT_THAT(loser.output(), HasSubstr("Error: vorla up is already running for " + road.agent_state().string() + " " + refusal));

    auto const state_text = read_file(road.agent_state());
    auto const node_id = *node::AgentState::load(road.agent_state()).node_id;
    for (auto const& second : { detached, foreground }) {
        auto refused = road.node_command(second);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_THAT(refused.err, ::testing::EndsWith(refusal)) << refused.err;
    }
    // Another registration would have given the node another token.
    EXPECT_EQ(read_file(road.agent_state()), state_text);
    EXPECT_EQ(read_file(road.pid_file()), std::to_string(agent));
    EXPECT_TRUE(process_alive(agent));

    // Held, the agent cannot act on SIGTERM: `down` ends it all the same
    // before it says so.
    ASSERT_EQ(::kill(agent, SIGSTOP), 0);
    auto down = road.node_command({ "--interface", road.node_interface(), "down" });
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out,
        "✓ stopped background vorla up (pid " + std::to_string(agent) + ")\n✓ deregistered node " + node_id
            + "\n✓ tunnel down\n");
    EXPECT_FALSE(process_alive(agent));
    EXPECT_FALSE(std::filesystem::exists(road.pid_file()));

    // Three heartbeats later the node is still gone from the edge and here.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(edge_node(road, node_id));
    EXPECT_NE(road.node_ns().run({ "ip", "link", "show", road.node_interface() }).status, 0);
}

std::vector<std::string> concat(std::vector<std::string> words, std::vector<std::string> const& more)
{
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// Whichever HOME starts the agent of a state, and whatever lies in place of
// ~/.vorla/up.pid, the lock beside the state decides: a second `up -d` is
// refused naming the agent, and the `down` of that state from any HOME stops
// it before it says so, so that no agent is left to register the node again.
TEST(Road, OneAgentRunsAStateWhicheverHomeStartsItAndAnyHomesDownStopsIt)
{
    REQUIRE_TUNNELS();
    struct Case {
        std::string name;
        bool shared_state; // else the default state, up.pid a directory
    };
    for (auto const& c : { Case { "one state under two HOMEs", true }, Case { "up.pid a directory", false } }) {
        SCOPED_TRACE(c.name);
        Road road(VORLA_EXECUTABLE);
        road.write_node_file("services:\n" + service_yaml("web", "web.example.com", test::random_port()));
        road.start_edge();
        auto const first_home = c.shared_state ? road.node_home() / "h1" : road.node_home();
        auto const second_home = c.shared_state ? road.node_home() / "h2" : road.node_home();
        auto const state = c.shared_state ? road.node_home() / "shared" / "agent.json" : road.agent_state();
        auto options = concat({ "--heartbeat-secs", "1" }, road.node_options());
        if (c.shared_state)
            options = concat(options, { "--state", state.string() });
        else
            std::filesystem::create_directories(road.pid_file());
        auto run = [&](std::filesystem::path const& home, std::vector<std::string> const& command) {
            return road.node_command(concat(options, command), { { "HOME", home.string() } });
        };

        auto started = run(first_home, { "up", "-d" });
        ASSERT_EQ(started.status, 0) << started.err;
        auto refused = run(second_home, { "up", "-d" });
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_EQ(refused.out, "");
        std::smatch named;
        auto const down_text = c.shared_state ? "vorla --state " + state.string() + " down" : std::string("vorla down");
        if (!std::regex_search(refused.err, named,
                std::regex("Error: vorla up is already running for (.*) \\(pid ([0-9]+)\\); stop it first with `(.*)`\n$"))) {
            ADD_FAILURE() << refused.err;
            continue;
        }
        EXPECT_EQ(named[1].str(), state.string());
        EXPECT_EQ(named[3].str(), down_text);
        auto const agent = static_cast<pid_t>(std::stoi(named[2].str()));
        EXPECT_TRUE(process_alive(agent));

        auto const node_id = *node::AgentState::load(state).node_id;
        auto down = run(second_home, { "down" });
        EXPECT_EQ(down.status, 0) << down.err;
        EXPECT_EQ(down.out,
            "✓ stopped background vorla up (pid " + std::to_string(agent) + ")\n✓ deregistered node " + node_id
                + "\n✓ tunnel down\n");
        EXPECT_FALSE(process_alive(agent));

        // Three heartbeats later no agent has registered the node again.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
        EXPECT_NE(road.node_ns().run({ "ip", "link", "show", road.node_interface() }).status, 0);
        if (process_alive(agent))
            ::kill(agent, SIGKILL);
    }
}

// From the first moment of `up -d` the state is seen to be starting. A
// `down` then waits for the agent to take over and stops it, and `up -d`
// says its agent did not come up; when none takes over in time, `down` ends
// with status 1 before it changes anything. A setsid held at a gate keeps
// `up -d` at that moment. However soon `down` comes, no node stays on the
// edge.
TEST(Road, ADownWhileUpDetachIsStartingStopsTheAgentOrChangesNothing)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("services:\n" + service_yaml("web", "web.example.com", test::random_port()));
    road.start_edge();
    auto const options = concat({ "--heartbeat-secs", "1" }, road.node_options());
    auto const down_command = std::vector<std::string> { "--interface", road.node_interface(), "down" };
    // A registration for `down` to go by, taken down again.
    ASSERT_EQ(road.node_command(concat(options, { "up", "-d" })).status, 0);
    ASSERT_EQ(road.node_command(down_command).status, 0);

    TempDir gate;
    write_file(gate / "setsid",
        "#!/bin/sh\ntouch '" + (gate / "waiting").string() + "'\nwhile [ ! -e '" + (gate / "open").string()
            + "' ]; do sleep 0.05; done\nexec /usr/bin/setsid \"$@\"\n");
    std::filesystem::permissions(gate / "setsid", std::filesystem::perms::owner_all);
    std::vector<std::string> argv { "ip", "netns", "exec", road.node_ns().name(), VORLA_EXECUTABLE };
    BackgroundProcess starter(concat(argv, concat(options, { "up", "-d" })),
        road.node_env({ { "PATH", gate.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin" } }),
        road.node_home() / "starter.log");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(gate / "waiting"); })) << starter.output();

    auto refused = road.node_command(down_command);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr("Error: vorla up is starting for " + road.agent_state().string() + " (pid "));
    EXPECT_THAT(refused.err, HasSubstr("; nothing was brought down — run `vorla down` again once it has started\n"));
    EXPECT_THAT(refused.err, Not(HasSubstr("deregister")));
    EXPECT_TRUE(starter.running());

    BackgroundProcess down(concat(argv, down_command), road.node_env(), road.node_home() / "down.log");
    // Let `down` look first; it waits for the hand-over.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    write_file(gate / "open", "");
    ASSERT_TRUE(down.wait_for_exit()) << down.output();
    EXPECT_EQ(down.exit_status(), 0) << down.output();
    EXPECT_THAT(down.output(), HasSubstr("✓ stopped background vorla up (pid "));
    ASSERT_TRUE(starter.wait_for_exit()) << starter.output();
    EXPECT_EQ(starter.exit_status(), 1) << starter.output();
    EXPECT_THAT(starter.output(), HasSubstr("✗ the background agent did not come up"));
    EXPECT_THAT(starter.output(), HasSubstr("Error: the background agent was stopped by SIGTERM before it came up\n"));

    // Stopped at whatever step of its start, the agent keeps a
    // registration it was given before it ends, and `down` takes it down:
    // for three heartbeat periods the edge lists no node.
    auto const lists_no_node_for_three_periods = [&] {
        for (int period = 0; period < 3; ++period) {
            auto const nodes = edge::Store::open(road.edge_database())->list_nodes();
            EXPECT_TRUE(nodes.empty()) << nodes.size() << " nodes listed, period " << period;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        EXPECT_NE(road.node_ns().run({ "ip", "link", "show", road.node_interface() }).status, 0);
    };
    lists_no_node_for_three_periods();

    // A `down` as soon as `up -d` has begun, later from try to try, so that
    // some tries stop the agent while its registration is in flight.
    auto const record = road.agent_state().string() + ".agent";
    for (int delay_ms : { 0, 10, 20, 40, 60, 80, 100, 150, 200, 300 }) {
        SCOPED_TRACE("down " + std::to_string(delay_ms) + " ms after up -d began");
        BackgroundProcess racing(concat(argv, concat(options, { "up", "-d" })), road.node_env(),
            road.node_home() / ("racing" + std::to_string(delay_ms) + ".log"));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(std::filesystem::exists(record)) << racing.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        auto const stopped = road.node_command(down_command);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        ASSERT_TRUE(racing.wait_for_exit()) << racing.output();
        lists_no_node_for_three_periods();
    }
}

}
}
