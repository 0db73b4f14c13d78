// What the node says and does when its interface or its state folder is
// moved under a running agent: the agent notices the interface gone, and
// `down` and `up` name what holds the node's key.
#include <e2e_road.hpp>
#include <matchers.hpp>

#include <vorlad/store/store.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorla::test {
namespace {

using namespace matchers;

bool link_there(Road const& road, std::string const& name)
{
    return road.node_ns().run({ "ip", "link", "show", "dev", name }).status == 0;
}

// Renamed under a heartbeating agent, the interface is said to be gone in
// the agent's log, with the name that holds the node's key now; `down`
// removes it, named by its old name (found by its key) or its new one.
TEST(MovedUnderTheAgent, ARenamedInterfaceIsNoticedAndTakenDownByItsKey)
{
    REQUIRE_TUNNELS();
    for (bool const by_new_name : { false, true }) {
        SCOPED_TRACE(by_new_name ? "down --interface <new name>" : "down --interface <old name>");
        Road road(VORLA_EXECUTABLE);
        road.write_node_file("");
        road.start_edge();
        auto& up = road.start_heartbeating(1);
        auto const renamed = unique_name("vmv");
        for (auto const& command : std::vector<std::vector<std::string>> {
                 { "ip", "link", "set", "dev", road.node_interface(), "down" },
                 { "ip", "link", "set", "dev", road.node_interface(), "name", renamed },
             })
            ASSERT_EQ(road.node_ns().run(command).status, 0);

        EXPECT_TRUE(up.wait_for_output("WARN vorla: wg interface " + road.node_interface()
            + " is gone — renamed or removed under this agent, so the tunnel to the hub is down while the edge still "
              "hears this node's heartbeats; the interface "
            + renamed + " holds this node's key now (`vorla down` removes it)"))
            << up.output();
        EXPECT_EQ(count_of(up.output(), " is gone — "), 1u) << up.output();

        auto options = road.node_options();
        if (by_new_name)
            options.back() = renamed;
        options.push_back("down");
        auto const down = road.node_command(options);
        EXPECT_EQ(down.status, 0) << down.err;
        EXPECT_THAT(down.out, HasSubstr("✓ stopped background vorla up (pid "));
        EXPECT_THAT(down.out, HasSubstr("✓ deregistered node "));
        EXPECT_THAT(down.out, HasSubstr("✓ tunnel down")) << down.err;
        // Named by its old name, it is found by its key. By its new name it is
        // the tunnel itself in the kernel, and only wireguard-go's socket keeps
        // the old name.
        if (!by_new_name)
            EXPECT_THAT(down.err, HasSubstr("removed wg interface " + renamed + ", which held this node's key"));
        EXPECT_THAT(down.err, Not(HasSubstr("left alone"))) << down.err;
        EXPECT_FALSE(link_there(road, renamed));
        EXPECT_TRUE(eventually([&] {
            return !std::filesystem::exists("/var/run/wireguard/" + road.node_interface() + ".sock");
        }));
    }
}

// The state folder renamed under its agent: `down` and `up` at the old path
// find no state there, and name the agent that holds the interface (its
// pid), with the state it runs from now; that state brings it down.
TEST(MovedUnderTheAgent, AMovedStateFolderHasItsAgentNamedByDownAndUp)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    auto& up = road.start_heartbeating(1);
    auto const moved = road.node_home() / ".vorla-moved";
    std::filesystem::rename(road.agent_state().parent_path(), moved);
    auto const state = (moved / "agent.json").string();
    auto const named = "vorla up (pid " + std::to_string(up.pid()) + ") runs with the agent state " + state
        + ", whose key " + road.node_interface() + " holds; bring it down with `vorla --state " + state + " down`";

    auto down = road.node_options();
    down.push_back("down");
    auto const not_here = road.node_command(down);
    EXPECT_EQ(not_here.status, 1);
    EXPECT_THAT(not_here.err, HasSubstr("Error: this node is not up (no local state at " + road.agent_state().string() + ") — nothing brought down; but " + named))
        << not_here.err;
    EXPECT_TRUE(up.running());

    auto again = road.node_options();
    again.push_back("up");
    auto const refused = road.node_command(again);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: " + road.node_interface() + " is the interface of another agent: " + named))
        << refused.err;
    EXPECT_THAT(refused.err, Not(HasSubstr("registered as node")));
    EXPECT_TRUE(up.running());
    EXPECT_EQ(edge::Store::open(road.edge_database())->list_nodes().size(), 1u);

    auto from_moved = road.node_options();
    from_moved.insert(from_moved.end(), { "--state", state, "down" });
    auto const taken_down = road.node_command(from_moved);
    EXPECT_EQ(taken_down.status, 0) << taken_down.err;
    EXPECT_THAT(taken_down.out, HasSubstr("✓ stopped background vorla up (pid " + std::to_string(up.pid()) + ")"));
    EXPECT_THAT(taken_down.out, HasSubstr("✓ tunnel down"));
    EXPECT_FALSE(link_there(road, road.node_interface()));
    EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
}

}
}
