/*
 * Tests diagnose's age and host helpers directly. It also tests the tunnel check by running the
 * executable in a network namespace that holds a real interface made through wg::NetlinkWg, first
 * with no peers and then with one hub peer.
 */
#include "vorla/diagnose/diagnose.hpp"

#include "netns.hpp"
#include "test_support.hpp"

#include <vorla-wg/backend.hpp>
#include <vorla-wg/keys.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace vorla::node {
namespace {

using ::testing::HasSubstr;

// Units change at 90 seconds and 90 minutes, rounding down: 5399 seconds is 89m and 5400 is 1h. A
// negative age reads just now.
TEST(DiagnoseHelpers, AgeTextChangesUnitAtNinetySecondsAndNinetyMinutes)
{
    struct Case {
        std::int64_t seconds;
        char const* text;
    };
    Case const cases[] = {
        { -5, "just now" },
        { 0, "0s ago" },
        { 89, "89s ago" },
        { 90, "1m ago" },
        { 5399, "89m ago" },
        { 5400, "1h ago" },
        { 86400, "24h ago" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(age_text(c.seconds), c.text) << c.seconds;
    // humanize_age takes a timestamp: one an hour ahead gives a negative age, hence just now. The
    // smallest int64 timestamp must give the same text as age_text of the largest age.
    EXPECT_EQ(humanize_age(static_cast<std::int64_t>(unix_now()) + 3600), "just now");
    EXPECT_EQ(humanize_age(std::numeric_limits<std::int64_t>::min()), age_text(std::numeric_limits<std::int64_t>::max()));
}

TEST(DiagnoseHelpers, UrlHostKeepsTheBareHost)
{
    struct Case {
        char const* url;
        char const* host;
    };
    Case const cases[] = {
        { "https://edge.example.com:8443/v1/nodes", "edge.example.com" },
        { "http://edge.example.com", "edge.example.com" },
        { "203.0.113.7:8443", "203.0.113.7" },
        { "https://https://http://edge.example.com/", "edge.example.com" },
        { "http://https://edge.example.com", "https" }, // https:// is only dropped before http://
        { "http://[2001:db8::1]:8443/", "[2001" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

// The tunnel verdicts of an interface that exists but cannot reach the hub.
TEST(DiagnoseTunnel, JudgesPeersAndHandshakesOfARealInterface)
{
    REQUIRE_TUNNELS();
    test::NetNs ns("vdt");
    auto const name = test::unique_name("wgd");
    auto const keys = wg::generate_keypair();
    auto const hub = wg::generate_keypair();
    ns.call([&] {
        // The interface gets a fresh private key and an address with prefix length 24, but no
        // peers.
        wg::NetlinkWg(name).configure_interface({ name, keys.private_key, "10.100.0.2", 0, 24 });
        return "";
    });
    test::ProcessOptions options;
    test::TempDir home;
    // HOME is a fresh temporary directory, and the resolver and the edge both point at port 1 on
    // loopback, so the interface's peers are what changes between the two runs.
    options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" },
        { "VORLA_DOH_URL", "http://127.0.0.1:1/dns-query" } };
    auto const diagnose = [&] {
        auto result = ns.run({ VORLA_EXECUTABLE, "--file", (home / "none.yml").string(), "--server",
                                 "http://127.0.0.1:1", "--token", "t", "--interface", name, "diagnose" },
            options);
        // diagnose exits 0 even though checks fail, for example on the missing none.yml.
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };

    // With no peers, the tunnel check is a failure.
    EXPECT_THAT(diagnose(), HasSubstr("\n✗ tunnel           interface " + name + " exists but has no peers\n"
                                                                                 "    ↳ fix: run `vorla up` to configure the hub peer\n"));

    ns.call([&] {
        // One hub peer with an allowed range but no endpoint, so no handshake happens and the
        // verdict drops to a warning.
        wg::NetlinkWg(name).sync_peers({ { hub.public_key, { "10.100.0.0/24" }, std::nullopt, std::nullopt } });
        return "";
    });
    EXPECT_THAT(diagnose(), HasSubstr("\n! tunnel           " + name + " up but no handshake yet\n"
                                                                       "    ↳ fix: give it ~25s; if it never handshakes, UDP 51820 is likely blocked "
                                                                       "on the edge\n"));
    // Removed inside the namespace so repeated runs start without it.
    test::delete_wg_interface(ns, name);
}

}
}
