/*
 * Checks the kernel driver's generic netlink request builders and dump parser by reading their
 * bytes back with libmnl. For set requests, decode_set walks a built message's attributes, nesting
 * down through peers and allowed IPs, into SentDevice and SentPeer, so tests compare plain fields;
 * build_set_device is given a config from the shared helpers, a message type, a starting sequence
 * number and a byte limit, and returns one or more messages. For answers, DumpMessage writes
 * GET_DEVICE dump messages in the kernel's layout, and parse_get_device is fed them one after
 * another into a single Device, which is how a peer split over two messages is joined. Malformed
 * answers are checked for their exact refusal text.
 */
#include "vorla-wg/driver/kernel_driver.hpp"

#include "device_configs.hpp"

#include <vorla-core/error.hpp>

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <map>

namespace vorla::wg {
namespace {

// Attribute walks for reading what the builder wrote (libmnl's macros are C).
void each(nlattr const* nest, std::function<void(nlattr const*)> const& fn)
{
    // Walks the attributes nested inside nest, from the start of its payload to its end;
    // mnl_attr_ok is given the bytes still left, so the loop stops at the end or at a truncated
    // attribute instead of reading past it.
    auto const* end = static_cast<char const*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
    for (auto const* a = static_cast<nlattr const*>(mnl_attr_get_payload(nest));
         mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<char const*>(a))); a = mnl_attr_next(a))
        fn(a);
}

// Walks a generic netlink message's top-level attributes, which begin after the genlmsghdr rather
// than straight after the netlink header, and run to the message's tail.
void each(nlmsghdr const* message, std::function<void(nlattr const*)> const& fn)
{
    auto const* end = static_cast<char const*>(mnl_nlmsg_get_payload_tail(message));
    for (auto const* a = static_cast<nlattr const*>(mnl_nlmsg_get_payload_offset(message, sizeof(genlmsghdr)));
         mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<char const*>(a))); a = mnl_attr_next(a))
        fn(a);
}

// What one message of a set request says about one peer.
struct SentPeer {
    // Anything the message leaves out stays an empty optional, so a test can tell an absent
    // attribute from a zero one; flags stays 0 when no WGPEER_A_FLAGS is sent.
    Key key {};
    std::uint32_t flags = 0;
    // Endpoint and allowed IPs are kept as their to_string texts so they compare directly against
    // literals.
    std::optional<std::string> endpoint;
    std::optional<std::uint16_t> keepalive;
    std::vector<std::string> allowed_ips;
};

// The header fields and device-level attributes of one SET_DEVICE message, with its peers in the
// order they appear in it.
struct SentDevice {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint8_t command = 0;
    std::string name;
    std::optional<std::uint32_t> device_flags;
    std::optional<Key> private_key;
    std::optional<std::uint16_t> listen_port;
    std::vector<SentPeer> peers;
};

// Decodes one built message; the first check ties the header's length to the byte count, so a
// builder that miscounts its length fails here. Attribute types it does not list are skipped at
// every level.
SentDevice decode_set(NetlinkMessage const& bytes)
{
    auto const* header = reinterpret_cast<nlmsghdr const*>(bytes.data());
    EXPECT_EQ(header->nlmsg_len, bytes.size());
    SentDevice sent;
    sent.type = header->nlmsg_type;
    sent.flags = header->nlmsg_flags;
    // The genlmsghdr sits right after the netlink header, so the payload's start is read as it to
    // get cmd.
    sent.command = static_cast<genlmsghdr const*>(mnl_nlmsg_get_payload(header))->cmd;
    each(header, [&](nlattr const* a) {
        switch (mnl_attr_get_type(a)) {
        case WGDEVICE_A_IFNAME: sent.name = mnl_attr_get_str(a); break;
        case WGDEVICE_A_FLAGS: sent.device_flags = mnl_attr_get_u32(a); break;
        case WGDEVICE_A_LISTEN_PORT: sent.listen_port = mnl_attr_get_u16(a); break;
        case WGDEVICE_A_PRIVATE_KEY:
            sent.private_key.emplace();
            // WireGuard keys are 32 bytes, so exactly that many are copied from the attribute.
            std::memcpy(sent.private_key->data(), mnl_attr_get_payload(a), 32);
            break;
        case WGDEVICE_A_PEERS:
            // Each entry of WGDEVICE_A_PEERS is an unnamed nest holding one peer's attributes; a
            // fresh SentPeer per entry keeps one peer's fields from carrying into the next.
            each(a, [&](nlattr const* p) {
                SentPeer peer;
                each(p, [&](nlattr const* f) {
                    switch (mnl_attr_get_type(f)) {
                    case WGPEER_A_PUBLIC_KEY: std::memcpy(peer.key.data(), mnl_attr_get_payload(f), 32); break;
                    case WGPEER_A_FLAGS: peer.flags = mnl_attr_get_u32(f); break;
                    case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: peer.keepalive = mnl_attr_get_u16(f); break;
                    case WGPEER_A_ENDPOINT: {
                        Endpoint endpoint;
                        // The endpoint attribute carries a raw socket address whose length tells
                        // IPv4 from IPv6, so the payload length decides how much is copied into
                        // addr.
                        std::memcpy(&endpoint.addr, mnl_attr_get_payload(f), mnl_attr_get_payload_len(f));
                        peer.endpoint = to_string(endpoint);
                        break;
                    }
                    case WGPEER_A_ALLOWEDIPS:
                        each(f, [&](nlattr const* ip) {
                            // Each allowed IP is another unnamed nest of family, address and
                            // prefix parts, gathered into one Cidr before it is turned into text.
                            Cidr cidr;
                            each(ip, [&](nlattr const* part) {
                                if (mnl_attr_get_type(part) == WGALLOWEDIP_A_FAMILY)
                                    cidr.family = mnl_attr_get_u16(part);
                                if (mnl_attr_get_type(part) == WGALLOWEDIP_A_IPADDR)
                                    std::memcpy(cidr.address.data(), mnl_attr_get_payload(part),
                                        mnl_attr_get_payload_len(part));
                                if (mnl_attr_get_type(part) == WGALLOWEDIP_A_CIDR_MASK)
                                    cidr.prefix = mnl_attr_get_u8(part);
                            });
                            peer.allowed_ips.push_back(to_string(cidr));
                        });
                        break;
                    }
                });
                sent.peers.push_back(peer);
            });
            break;
        }
    });
    return sent;
}

// nlctrl is registered with the fixed id GENL_ID_CTRL, so it resolves on any kernel with generic
// netlink; an unknown name must throw with ENOENT and a message naming the family.
TEST(KernelDriver, ResolvesAFamilyThisKernelHasAndRefusesAnUnknownOne)
{
    EXPECT_EQ(resolve_genl_family("nlctrl"), GENL_ID_CTRL);
    try {
        resolve_genl_family("vorla-no-such");
        ADD_FAILURE() << "an unknown family resolved";
    } catch (core::Error const& error) {
        EXPECT_EQ(error.os_error(), ENOENT);
        EXPECT_EQ(error.message(), "generic netlink family \"vorla-no-such\"");
    }
}

TEST(KernelDriver, SetDeviceCarriesSettingsReplaceFlagsAndPeers)
{
    // A device with a private key, port 51820 and a replaced peer set, plus one full peer and one
    // removal, in that order.
    auto config = replacing_device(51820);
    auto removal = removal_of(key_filled(3));
    // A removal's allowed IPs must not reach the kernel: peers[1] is expected to carry only its
    // key and the remove flag, with no allowed IPs.
    removal.allowed_ips = { parse_cidr("10.0.0.3/32") }; // ignored for a removal
    config.peers = { full_peer(key_filled(2), { "10.0.0.2/32", "fd00::/64" }), removal };

    // 0x2a is passed as the message type, 7 as the sequence number and 4096 as the byte limit;
    // this config fits in one message.
    auto messages = build_set_device(config, 0x2a, 7, 4096);
    ASSERT_EQ(messages.size(), 1u);
    auto sent = decode_set(messages[0]);
    EXPECT_EQ(sent.type, 0x2a);
    // NLM_F_ACK makes the kernel answer with an acknowledgement or an error for the set.
    EXPECT_EQ(sent.flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(sent.command, WG_CMD_SET_DEVICE);
    EXPECT_EQ(sent.name, "wg7");
    EXPECT_EQ(sent.device_flags, WGDEVICE_F_REPLACE_PEERS);
    EXPECT_EQ(sent.private_key, key_filled(1));
    EXPECT_EQ(sent.listen_port, 51820);
    ASSERT_EQ(sent.peers.size(), 2u);
    EXPECT_EQ(sent.peers[0].key, key_filled(2));
    // A peer with AllowedIps::Replace gets only the replace flag; endpoint, keepalive and both
    // networks follow as their own attributes.
    EXPECT_EQ(sent.peers[0].flags, WGPEER_F_REPLACE_ALLOWEDIPS);
    EXPECT_EQ(sent.peers[0].endpoint, "[2001:db8::1]:51821");
    EXPECT_EQ(sent.peers[0].keepalive, 25);
    EXPECT_EQ(sent.peers[0].allowed_ips, (std::vector<std::string> { "10.0.0.2/32", "fd00::/64" }));
    EXPECT_EQ(sent.peers[1].key, key_filled(3));
    EXPECT_EQ(sent.peers[1].flags, WGPEER_F_REMOVE_ME);
    EXPECT_TRUE(sent.peers[1].allowed_ips.empty());
}

// A config with only a name and a bare peer key leaves peer_set, private key, port, endpoint and
// keepalive unset, and none of them may appear as attributes, so the kernel keeps its current
// values for them.
TEST(KernelDriver, MergingSetLeavesAbsentSettingsOutOfTheMessage)
{
    DeviceConfig config;
    config.name = "wg7";
    PeerConfig peer;
    peer.public_key = key_filled(4);
    config.peers = { peer };
    auto sent = decode_set(build_set_device(config, 0x2a, 1, 4096).at(0));
    EXPECT_FALSE(sent.device_flags);
    EXPECT_FALSE(sent.private_key);
    EXPECT_FALSE(sent.listen_port);
    ASSERT_EQ(sent.peers.size(), 1u);
    EXPECT_EQ(sent.peers[0].flags, 0u);
    EXPECT_FALSE(sent.peers[0].endpoint);
    EXPECT_FALSE(sent.peers[0].keepalive);
}

// Four peers of 90 networks each cannot fit under a 1024-byte limit, so the builder must split
// peers across messages; only the first part of a peer may carry its replace flag and endpoint,
// and later parts must only add networks.
TEST(KernelDriver, BigPeerListsCarryOnInFurtherMessagesWithoutRepeatingReplaceFlags)
{
    auto config = replacing_device(1);
    std::map<Key, std::vector<std::string>> wanted;
    // Each IPv4 allowed IP takes 28 bytes as nested attributes (4 for the nest, then 8 each for
    // family, address and prefix after padding), so one peer's 90 take about 2,520 bytes, well
    // over twice the limit on their own.
    for (std::uint8_t p = 10; p < 14; ++p) {
        PeerConfig peer;
        peer.public_key = key_filled(p);
        peer.endpoint = resolve_endpoint("192.0.2.1:9");
        peer.allowed_ips_mode = AllowedIps::Replace;
        for (int i = 0; i < 90; ++i) {
            peer.allowed_ips.push_back(parse_cidr(fmt::format("10.{}.{}.0/24", p, i)));
            wanted[peer.public_key].push_back(fmt::format("10.{}.{}.0/24", p, i));
        }
        config.peers.push_back(peer);
    }

    constexpr std::size_t limit = 1024;
    auto messages = build_set_device(config, 0x2a, 100, limit);
    // One message per peer could not hold a peer's networks, so more than four are needed.
    ASSERT_GT(messages.size(), 4u);
    std::map<Key, std::vector<std::string>> received;
    std::map<Key, int> appearances;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        EXPECT_LE(messages[m].size(), limit);
        auto const* header = reinterpret_cast<nlmsghdr const*>(messages[m].data());
        // Sequence numbers count up by one per message from the starting value passed in.
        EXPECT_EQ(header->nlmsg_seq, 100 + m);
        auto sent = decode_set(messages[m]);
        EXPECT_EQ(sent.name, "wg7");
        // Device flags and private key go only into the first message; a replace-peers flag on a
        // later one would clear the peers already sent.
        EXPECT_EQ(sent.device_flags.has_value(), m == 0) << m;
        EXPECT_EQ(sent.private_key.has_value(), m == 0) << m;
        for (auto const& peer : sent.peers) {
            // appearances counts per key across all messages, so first is true only the first time
            // a key shows up.
            bool first = appearances[peer.key]++ == 0;
            // A continued peer must add to what the first part replaced.
            EXPECT_EQ(peer.flags, first ? std::uint32_t { WGPEER_F_REPLACE_ALLOWEDIPS } : 0u);
            EXPECT_EQ(peer.endpoint.has_value(), first);
            auto& list = received[peer.key];
            list.insert(list.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
        }
    }
    // Joining every part per key must give back all 90 networks of each peer in their original
    // order, none lost or repeated.
    EXPECT_EQ(received, wanted);
}

TEST(KernelDriver, APeerSyncBatchSplitsBetweenWholePeersInOrderAndNeverReplacesThePeerSet)
{
    // What one sync of a 1,000-node hub sends: removals first, then every peer.
    auto numbered = [](int n) {
        // Writes n big-endian into the first two bytes of an otherwise zero key so that 1003 peers
        // get distinct keys; for example n = 300 gives bytes 0x01 and 0x2C.
        Key key = key_filled(0);
        key[0] = static_cast<std::uint8_t>(n >> 8);
        key[1] = static_cast<std::uint8_t>(n);
        return key;
    };
    DeviceConfig config;
    config.name = "wg7";
    // Peers 0 to 2 are removals; peers 3 to 1002 each replace their allowed list with a single
    // /32.
    for (int n = 0; n < 1003; ++n) {
        PeerConfig peer;
        peer.public_key = numbered(n);
        if (n < 3) {
            peer.action = PeerAction::Remove;
        } else {
            peer.allowed_ips_mode = AllowedIps::Replace;
            peer.allowed_ips = { parse_cidr(fmt::format("10.100.{}.{}/32", n / 250, n % 250 + 2)) };
        }
        config.peers.push_back(peer);
    }

    // The limit here is MNL_SOCKET_BUFFER_SIZE, and 1003 peers still need more than one message.
    auto messages = build_set_device(config, 0x2a, 40, MNL_SOCKET_BUFFER_SIZE);
    ASSERT_GT(messages.size(), 1u);
    std::vector<SentPeer> sent_peers;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        EXPECT_LE(messages[m].size(), MNL_SOCKET_BUFFER_SIZE);
        EXPECT_EQ(reinterpret_cast<nlmsghdr const*>(messages[m].data())->nlmsg_seq, 40 + m);
        auto sent = decode_set(messages[m]);
        EXPECT_EQ(sent.name, "wg7");
        EXPECT_FALSE(sent.device_flags) << m; // replacing the peer set would drop every other peer
        sent_peers.insert(sent_peers.end(), sent.peers.begin(), sent.peers.end());
    }
    // Each peer has one network, so no peer is split and the joined list matches the config one to
    // one, in order.
    ASSERT_EQ(sent_peers.size(), config.peers.size());
    for (std::size_t n = 0; n < sent_peers.size(); ++n) {
        auto const& want = config.peers[n];
        auto const& got = sent_peers[n];
        EXPECT_EQ(got.key, want.public_key) << n;
        bool removal = want.action == PeerAction::Remove;
        EXPECT_EQ(got.flags, removal ? std::uint32_t { WGPEER_F_REMOVE_ME } : std::uint32_t { WGPEER_F_REPLACE_ALLOWEDIPS })
            << n;
        EXPECT_EQ(got.allowed_ips.size(), removal ? 0u : 1u) << n;
        // The guard keeps a wrong size, already reported on the line before, from indexing an
        // empty list.
        if (!removal && !got.allowed_ips.empty()) {
            EXPECT_EQ(got.allowed_ips[0], to_string(want.allowed_ips[0])) << n;
        }
    }
}

// A get is a dump request, with NLM_F_DUMP and no ack flag, carrying only the interface name.
TEST(KernelDriver, GetDeviceIsADumpRequestForTheName)
{
    auto bytes = build_get_device("wg7", 0x2a, 5);
    auto const* header = reinterpret_cast<nlmsghdr const*>(bytes.data());
    EXPECT_EQ(header->nlmsg_len, bytes.size());
    EXPECT_EQ(header->nlmsg_type, 0x2a);
    EXPECT_EQ(header->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(static_cast<genlmsghdr const*>(mnl_nlmsg_get_payload(header))->cmd, WG_CMD_GET_DEVICE);
    std::string name;
    each(header, [&](nlattr const* a) {
        if (mnl_attr_get_type(a) == WGDEVICE_A_IFNAME)
            name = mnl_attr_get_str(a);
    });
    EXPECT_EQ(name, "wg7");
}

// Builds one message of a GET_DEVICE dump as the kernel writes it.
class DumpMessage {
public:
    // Writes the netlink and genl headers and the device attributes, then opens the peers nest,
    // which stays open until bytes() closes it; peer() calls go in between.
    DumpMessage()
        : m_buffer(MNL_SOCKET_BUFFER_SIZE)
    {
        m_header = mnl_nlmsg_put_header(m_buffer.data());
        m_header->nlmsg_type = 0x2a;
        // NLM_F_MULTI marks one part of a multi-message dump, as on each message of a kernel dump.
        m_header->nlmsg_flags = NLM_F_MULTI;
        auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(m_header, sizeof(genlmsghdr)));
        genl->cmd = WG_CMD_GET_DEVICE;
        genl->version = WG_GENL_VERSION;
        mnl_attr_put_strz(m_header, WGDEVICE_A_IFNAME, "wg7");
        mnl_attr_put_u16(m_header, WGDEVICE_A_LISTEN_PORT, 51820);
        m_peers = mnl_attr_nest_start(m_header, WGDEVICE_A_PEERS);
    }

    // Appends one peer nest: its key, whatever extra writes (endpoint, counters or a deliberately
    // bad attribute), then its allowed IPs. Each IP's family is given apart from its address so a
    // test can pair them wrongly.
    DumpMessage& peer(std::uint8_t key, std::vector<std::pair<std::string, int>> const& ips,
        std::function<void(nlmsghdr*)> const& extra = {})
    {
        nlattr* peer = mnl_attr_nest_start(m_header, 0);
        mnl_attr_put(m_header, WGPEER_A_PUBLIC_KEY, 32, key_filled(key).data());
        if (extra)
            extra(m_header);
        nlattr* list = mnl_attr_nest_start(m_header, WGPEER_A_ALLOWEDIPS);
        for (auto const& [address, family] : ips) {
            nlattr* ip = mnl_attr_nest_start(m_header, 0);
            Cidr cidr = parse_cidr(address);
            mnl_attr_put_u16(m_header, WGALLOWEDIP_A_FAMILY, static_cast<std::uint16_t>(family));
            // The address length follows the parsed address, not the family passed in, so an IPv6
            // address under AF_INET writes 16 bytes under an IPv4 family.
            mnl_attr_put(m_header, WGALLOWEDIP_A_IPADDR, cidr.family == AF_INET ? 4 : 16, cidr.address.data());
            mnl_attr_put_u8(m_header, WGALLOWEDIP_A_CIDR_MASK, cidr.prefix);
            mnl_attr_nest_end(m_header, ip);
        }
        mnl_attr_nest_end(m_header, list);
        mnl_attr_nest_end(m_header, peer);
        return *this;
    }

    // Closes the peers nest so its length covers every peer added; the span points into m_buffer
    // and is valid only while this object lives.
    std::span<std::uint8_t const> bytes()
    {
        mnl_attr_nest_end(m_header, m_peers);
        return { m_buffer.data(), m_header->nlmsg_len };
    }

private:
    // Sized to MNL_SOCKET_BUFFER_SIZE up front and never resized, so m_header and m_peers keep
    // pointing into it.
    std::vector<std::uint8_t> m_buffer;
    nlmsghdr* m_header;
    nlattr* m_peers;
};

// Peer 2 ends the first message and begins the second; parsing both into one Device must give
// three peers, with peer 2's networks from both parts.
TEST(KernelDriver, ParsesADumpAndJoinsAPeerSplitOverTwoMessages)
{
    auto counters = [](nlmsghdr* h) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(51820);
        inet_pton(AF_INET, "203.0.113.7", &address.sin_addr);
        mnl_attr_put(h, WGPEER_A_ENDPOINT, sizeof address, &address);
        // Two 64-bit values, seconds then nanoseconds, as the handshake time attribute carries
        // them.
        std::int64_t time[2] = { 1765800000, 5 };
        mnl_attr_put(h, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof time, time);
        mnl_attr_put_u64(h, WGPEER_A_RX_BYTES, 1234);
        mnl_attr_put_u64(h, WGPEER_A_TX_BYTES, 5678);
        mnl_attr_put_u16(h, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
    };
    DumpMessage first;
    first.peer(1, { { "10.0.0.2/32", AF_INET } }, counters).peer(2, { { "10.0.0.3/32", AF_INET } });
    DumpMessage second;
    // Peer 3 has an empty allowed list and must still become a peer.
    second.peer(2, { { "fd00::3/128", AF_INET6 } }).peer(3, {});

    Device device;
    parse_get_device(first.bytes(), device);
    parse_get_device(second.bytes(), device);
    EXPECT_EQ(device.name, "wg7");
    EXPECT_EQ(device.listen_port, 51820);
    ASSERT_EQ(device.peers.size(), 3u);
    auto const& a = device.peers[0];
    EXPECT_EQ(a.public_key, key_filled(1));
    ASSERT_TRUE(a.endpoint);
    EXPECT_EQ(to_string(*a.endpoint), "203.0.113.7:51820");
    EXPECT_EQ(a.last_handshake.seconds, 1765800000);
    EXPECT_EQ(a.rx_bytes, 1234u);
    EXPECT_EQ(a.tx_bytes, 5678u);
    EXPECT_EQ(a.keepalive, 25);
    ASSERT_EQ(device.peers[1].allowed_ips.size(), 2u);
    EXPECT_EQ(to_string(device.peers[1].allowed_ips[1]), "fd00::3/128");
    EXPECT_FALSE(device.peers[1].endpoint);
    // No counters were written for peer 2, so its handshake time stays zero and it has no
    // endpoint.
    EXPECT_EQ(device.peers[1].last_handshake.seconds, 0);
    EXPECT_TRUE(device.peers[2].allowed_ips.empty());
}

TEST(KernelDriver, RefusesAMalformedAnswer)
{
    struct Case {
        char const* what;
        std::function<void(DumpMessage&)> build;
        std::string message;
    };
    std::vector<Case> cases {
        { "IPv4 family with an IPv6 address", [](DumpMessage& m) { m.peer(1, { { "fd00::1/128", AF_INET } }); },
            "malformed allowed IP in the kernel's answer" },
        { "short endpoint",
            [](DumpMessage& m) {
                // The endpoint attribute is only two bytes here, too short for any socket address.
                m.peer(1, {}, [](nlmsghdr* h) { mnl_attr_put_u16(h, WGPEER_A_ENDPOINT, AF_INET); });
            },
            "malformed endpoint in the kernel's answer" },
        { "short counter",
            [](DumpMessage& m) { m.peer(1, {}, [](nlmsghdr* h) { mnl_attr_put_u16(h, WGPEER_A_RX_BYTES, 1); }); },
            "malformed rx_bytes in the kernel's answer" },
    };
    for (auto const& c : cases) {
        DumpMessage message;
        c.build(message);
        Device device;
        try {
            parse_get_device(message.bytes(), device);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (core::Error const& error) {
            // Each case must fail with a message naming the field that was malformed.
            EXPECT_EQ(error.one_line(), c.message) << c.what;
        }
    }
}

}
}
