// An overlay that an edge names over a network of the node's own host: the
// LAN that another of its links holds is never routed into the tunnel.
#include <e2e_road.hpp>
#include <matchers.hpp>

#include <vorlad/store/store.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace vorla::test {
namespace {

using namespace matchers;

// A LAN link of the node's host, up, with its address and the kernel's
// route to its network (a veth, whose other end stays in the namespace).
std::string add_lan(Road const& road, std::string const& address)
{
    auto const lan = unique_name("vlan");
    auto const peer = unique_name("vlap");
    for (auto const& command : std::vector<std::vector<std::string>> {
             { "ip", "link", "add", lan, "type", "veth", "peer", "name", peer },
             { "ip", "address", "add", address, "dev", lan },
             { "ip", "link", "set", peer, "up" },
             { "ip", "link", "set", lan, "up" },
         }) {
        auto const done = road.node_ns().run(command);
        if (done.status != 0)
            throw std::runtime_error(command[1] + " " + command[2] + ": " + done.err);
    }
    return lan;
}

std::string route_to(Road const& road, std::string const& address)
{
    return road.node_ns().run({ "ip", "route", "get", address }).out;
}

// The edge's overlay holds half of the node's LAN, its first node address
// the LAN host's own neighbour: refused before any link or route changes,
// named with the shared range and the link, and the registration goes.
TEST(HostNetworks, AnOverlayOverTheNodesLanIsRefusedAndItsRegistrationTakenBack)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.replace_in_edge_config("[overlay]\n", "[overlay]\ncidr = \"10.55.0.0/25\"\nhub_ip = \"10.55.0.100\"\n");
    road.write_node_file("");
    road.start_edge();
    auto const lan = add_lan(road, "10.55.0.7/24");
    auto const route_before = route_to(road, "10.55.0.1");
    ASSERT_THAT(route_before, HasSubstr("dev " + lan));

    auto arguments = road.node_options();
    arguments.push_back("up");
    auto const result = road.node_command(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
        HasSubstr("Error: register with vorlad\n\nCaused by:\n    the edge answered overlay_cidr 10.55.0.0/25, which "
                  "lies over this host's own network 10.55.0.0/24, the network of "
            + lan
            + "'s address 10.55.0.7/24 (they share 10.55.0.0/25, the tunnel address 10.55.0.1 among them): a tunnel "
              "there would take this host's traffic to that network to the edge."))
        << result.err;
    EXPECT_THAT(result.err, HasSubstr("INFO vorla: deregistered node ")) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("tunnel up")));
    EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
    EXPECT_NE(road.node_ns().run({ "ip", "link", "show", "dev", road.node_interface() }).status, 0);
    EXPECT_EQ(route_to(road, "10.55.0.1"), route_before);
}

// A tunnel link of the host that holds part of the overlay, with no key to
// tell it by (as another agent's of this key while that agent gives it up
// and goes): looked at again for a few seconds before it counts. One that
// goes meanwhile leaves the registration to come online; one that stays is
// refused like any network of the host.
TEST(HostNetworks, ATunnelLinkOverTheOverlayCountsOnlyWhenItStays)
{
    REQUIRE_TUNNELS();
    for (bool const goes : { true, false }) {
        SCOPED_TRACE(goes ? "goes" : "stays");
        Road road(VORLA_EXECUTABLE);
        road.write_node_file("");
        road.start_edge();
        auto const tunnel = unique_name("vtun");
        auto const& ns = road.node_ns().name();
        run_checked({ "ip", "-n", ns, "tuntap", "add", "dev", tunnel, "mode", "tun" });
        run_checked({ "ip", "-n", ns, "address", "add", "10.100.0.77/25", "dev", tunnel });
        run_checked({ "ip", "-n", ns, "link", "set", tunnel, "up" });

        auto& up = road.start_up();
        ASSERT_TRUE(eventually([&] { return !edge::Store::open(road.edge_database())->list_nodes().empty(); }))
            << up.output();
        if (goes)
            ASSERT_EQ(road.node_ns().run({ "ip", "link", "del", tunnel }).status, 0);
        EXPECT_TRUE(eventually([&] { return up.output().find("heartbeating every") != std::string::npos || !up.running(); }));
        if (goes) {
            EXPECT_TRUE(up.running()) << up.output();
            EXPECT_THAT(up.output(), HasSubstr("tunnel up")) << up.output();
        } else {
            EXPECT_FALSE(up.running()) << up.output();
            EXPECT_THAT(up.output(),
                HasSubstr("lies over this host's own network 10.100.0.0/25, the network of " + tunnel
                    + "'s address 10.100.0.77/25"))
                << up.output();
            EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
        }
    }
}

// `diagnose` makes the same check of the registration on file, against the
// networks the host holds now: a LAN that came after the tunnel fails it.
TEST(HostNetworks, DiagnoseChecksTheOverlayOfTheRegistrationOnFile)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    road.start_heartbeating();
    road.stop_up();

    auto diagnose = [&] {
        auto options = road.node_options();
        options.insert(options.end(), { "diagnose", "--json" });
        // No resolver to ask: the edge's own name is not this check's.
        auto const result = road.node_command(options, { { "VORLA_DOH_URL", "http://127.0.0.1:1/dns-query" } });
        EXPECT_EQ(result.status, 0) << result.err;
        auto const report = nlohmann::json::parse(result.out);
        for (auto const& check : report.at("checks"))
            if (check.at("name") == "overlay")
                return check;
        ADD_FAILURE() << "no overlay check in " << result.out;
        return nlohmann::json::object();
    };
    auto const clear = diagnose();
    EXPECT_EQ(clear.value("status", ""), "ok") << clear.dump();
    EXPECT_EQ(clear.value("detail", ""), "10.100.0.0/24 lies over none of this host's networks");

    auto const lan = add_lan(road, "10.100.0.77/25");
    auto const over = diagnose();
    EXPECT_EQ(over.value("status", ""), "fail") << over.dump();
    EXPECT_EQ(over.value("detail", ""),
        "10.100.0.0/24 lies over this host's own network 10.100.0.0/25, the network of " + lan
            + "'s address 10.100.0.77/25 (they share 10.100.0.0/25, the tunnel address 10.100.0.2 among them)");
    EXPECT_THAT(over.value("fix", ""), HasSubstr("give the edge an overlay range that none of this host's networks use"));
}

}
}
