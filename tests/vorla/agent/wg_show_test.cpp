#include "netns.hpp"
#include "test_support.hpp"

#include <vorla-wg/backend.hpp>
#include <vorla-wg/keys.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorla::node {
namespace {

using ::testing::HasSubstr;

TEST(WgShow, PrintsEachPeerOfARealInterfaceOnOneLine)
{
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
    ns.run({ "ip", "link", "del", name });
    ASSERT_EQ(result.status, 0) << result.err;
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
    EXPECT_EQ(result.err,
        "Error: read_interface_data\n\nCaused by:\n    0: interface " + name + "\n    1: No such device\n");
    EXPECT_TRUE(result.out.empty());
}

}
}
