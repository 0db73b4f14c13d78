#include "vorla-wg/driver/link.hpp"

#include "netns.hpp"
#include "skip_unless_able.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorla::wg {
namespace {

// The networks of a namespace as one line each: "link network" for a route,
// "link network address" for an address.
std::vector<std::string> networks_in(test::NetNs const& ns)
{
    auto const text = ns.call([] {
        std::string lines;
        for (auto const& network : host_ipv4_networks())
            lines += fmt::format("{} {}{}\n", network.link, to_string(network.network),
                network.address ? " " + to_string(*network.address) : std::string());
        return lines;
    });
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// What rtnetlink lists of a namespace's links: every IPv4 address with its
// network, and every unicast route of any table with its link, the default
// route and the kernel's local and broadcast entries aside.
TEST(HostNetworks, AreTheAddressesAndRoutesOfEveryLinkButTheDefaultRoute)
{
    REQUIRE_TUNNELS();
    test::NetNs ns;
    auto const lan = test::unique_name("vl");
    auto const other = test::unique_name("vo");
    for (auto const& command : std::vector<std::vector<std::string>> {
             { "ip", "link", "add", lan, "type", "veth", "peer", "name", other },
             { "ip", "link", "set", lan, "up" },
             { "ip", "link", "set", other, "up" },
             { "ip", "address", "add", "10.55.0.7/24", "dev", lan },
             { "ip", "address", "add", "192.168.9.1/32", "dev", other },
             { "ip", "route", "add", "default", "via", "10.55.0.1", "dev", lan },
             { "ip", "route", "add", "172.20.4.0/22", "dev", other },
             { "ip", "route", "add", "100.64.3.0/24", "dev", other, "table", "7" },
             { "ip", "route", "add", "blackhole", "10.66.0.0/16" },
         })
        ASSERT_EQ(ns.run(command).status, 0) << fmt::format("{}", fmt::join(command, " "));

    EXPECT_THAT(networks_in(ns),
        testing::UnorderedElementsAre("lo 127.0.0.0/8 127.0.0.1/8", lan + " 10.55.0.0/24 10.55.0.7/24",
            other + " 192.168.9.1/32 192.168.9.1/32", lan + " 10.55.0.0/24", other + " 172.20.4.0/22",
            other + " 100.64.3.0/24"));
}

}
}
