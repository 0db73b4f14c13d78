/*
 * Tests the userspace API text driver: uapi_set_request turns a DeviceConfig into the key=value
 * lines of a set request, parse_uapi_get turns a get answer into a Device, and uapi_socket_path
 * maps an interface name to its socket file. Keys travel as hex in this protocol, so hex_filled
 * gives the text of the key_filled keys the shared configs use.
 */
#include "vorla-wg/driver/uapi_driver.hpp"

#include "device_configs.hpp"

#include <vorla-core/error.hpp>
#include <vorla-wg/keys.hpp>

#include <gtest/gtest.h>

namespace vorla::wg {
namespace {

// The hex form of key_filled(value).
std::string hex_filled(std::uint8_t value)
{
    // Two hex digits per byte, so value 1 gives "01" 32 times, 64 characters.
    std::string text;
    for (int i = 0; i < 32; ++i)
        text += fmt::format("{:02x}", value);
    return text;
}

std::string const hex_01 = hex_filled(1);

TEST(UapiDriver, SetRequestWritesOnlyWhatIsGiven)
{
    auto config = replacing_device(0);
    PeerConfig plain;
    plain.public_key = key_filled(3);
    config.peers = { full_peer(key_filled(2), { "10.0.0.2", "fd00::/64" }), plain, removal_of(key_filled(4)) };

    EXPECT_EQ(uapi_set_request(config),
        "set=1\n"
        "private_key="
            + hex_01 + "\n"
                       "listen_port=0\n"
                       "replace_peers=true\n"
                       "public_key="
            + hex_filled(2) + "\n"
                              "endpoint=[2001:db8::1]:51821\n"
                              "persistent_keepalive_interval=25\n"
                              "replace_allowed_ips=true\n"
                              "allowed_ip=10.0.0.2/32\n"
                              "allowed_ip=fd00::/64\n"
                              "public_key="
            + hex_filled(3) + "\n"
                              "public_key="
            + hex_filled(4) + "\n"
                              "remove=true\n"
                              "\n");
}

TEST(UapiDriver, GetAnswerGivesPeersAndRefusesMalformedLines)
{
    // Device lines come first; each public_key line starts a new peer that the lines after it
    // fill.
    std::string answer = "private_key=" + hex_01 + "\nlisten_port=51820\n"
                                                   "public_key="
        + hex_01 + "\n"
                   "endpoint=203.0.113.7:51820\nlast_handshake_time_sec=1765800000\nlast_handshake_time_nsec=7\n"
                   "rx_bytes=10\ntx_bytes=20\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\n"
                   "allowed_ip=fd00::/64\nprotocol_version=1\n";
    Device device = parse_uapi_get("wg7", answer);
    EXPECT_EQ(device.listen_port, 51820);
    ASSERT_EQ(device.peers.size(), 1u);
    auto const& peer = device.peers[0];
    EXPECT_EQ(peer.public_key, key_filled(1));
    EXPECT_EQ(to_string(*peer.endpoint), "203.0.113.7:51820");
    EXPECT_EQ(peer.last_handshake.seconds, 1765800000);
    EXPECT_EQ(peer.rx_bytes, 10u);
    EXPECT_EQ(peer.tx_bytes, 20u);
    EXPECT_EQ(peer.keepalive, 25);
    ASSERT_EQ(peer.allowed_ips.size(), 2u);
    EXPECT_EQ(to_string(peer.allowed_ips[1]), "fd00::/64");

    // Each answer fails for its own reason: a port above 65535, a key too short, a line with no
    // '=', a negative counter and an IPv4 prefix above 32; all give the same message.
    for (std::string bad : std::vector<std::string> { "listen_port=70000\n", "public_key=0102\n", "no equals sign\n",
             "public_key=" + hex_01 + "\nrx_bytes=-1\n", "public_key=" + hex_01 + "\nallowed_ip=10.0.0.0/33\n" }) {
        try {
            parse_uapi_get("wg7", bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (core::Error const& error) {
            EXPECT_EQ(error.message(), "userspace API answer") << bad;
        }
    }
}

// The daemon tells only the private key it holds; the device is known by its
// public half, as the kernel gives it, and one without a key holds none.
TEST(UapiDriver, GetAnswerGivesTheDevicesPublicKeyFromItsPrivateKey)
{
    auto const pair = generate_keypair();
    std::string hex;
    for (auto byte : parse_key(pair.private_key))
        hex += fmt::format("{:02x}", byte);
    EXPECT_EQ(parse_uapi_get("wg7", "private_key=" + hex + "\nlisten_port=51820\n").public_key, parse_key(pair.public_key));
    // With no private_key line the device has no public key.
    EXPECT_FALSE(parse_uapi_get("wg7", "listen_port=51820\npublic_key=" + hex_01 + "\n").public_key);
}

TEST(UapiDriver, SocketPathRefusesNamesThatAreNotPlainFileNames)
{
    EXPECT_EQ(uapi_socket_path("wg0"), "/var/run/wireguard/wg0.sock");
    // "sixteen-chars-xx" is 16 characters, one more than a Linux interface name may hold; the
    // others hold a slash, a leading dash, a space or are dot names.
    for (std::string bad : std::vector<std::string> { "", "../etc", "a/b", "-f", "wg 0", "sixteen-chars-xx", ".", ".." }) {
        try {
            uapi_socket_path(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (core::Error const& error) {
            EXPECT_EQ(error.message(), "invalid interface name \"" + bad + "\"");
        }
    }
}

}
}
