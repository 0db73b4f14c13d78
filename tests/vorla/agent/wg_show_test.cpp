/*
 * Runs `vorla wg-show` inside private network namespaces against real WireGuard interfaces built
 * through `wg::NetlinkWg`, and each test is guarded by `REQUIRE_TUNNELS()`. One test checks the
 * one-line-per-peer format on a fresh interface, and another checks the error chain for an
 * interface that does not exist. A third links two namespaces by a veth pair, pings across the
 * tunnel so a handshake moves bytes, and compares the command's lines with `wg show <if> dump`.
 * That dump is rewritten into the same format by `as_wg_show`.
 */
#include "netns.hpp"
#include "test_support.hpp"

#include <vorla-wg/backend.hpp>
#include <vorla-wg/keys.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace vorla::node {
namespace {

using ::testing::HasSubstr;

TEST(WgShow, PrintsEachPeerOfARealInterfaceOnOneLine)
{
    // The endpoint peer has two allowed ranges and a keepalive of 25. The bare peer has none of
    // these.
    REQUIRE_TUNNELS();
    test::NetNs ns("vws");
    std::string name = test::unique_name("wgs");
    auto hub = wg::generate_keypair();
    auto with_endpoint = wg::generate_keypair();
    auto bare = wg::generate_keypair();
    ns.call([&] {
        wg::NetlinkWg backend(name);
        backend.configure_interface({ name, hub.private_key, "10.100.0.1", 0, 24 });
        backend.sync_peers({
            { with_endpoint.public_key, { "10.100.0.2/32", "10.200.0.0/16" }, "203.0.113.7:51820", 25 },
            { bare.public_key, {}, std::nullopt, std::nullopt },
        });
        return "";
    });

    auto result = ns.run({ VORLA_EXECUTABLE, "wg-show", "--interface", name });
    // The interface is deleted before the asserts, so a failed ASSERT does not leave it behind in
    // the namespace.
    test::delete_wg_interface(ns, name);
    ASSERT_EQ(result.status, 0) << result.err;
    // Nothing has been sent yet, so every peer shows no handshake and zero counters.
    EXPECT_THAT(result.out,
        HasSubstr("peer " + with_endpoint.public_key
            + " allowed=[\"10.100.0.2/32\", \"10.200.0.0/16\"] endpoint=Some(\"203.0.113.7:51820\") "
              "last_handshake=None rx=0 tx=0\n"));
    EXPECT_THAT(result.out,
        HasSubstr("peer " + bare.public_key + " allowed=[] endpoint=None last_handshake=None rx=0 tx=0\n"));
}

TEST(WgShow, MissingInterfaceFailsWithTheBackendsErrorNamingIt)
{
    REQUIRE_TUNNELS();
    test::NetNs ns("vws");
    auto const name = test::unique_name("wgs");
    auto result = ns.run({ VORLA_EXECUTABLE, "wg-show", "--interface", name });
    EXPECT_EQ(result.status, 1);
    // The backend's error carries numbered causes: first the interface name, then the system
    // error.
    EXPECT_EQ(result.err,
        "Error: read_interface_data\n\nCaused by:\n    0: interface " + name + "\n    1: No such device\n");
    EXPECT_TRUE(result.out.empty());
}

// `wg show <if> dump` as `vorla wg-show` would print it.
std::string as_wg_show(std::string const& dump)
{
    std::string text;
    std::istringstream lines(dump);
    std::string line;
    // Dump peer lines are tab-separated: key, preshared key, endpoint, allowed IPs, last
    // handshake, rx, tx and keepalive. Only fields 0 and 2 to 6 are used. "(none)" becomes None or
    // an empty list, and a handshake of "0" becomes None.
    std::getline(lines, line); // the interface itself
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(field);
        // A short line returns a message instead of throwing, so the comparison later fails and
        // shows the line.
        if (fields.size() < 7)
            return "unexpected dump line: " + line;
        std::string allowed = "[";
        std::istringstream ips(fields[3] == "(none)" ? "" : fields[3]);
        for (std::string ip; std::getline(ips, ip, ',');)
            allowed += (allowed.size() > 1 ? ", \"" : "\"") + ip + "\"";
        text += "peer " + fields[0] + " allowed=" + allowed + "] endpoint="
            + (fields[2] == "(none)" ? "None" : "Some(\"" + fields[2] + "\")") + " last_handshake="
            + (fields[4] == "0" ? "None" : "Some(" + fields[4] + ")") + " rx=" + fields[5] + " tx=" + fields[6] + "\n";
    }
    return text;
}

// After a handshake that moved bytes, what `vorla wg-show` reads agrees with
// what `wg` reads: keys, the endpoint the hub learnt, allowed IPs, handshake
// times and counters, and a peer with none of them.
TEST(WgShow, AgreesWithWgOnAnInterfaceThatCarriedTraffic)
{
    REQUIRE_TUNNELS();
    test::NetNs hub_ns("vwh");
    test::NetNs node_ns("vwn");
    test::VethPair veth(hub_ns, "192.168.78.1/24", node_ns, "192.168.78.2/24");
    std::string const hub = test::unique_name("wgh");
    std::string const node = test::unique_name("wgn");
    auto const hub_key = wg::generate_keypair();
    auto const node_key = wg::generate_keypair();
    hub_ns.call([&] {
        wg::NetlinkWg backend(hub);
        backend.configure_interface({ hub, hub_key.private_key, "10.78.0.1", 51820, 24 });
        backend.sync_peers({ { node_key.public_key, { "10.78.0.2/32", "fd78::2/128" }, std::nullopt, std::nullopt },
            { wg::generate_keypair().public_key, {}, std::nullopt, std::nullopt } });
        return "";
    });
    node_ns.call([&] {
        wg::NetlinkWg backend(node);
        backend.configure_interface({ node, node_key.private_key, "10.78.0.2", 0, 24 });
        backend.sync_peers({ { hub_key.public_key, { "10.78.0.0/24" }, "192.168.78.1:51820", std::nullopt } });
        return "";
    });
    // The ping makes the handshake and moves bytes, so the hub learns the node's source address
    // (checked at the end) and has nonzero counters.
    EXPECT_EQ(node_ns.call([] { return std::string(test::ping("10.78.0.1") ? "yes" : "no"); }), "yes");

    // A passive keepalive may move the counters between two reads: the
    // command's must match a dump that did not change around it.
    std::string shown;
    std::string expected;
    // Under a sanitizer one command takes long enough for the handshake's
    // last packets to land in between: wait for a quiet moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto before = hub_ns.run({ "wg", "show", hub, "dump" }).out;
        auto result = hub_ns.run({ VORLA_EXECUTABLE, "wg-show", "--interface", hub });
        ASSERT_EQ(result.status, 0) << result.err;
        auto after = hub_ns.run({ "wg", "show", hub, "dump" }).out;
        shown = result.out;
        expected = as_wg_show(before);
        if (before == after)
            break;
    }
    test::delete_wg_interface(hub_ns, hub);
    test::delete_wg_interface(node_ns, node);
    EXPECT_NE(expected.find("endpoint=Some(\"192.168.78.2:"), std::string::npos) << expected;
    std::vector<std::string> shown_lines;
    std::vector<std::string> expected_lines;
    // Both outputs are split into lines and sorted, so the order in which peers are listed does
    // not matter.
    for (auto [text, lines] : { std::pair { &shown, &shown_lines }, std::pair { &expected, &expected_lines } }) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);)
            lines->push_back(line);
        std::sort(lines->begin(), lines->end());
    }
    EXPECT_EQ(shown_lines, expected_lines);
}

}
}
