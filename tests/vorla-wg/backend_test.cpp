/*
 * Exercises the WireGuard backend against real interfaces inside a throwaway network namespace.
 * NetlinkWg configures, syncs peers on, reads and removes an interface, and each result is checked
 * with the `wg` and `ip` tools run in the same namespace. The fixture makes one namespace and a
 * unique interface name per test, and deletes the interface afterwards. in_ns builds a fresh
 * NetlinkWg inside the namespace for each step, while dump and addresses turn tool output into
 * plain fields. Further tests check that sync_device_peers sends only differences, in one write,
 * that links of others or of other kinds are left as they were, and that large peer sets read back
 * equal.
 */
#include "vorla-wg/backend.hpp"
#include "vorla-wg/driver/link.hpp"
#include "vorla-wg/driver/peer_sync.hpp"

#include "e2e_road.hpp"
#include "netns.hpp"
#include "matchers.hpp"
#include "test_support.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>
#include <vorla-wg/keys.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace vorla::wg {
namespace {

using namespace test::matchers;

// Empty fields between adjacent separators are kept, but nothing follows a trailing separator, so
// "a\n" gives one part and "" gives none. Error texts each ending in "\n" therefore split into
// exactly one line apiece.
std::vector<std::string> split(std::string const& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

// One peer line of `wg show <if> dump`.
struct DumpPeer {
    std::string public_key;
    std::string endpoint;
    std::string allowed_ips;
    // The handshake time as wg prints it; "0" means no handshake yet.
    std::string latest_handshake;
    std::string keepalive;
};

// The interface line of the dump. The private key in its first field is not read.
struct Dump {
    std::string public_key;
    std::string listen_port;
    std::vector<DumpPeer> peers;
};

// Runs an operation and gives back the one-line text of its error ("" when
// it succeeded), so the parent can compare it.
std::string error_of(std::function<void()> const& operation)
{
    try {
        operation();
        return "";
    } catch (core::Error const& error) {
        return error.one_line();
    }
}

// Each test gets its own namespace and a fresh interface name, and TearDown deletes that interface
// even when the test stopped part way.
class NetlinkWgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Should REQUIRE_TUNNELS end SetUp here, m_ns stays null, which is why TearDown checks it.
        REQUIRE_TUNNELS();
        m_ns = std::make_unique<test::NetNs>("vwg");
        m_name = test::unique_name("wgt");
    }

    void TearDown() override
    {
        if (m_ns)
            test::delete_wg_interface(*m_ns, m_name);
    }

    // Runs fn against a backend for the test's interface, inside the namespace.
    std::string in_ns(std::function<std::string(NetlinkWg&)> const& fn)
    {
        // A new NetlinkWg is made inside the namespace on every call, and only fn's string is
        // carried back out.
        return m_ns->call([&] {
            NetlinkWg wg(m_name);
            return fn(wg);
        });
    }

    InterfaceSpec spec(std::string address = "10.100.0.1", std::uint8_t prefix = 24, std::uint16_t port = 0)
    {
        return { m_name, m_key.private_key, std::move(address), port, prefix };
    }

    Dump dump()
    {
        auto result = m_ns->run({ "wg", "show", m_name, "dump" });
        EXPECT_EQ(result.status, 0) << result.err;
        Dump dump;
        auto lines = split(result.out, '\n');
        // With no output at all the dump stays empty instead of at() throwing.
        if (lines.empty())
            return dump;
        // The interface line holds the private key, public key, listen port and fwmark; only the
        // second and third are read.
        auto head = split(lines[0], '\t');
        dump.public_key = head.at(1);
        dump.listen_port = head.at(2);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto fields = split(lines[i], '\t');
            // Peer lines hold the public key, preshared key, endpoint, allowed IPs, latest
            // handshake, rx bytes, tx bytes and keepalive. The preshared key and the byte counts
            // are not read.
            dump.peers.push_back({ fields.at(0), fields.at(2), fields.at(3), fields.at(4), fields.at(7) });
        }
        return dump;
    }

    std::vector<std::string> addresses()
    {
        auto result = m_ns->run({ "ip", "-o", "addr", "show", "dev", m_name });
        std::vector<std::string> found;
        for (auto const& line : split(result.out, '\n')) {
            auto words = split(line, ' ');
            // Takes the word after each inet or inet6 in `ip -o addr`, which is the address with
            // its prefix.
            for (std::size_t i = 0; i + 1 < words.size(); ++i)
                if (words[i] == "inet" || words[i] == "inet6")
                    found.push_back(words[i + 1]);
        }
        return found;
    }

    bool link_exists() { return m_ns->run({ "ip", "link", "show", "dev", m_name }).status == 0; }

    std::unique_ptr<test::NetNs> m_ns;
    std::string m_name;
    // A fresh key pair per test. Ownership checks compare an interface's key against this one.
    KeyPair m_key = generate_keypair();
};

TEST_F(NetlinkWgTest, ConfigureCreatesTheInterfaceUpWithOneAddressKeyAndPort)
{
    in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec("10.100.0.1", 24, 51820));
        return "";
    });
    auto state = dump();
    // The daemon shows the key clamped; its public key tells it is ours.
    EXPECT_EQ(state.public_key, m_key.public_key);
    EXPECT_EQ(state.listen_port, "51820");
    EXPECT_TRUE(state.peers.empty());
    // ElementsAre fails on any extra address, so this checks there is exactly one.
    EXPECT_THAT(addresses(), ElementsAre("10.100.0.1/24"));
    // ",UP" among the link's flags shows it was brought up, not only created.
    EXPECT_THAT(m_ns->run({ "ip", "link", "show", "dev", m_name }).out, HasSubstr(",UP"));
}

TEST_F(NetlinkWgTest, ConfiguringAnExistingInterfaceLogsAndResetsAddressAndPeers)
{
    auto peer = generate_keypair();
    auto log = in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec("10.100.0.1", 24));
        // A peer put in place so that the second configure can be seen to clear it.
        wg.sync_peers({ { peer.public_key, { "10.100.0.2/32" }, std::nullopt, std::nullopt } });

        std::ostringstream captured;
        auto& logger = core::logger("vorla_wg::netlink");
        // A sink on the backend's logger, at debug level, captures what the second configure says
        // on finding the interface already there.
        logger.sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_st>(captured));
        logger.set_level(spdlog::level::debug);
        wg.configure_interface(spec("10.100.1.1", 16, 51999));
        // Flushed before the stream is read, so no message is still held by the logger.
        logger.flush();
        return captured.str();
    });
    // Creating the interface failed because it existed, and the backend went on to take it, as it
    // holds this key.
    EXPECT_THAT(log, HasSubstr("create_interface(" + m_name + "): "));
    EXPECT_THAT(log, HasSubstr(" — taking it only if it holds this key"));
    auto state = dump();
    // Without ExistingPeers::Keep a reconfigure drops the peers, replaces the old address and
    // applies the new port.
    EXPECT_TRUE(state.peers.empty());
    EXPECT_EQ(state.listen_port, "51999");
    EXPECT_THAT(addresses(), ElementsAre("10.100.1.1/16"));
}

// Two edge commands may set the hub up at once (`reconcile` beside `node-rm`
// or a starting `serve`): each must succeed and leave the one address.
TEST_F(NetlinkWgTest, ConfiguringFromSeveralPlacesAtOnceSucceedsEverywhere)
{
    // Four threads, each with its own NetlinkWg, configure the already set-up interface 25 times
    // apiece, all at once. Every error text is gathered under the mutex.
    auto failures = in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        std::mutex mutex;
        std::string failed;
        std::vector<std::thread> setters;
        for (int i = 0; i < 4; ++i)
            setters.emplace_back([&] {
                NetlinkWg mine(m_name);
                for (int round = 0; round < 25; ++round) {
                    try {
                        mine.configure_interface(spec());
                    } catch (core::Error const& error) {
                        std::lock_guard lock(mutex);
                        failed += error.one_line() + "\n";
                    }
                }
            });
        for (auto& setter : setters)
            setter.join();
        return failed;
    });
    EXPECT_EQ(failures, "");
    // Still a single address after a hundred concurrent configures.
    EXPECT_THAT(addresses(), ElementsAre("10.100.0.1/24"));
}

TEST_F(NetlinkWgTest, BadAddressFailsAfterTheInterfaceIsCreated)
{
    // A /33 prefix does not exist for IPv4.
    auto error = in_ns([&](NetlinkWg& wg) { return error_of([&] { wg.configure_interface(spec("10.100.0.1", 33)); }); });
    EXPECT_THAT(error, StartsWith("bad interface address 10.100.0.1/33: invalid prefix length"));
    // The link was created before the address was parsed and stays, but no 10.x address was put on
    // it.
    EXPECT_TRUE(link_exists());
    for (auto const& address : addresses())
        EXPECT_THAT(address, ::testing::Not(StartsWith("10.")));
}

TEST_F(NetlinkWgTest, SyncReplacesAllowedIpsKeepsEndpointAndKeepaliveAndRemovesTheUnwanted)
{
    auto a = generate_keypair();
    auto b = generate_keypair();
    auto c = generate_keypair();
    in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        // a has an endpoint and keepalive, b has two ranges of both families, and c has one
        // address.
        wg.sync_peers({
            { a.public_key, { "10.100.0.2/32" }, "192.0.2.10:51820", 25 },
            { b.public_key, { "10.100.0.3/32", "fd00::3/128" }, std::nullopt, std::nullopt },
            { c.public_key, { "10.100.0.4/32" }, std::nullopt, std::nullopt },
        });
        return "";
    });
    auto first = dump();
    ASSERT_EQ(first.peers.size(), 3u);

    in_ns([&](NetlinkWg& wg) {
        // a again without changes to endpoint or keepalive, b with new ranges, c dropped.
        wg.sync_peers({
            { a.public_key, { "10.100.0.2/32" }, std::nullopt, std::nullopt },
            { b.public_key, { "10.100.9.0/24" }, std::nullopt, std::nullopt },
        });
        return "";
    });
    auto second = dump();
    ASSERT_EQ(second.peers.size(), 2u);
    for (auto const& peer : second.peers) {
        if (peer.public_key == a.public_key) {
            // The endpoint and keepalive that the second list left unset are kept, not cleared.
            EXPECT_EQ(peer.endpoint, "192.0.2.10:51820");
            EXPECT_EQ(peer.keepalive, "25");
            EXPECT_EQ(peer.allowed_ips, "10.100.0.2/32");
        } else {
            EXPECT_EQ(peer.public_key, b.public_key);
            EXPECT_EQ(peer.allowed_ips, "10.100.9.0/24");
        }
    }

    in_ns([&](NetlinkWg& wg) {
        // An empty list removes every peer.
        wg.sync_peers({});
        return "";
    });
    EXPECT_TRUE(dump().peers.empty());
}

TEST_F(NetlinkWgTest, FirstBadPeerEndsTheSyncAfterRemovalsAndEarlierPeers)
{
    auto unwanted = generate_keypair();
    auto first = generate_keypair();
    auto third = generate_keypair();
    auto error = in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        // A peer the next sync no longer wants, so its removal can be seen.
        wg.sync_peers({ { unwanted.public_key, { "10.100.0.9/32" }, std::nullopt, std::nullopt } });
        return error_of([&] {
            wg.sync_peers({
                { first.public_key, { "10.100.0.2/32" }, std::nullopt, std::nullopt },
                { "abc", { "10.100.0.3/32" }, std::nullopt, std::nullopt },
                { third.public_key, { "10.100.0.4/32" }, std::nullopt, std::nullopt },
            });
        });
    });
    // The error names the bad key, and the sync stops there.
    EXPECT_EQ(error, "invalid peer public key abc: not valid base64");
    auto state = dump();
    // Only first is on the device: unwanted was removed and first added before the bad key stopped
    // the sync, and third never reached the device.
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_EQ(state.peers[0].public_key, first.public_key);
}

// Hands every request to the driver that serves the interface and keeps
// what was asked of it.
class WatchedDriver final : public WgDriver {
public:
    // driver_for picks the driver that serves this interface; every call is passed on to it.
    explicit WatchedDriver(std::string const& name)
        : m_inner(driver_for(name))
    {
    }

    // The write is recorded before it is passed on, so a write that fails still counts.
    void set_device(DeviceConfig const& config) override
    {
        writes.push_back(config);
        m_inner->set_device(config);
    }

    Device get_device(std::string const& name) override
    {
        ++reads;
        return m_inner->get_device(name);
    }

    // How many times the device was read.
    int reads = 0;
    std::vector<DeviceConfig> writes;

private:
    std::unique_ptr<WgDriver> m_inner;
};

TEST_F(NetlinkWgTest, SyncSendsRemovalsAndDifferingPeersBeforeTheFirstMalformedOneInOneWrite)
{
    auto gone = generate_keypair().public_key;
    auto kept = generate_keypair().public_key;
    auto a = generate_keypair().public_key;
    auto b = generate_keypair().public_key;
    // A peer with one allowed IP, an optional endpoint and no keepalive.
    auto peer = [](std::string key, std::string ip, std::optional<std::string> endpoint = std::nullopt) {
        return PeerSpec { std::move(key), { std::move(ip) }, std::move(endpoint), std::nullopt };
    };
    struct Case {
        char const* what;
        std::vector<PeerSpec> desired;
        std::string asked;              // reads and writes, what the writes held
        std::string error;              // the start of the error, "" for success
        std::vector<std::string> peers; // key and allowed IPs afterwards
    };
    // Every case starts from gone at .8 and kept at .9. In "bad key second", gone is not wanted (1
    // removed) and kept's .5 differs from .9 (1 configured). Then "abc" stops the sync, so a is
    // never sent, and all of it still went in the one write.
    std::vector<Case> cases {
        { "all parse", { peer(kept, "10.100.0.5/32"), peer(a, "10.100.0.2/32", "192.0.2.10:51820") },
            "1 read, 1 write: 1 removed, 2 configured", "", { kept + " 10.100.0.5/32", a + " 10.100.0.2/32" } },
        { "nothing changed", { peer(gone, "10.100.0.8/32"), peer(kept, "10.100.0.9/32") },
            "1 read, 0 write: 0 removed, 0 configured", "", { gone + " 10.100.0.8/32", kept + " 10.100.0.9/32" } },
        { "one differs", { peer(gone, "10.100.0.8/32"), peer(kept, "10.100.0.7/32") },
            "1 read, 1 write: 0 removed, 1 configured", "", { gone + " 10.100.0.8/32", kept + " 10.100.0.7/32" } },
        { "a bad peer after an unchanged one", { peer(gone, "10.100.0.8/32"), peer("abc", "10.100.0.3/32") },
            "1 read, 1 write: 1 removed, 0 configured", "invalid peer public key abc: not valid base64",
            { gone + " 10.100.0.8/32" } },
        { "bad key second", { peer(kept, "10.100.0.5/32"), peer("abc", "10.100.0.3/32"), peer(a, "10.100.0.2/32") },
            "1 read, 1 write: 1 removed, 1 configured", "invalid peer public key abc: not valid base64",
            { kept + " 10.100.0.5/32" } },
        { "bad allowed IP last",
            { peer(kept, "10.100.0.5/32"), peer(a, "10.100.0.2/32"), peer(b, "10.100.0.4/40") },
            "1 read, 1 write: 1 removed, 2 configured", "bad allowed_ip 10.100.0.4/40: invalid prefix length",
            { kept + " 10.100.0.5/32", a + " 10.100.0.2/32" } },
        // kept is still wanted, so it stays, but as it was: it comes after the bad peer.
        { "bad endpoint first", { peer(b, "10.100.0.4/32", "192.0.2.1"), peer(kept, "10.100.0.5/32") },
            "1 read, 1 write: 1 removed, 0 configured", "bad endpoint 192.0.2.1: missing port",
            { kept + " 10.100.0.9/32" } },
        { "empty list", {}, "1 read, 1 write: 2 removed, 0 configured", "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = in_ns([&](NetlinkWg& wg) {
            wg.configure_interface(spec());
            // Each case first resets the device to the same two peers through the plain backend.
            wg.sync_peers({ peer(gone, "10.100.0.8/32"), peer(kept, "10.100.0.9/32") });
            WatchedDriver driver(m_name);
            // The backend is bypassed here, so every read and write of the sync passes through the
            // watching driver.
            auto error = error_of([&] { sync_device_peers(driver, m_name, c.desired); });
            int removed = 0;
            int configured = 0;
            for (auto const& write : driver.writes)
                for (auto const& sent : write.peers)
                    ++(sent.action == PeerAction::Remove ? removed : configured);
            // The counts go on the first line and the error, if any, on the second, so that split
            // can take them apart.
            return fmt::format("{} read, {} write: {} removed, {} configured\n{}", driver.reads, driver.writes.size(),
                removed, configured, error);
        });
        auto lines = split(outcome, '\n');
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.asked);
        std::string error = lines.size() > 1 ? lines[1] : "";
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_THAT(error, StartsWith(c.error));

        std::vector<std::string> peers;
        for (auto const& found : dump().peers)
            peers.push_back(found.public_key + " " + found.allowed_ips);
        // Both lists are sorted, as the kernel keeps no peer order.
        std::sort(peers.begin(), peers.end());
        auto expected = c.peers;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(peers, expected);
    }
}

// Whatever was changed behind the hub's back, the next sync puts right, and
// it writes only those peers: one the device lost, one whose allowed IPs
// were changed, one added. An endpoint the device learned is no difference.
TEST_F(NetlinkWgTest, SyncPutsRightPeersChangedBehindItsBackAndSendsOnlyThose)
{
    auto lost = generate_keypair().public_key;
    auto changed = generate_keypair().public_key;
    auto roamed = generate_keypair().public_key;
    auto intruder = generate_keypair().public_key;
    std::vector<PeerSpec> desired {
        { lost, { "10.100.0.2/32" }, std::nullopt, std::nullopt },
        { changed, { "10.100.0.3/32" }, "192.0.2.3:51820", 25 },
        { roamed, { "10.100.0.4/32" }, std::nullopt, std::nullopt },
    };
    in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        wg.sync_peers(desired);
        return "";
    });
    // Changes made with the wg tool, not through the backend. lost is removed, changed gets other
    // allowed IPs, roamed gets an endpoint it was never given, and intruder is added.
    for (std::vector<std::string> change : std::vector<std::vector<std::string>> {
             { "peer", lost, "remove" },
             { "peer", changed, "allowed-ips", "10.100.5.0/24" },
             { "peer", roamed, "endpoint", "192.0.2.44:40000" },
             { "peer", intruder, "allowed-ips", "10.100.0.9/32" },
         }) {
        // Each change becomes `wg set <interface> peer …`.
        change.insert(change.begin(), { "wg", "set", m_name });
        auto result = m_ns->run(change);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    auto asked = in_ns([&](NetlinkWg&) {
        WatchedDriver driver(m_name);
        // The sync should put lost back, rewrite changed, remove intruder and leave roamed alone.
        sync_device_peers(driver, m_name, desired);
        std::string sent;
        for (auto const& write : driver.writes)
            for (auto const& peer : write.peers)
                sent += (peer.action == PeerAction::Remove ? "-" : "+") + key_to_base64(peer.public_key) + "\n";
        // A second sync right after finds nothing to do and writes nothing.
        WatchedDriver again(m_name);
        sync_device_peers(again, m_name, desired);
        return sent + std::to_string(again.writes.size()) + " writes again";
    });
    auto lines = split(asked, '\n');
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "0 writes again");
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    // "+" marks a configured peer and "-" a removed one. Both lists are sorted, as the order
    // within the write is not fixed.
    std::vector<std::string> expected { "+" + lost, "+" + changed, "-" + intruder };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    std::map<std::string, DumpPeer> peers;
    for (auto const& peer : dump().peers)
        peers[peer.public_key] = peer;
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[lost].allowed_ips, "10.100.0.2/32");
    EXPECT_EQ(peers[changed].allowed_ips, "10.100.0.3/32");
    EXPECT_EQ(peers[changed].endpoint, "192.0.2.3:51820");
    EXPECT_EQ(peers[changed].keepalive, "25");
    // roamed keeps the endpoint set behind the sync's back.
    EXPECT_EQ(peers[roamed].endpoint, "192.0.2.44:40000");
}

TEST_F(NetlinkWgTest, ConfiguringThatKeepsPeersLeavesThemInPlace)
{
    auto peer = generate_keypair().public_key;
    in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        wg.sync_peers({ { peer, { "10.100.0.2/32" }, std::nullopt, std::nullopt } });
        auto keeping = spec("10.100.0.1", 24, 51998);
        // Keep leaves the peer list as it is, while the port still changes.
        keeping.existing_peers = ExistingPeers::Keep;
        wg.configure_interface(keeping);
        return "";
    });
    auto state = dump();
    EXPECT_EQ(state.listen_port, "51998");
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_EQ(state.peers[0].public_key, peer);
}

TEST_F(NetlinkWgTest, MalformedPeerFieldsAreRefusedWithTheirText)
{
    auto peer = generate_keypair().public_key;
    struct Case {
        PeerSpec peer;
        std::string error;
    };
    // Each error is matched only as a prefix, so the resolver's own wording after
    // "no-such-host.invalid:51820: " may be anything.
    std::vector<Case> cases {
        { { peer, { "10.100.0.2/40" }, std::nullopt, std::nullopt }, "bad allowed_ip 10.100.0.2/40: invalid prefix length" },
        { { peer, { "ten/8" }, std::nullopt, std::nullopt }, "bad allowed_ip ten/8: invalid IP address" },
        { { peer, {}, "192.0.2.1", std::nullopt }, "bad endpoint 192.0.2.1: missing port" },
        { { peer, {}, "192.0.2.1:70000", std::nullopt }, "bad endpoint 192.0.2.1:70000: invalid port" },
        { { peer, {}, "no-such-host.invalid:51820", std::nullopt }, "bad endpoint no-such-host.invalid:51820: " },
        // An edge's text reaches the log as one line, and no terminal acts on it.
        { { peer, {}, "192.0.2.1:5\x1b[2J\nforged", std::nullopt },
            "bad endpoint 192.0.2.1:5\\x1b[2J\\x0aforged: invalid port \"5\\x1b[2J\\x0aforged\"" },
    };
    auto errors = in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        std::string all;
        for (auto const& c : cases)
            all += error_of([&] { wg.sync_peers({ c.peer }); }) + "\n";
        return all;
    });
    auto lines = split(errors, '\n');
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_THAT(lines[i], StartsWith(cases[i].error));
    // None of the malformed peers reached the device.
    EXPECT_TRUE(dump().peers.empty());
}

TEST_F(NetlinkWgTest, ReadGivesPeersAsTheKernelHasThem)
{
    auto with_endpoint = generate_keypair();
    auto without = generate_keypair();
    auto text = in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        wg.sync_peers({
            { with_endpoint.public_key, { "10.100.0.2/32", "fd00::2/128" }, "[2001:db8::7]:51820", 25 },
            { without.public_key, { "10.100.0.3/32" }, std::nullopt, std::nullopt },
        });
        std::string out;
        for (auto const& peer : wg.read_interface_data()) {
            out += peer.public_key + " " + peer.endpoint.value_or("-") + " ";
            for (auto const& ip : peer.allowed_ips)
                out += ip + ",";
            // "-" stands for no handshake.
            out += " " + (peer.last_handshake ? std::to_string(*peer.last_handshake) : "-") + " "
                + std::to_string(peer.rx_bytes) + " " + std::to_string(peer.tx_bytes) + "\n";
        }
        return out;
    });
    auto lines = split(text, '\n');
    std::sort(lines.begin(), lines.end());
    // No traffic has flowed, so there is no handshake and both byte counts are zero; "-" marks the
    // peer without an endpoint. The lines are sorted, as the read order is not fixed.
    std::vector<std::string> expected {
        with_endpoint.public_key + " [2001:db8::7]:51820 10.100.0.2/32,fd00::2/128, - 0 0",
        without.public_key + " - 10.100.0.3/32, - 0 0",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // The wg tool shows "0" for the same missing handshake.
    for (auto const& peer : dump().peers)
        EXPECT_EQ(peer.latest_handshake, "0");
}

TEST_F(NetlinkWgTest, RemoveDeletesTheInterfaceAndMissingInterfacesFailUnderTheirContext)
{
    auto errors = in_ns([&](NetlinkWg& wg) {
        // Both calls come before configure, so the interface does not exist yet.
        std::string missing_read = error_of([&] { wg.read_interface_data(); });
        std::string missing_remove = error_of([&] { wg.remove_interface(m_key.private_key); });
        wg.configure_interface(spec());
        std::string removed = error_of([&] { wg.remove_interface(m_key.private_key); });
        return missing_read + "\n" + missing_remove + "\n" + removed + "\n";
    });
    auto lines = split(errors, '\n');
    ASSERT_EQ(lines.size(), 3u);
    // A missing interface is named, whichever driver would have served it.
    EXPECT_EQ(lines[0], "read_interface_data: interface " + m_name + ": No such device");
    EXPECT_EQ(lines[1], "remove_interface: interface " + m_name + ": No such device");
    // Removing one's own interface gives no error and deletes the link.
    EXPECT_EQ(lines[2], "");
    EXPECT_FALSE(link_exists());
}

// A WireGuard interface of another set-up keeps its key, port, peers and
// addresses whatever this role asks, also one that holds no key yet (another
// program between its `ip link add` and its `wg setconf`); one holding this
// role's key is taken and removed as its own.
TEST_F(NetlinkWgTest, OnlyAnInterfaceHoldingThisKeyIsConfiguredOrRemoved)
{
    auto const other = generate_keypair();
    auto const peer = generate_keypair();
    // Sets the interface up under another key, with port 51999, a 10.99 address and one peer with
    // endpoint and keepalive.
    auto const set_up_by_another = [&] {
        in_ns([&](NetlinkWg& wg) {
            wg.configure_interface({ m_name, other.private_key, "10.99.0.1", 51999, 24 });
            wg.sync_peers({ { peer.public_key, { "10.99.0.2/32" }, "192.0.2.7:51820", 25 } });
            return "";
        });
    };
    // The refusal for a link without a key; it is also what another NetlinkWg gives at the end of
    // this test.
    auto const under_way = m_name + " holds no WireGuard key yet, as one being set up does; left alone (if it is a "
                                    "set-up of this program's that was cut short, remove it with `ip link del "
        + m_name + "`)";
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string refusal; // "" when the interface is taken
    };
    std::vector<Case> const cases {
        { "another key, port and peer", set_up_by_another,
            m_name + " holds another WireGuard key (public key " + other.public_key + "); left alone" },
        { "peers and no key",
            [&] {
                set_up_by_another();
                // Sets the private key from an empty file, which leaves the interface with peers
                // and no key.
                test::run_checked({ "ip", "netns", "exec", m_ns->name(), "wg", "set", m_name, "private-key", "/dev/null" });
            },
            m_name + " holds WireGuard peers and no key; left alone" },
        { "no key yet, an address",
            [&] {
                in_ns([&](NetlinkWg&) {
                    // Only creates the link and adds an address, as another program would between
                    // creating and configuring it.
                    create_interface(m_name);
                    return "";
                });
                test::run_checked({ "ip", "netns", "exec", m_ns->name(), "ip", "addr", "add", "10.99.0.1/24", "dev", m_name });
            },
            under_way },
        { "this key already",
            [&] {
                in_ns([&](NetlinkWg& wg) {
                    wg.configure_interface(spec("10.99.0.1", 24, 51999));
                    return "";
                });
            },
            "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        auto const before = dump();
        auto const addresses_before = addresses();
        auto errors = in_ns([&](NetlinkWg& wg) {
            std::string kinds;
            // Both the ownership check alone and a full configure are tried. Only ForeignInterface
            // is turned into text here.
            for (auto const& operation : std::vector<std::function<void()>> {
                     [&] { wg.check_own_interface(m_key.private_key); },
                     [&] { wg.configure_interface(spec("10.100.0.1", 24, 51820)); },
                 }) {
                try {
                    operation();
                    kinds += "taken|";
                } catch (ForeignInterface const& error) {
                    kinds += error.one_line() + "|";
                }
            }
            return kinds;
        });
        if (!c.refusal.empty()) {
            // check_own_interface's refusal has no prefix, while configure's is prefixed with its
            // name.
            EXPECT_EQ(errors, c.refusal + "|configure_interface: " + c.refusal + "|");
            EXPECT_EQ(in_ns([&](NetlinkWg& wg) { return error_of([&] { wg.remove_interface(m_key.private_key); }); }),
                "remove_interface: " + c.refusal);
            // Nothing of the interface changed: key, port, peers and addresses are as they were.
            auto const after = dump();
            EXPECT_EQ(after.public_key, before.public_key);
            EXPECT_EQ(after.listen_port, before.listen_port);
            ASSERT_EQ(after.peers.size(), before.peers.size());
            if (!before.peers.empty()) {
                EXPECT_EQ(after.listen_port, "51999");
                EXPECT_EQ(after.peers[0].public_key, peer.public_key);
                EXPECT_EQ(after.peers[0].endpoint, "192.0.2.7:51820");
                EXPECT_EQ(after.peers[0].allowed_ips, "10.99.0.2/32");
                EXPECT_EQ(after.peers[0].keepalive, "25");
            }
            EXPECT_THAT(addresses_before, Contains("10.99.0.1/24"));
            EXPECT_EQ(addresses(), addresses_before);
            // The test deletes the link itself, so the next case starts without one.
            test::delete_wg_interface(*m_ns, m_name);
        } else {
            // Holding this key, the interface is taken by both operations and then removed.
            EXPECT_EQ(errors, "taken|taken|");
            EXPECT_EQ(dump().public_key, m_key.public_key);
            EXPECT_EQ(in_ns([&](NetlinkWg& wg) { return error_of([&] { wg.remove_interface(m_key.private_key); }); }), "");
            EXPECT_FALSE(link_exists());
        }
    }
    // Made by this role and left without a key by a set-up that failed:
    // the one that made it removes it, no one else does.
    auto const cut_short = in_ns([&](NetlinkWg& wg) {
        // An address of .300 fails after the link was made but before a key was set.
        auto const failed = error_of([&] { wg.configure_interface(spec("10.100.0.300", 24, 51820)); });
        // A fresh object did not make the link, so it treats it as someone else's set-up under
        // way.
        auto const elsewhere = error_of([&] { NetlinkWg(m_name).remove_interface(m_key.private_key); });
        return failed + "|" + elsewhere + "|" + error_of([&] { wg.remove_interface(m_key.private_key); });
    });
    EXPECT_THAT(cut_short, StartsWith("bad interface address 10.100.0.300/24"));
    EXPECT_THAT(cut_short, ::testing::EndsWith("|remove_interface: " + under_way + "|"));
    EXPECT_FALSE(link_exists());
}

// A name can be any link's: only a WireGuard interface is changed or removed,
// anything else is named with its kind and left as it was.
TEST_F(NetlinkWgTest, LinksThatAreNotWireGuardAreLeftAloneAndNamedWithTheirKind)
{
    // A veth with an address, a tun device and lo: three links of other kinds under names the
    // backend is asked to manage.
    auto const veth = test::unique_name("vxa");
    auto const tun = test::unique_name("vxt");
    test::run_checked({ "ip", "netns", "exec", m_ns->name(), "ip", "link", "add", veth, "type", "veth", "peer", "name",
        test::unique_name("vxb") });
    test::run_checked({ "ip", "netns", "exec", m_ns->name(), "ip", "addr", "add", "192.0.2.9/24", "dev", veth });
    test::run_checked({ "ip", "netns", "exec", m_ns->name(), "ip", "tuntap", "add", "mode", "tun", "name", tun });
    struct Case {
        std::string name;
        std::string described;
    };
    std::vector<Case> const cases {
        { veth, veth + " is a veth link" },
        { tun, tun + " is a tun link" }, // no userspace implementation serves it
        { "lo", "lo is a link without a kind" },
    };
    for (auto const& c : cases) {
        auto errors = m_ns->call([&] {
            NetlinkWg wg(c.name);
            return error_of([&] { wg.remove_interface(m_key.private_key); }) + "\n"
                + error_of([&] { wg.configure_interface({ c.name, m_key.private_key, "10.100.0.1", 0, 24 }); }) + "\n"
                + error_of([&] { wg.read_interface_data(); }) + "\n";
        });
        auto lines = split(errors, '\n');
        ASSERT_EQ(lines.size(), 3u) << errors;
        EXPECT_EQ(lines[0], "remove_interface: " + c.described + ", not a WireGuard interface; left alone");
        EXPECT_EQ(lines[1], "configure_interface: " + c.described + ", not a WireGuard interface");
        EXPECT_EQ(lines[2], "read_interface_data: " + c.described + ", not a WireGuard interface");
        // Each link is still there afterwards.
        EXPECT_EQ(m_ns->run({ "ip", "link", "show", "dev", c.name }).status, 0) << c.name;
    }
    auto const kept = m_ns->run({ "ip", "-o", "addr", "show", "dev", veth });
    // The veth kept its own address and got none of the backend's.
    EXPECT_THAT(kept.out, HasSubstr("inet 192.0.2.9/24")) << kept.out;
    EXPECT_THAT(kept.out, Not(HasSubstr("10.100.0.1"))) << kept.out;
}

// Refused before anything is made: no link, no userspace daemon, no socket.
TEST_F(NetlinkWgTest, InvalidNamesAreRefusedBeforeAnythingIsCreated)
{
    struct Case {
        std::string name;
        std::string error;
    };
    // 15 bytes is the longest link name the kernel takes. The line feed and the C1 control are
    // written escaped in the message, so the error stays on one line.
    std::vector<Case> const cases {
        { "", "invalid interface name \"\": it is empty" },
        { "sixteen-chars-xx", "invalid interface name \"sixteen-chars-xx\": it is longer than 15 bytes" },
        { "..", "invalid interface name \"..\": \".\" and \"..\" are not link names" },
        { "-f", "invalid interface name \"-f\": it starts with \"-\"" },
        { "wg 0", "invalid interface name \"wg 0\": it holds \"/\", \":\", white space or a control character" },
        { "wg\n0", "invalid interface name \"wg\\x0a0\": it holds \"/\", \":\", white space or a control character" },
        { "wg\xc2\x9b"
          "0",
            "invalid interface name \"wg\\u009b0\": it holds \"/\", \":\", white space or a control character" },
    };
    auto const links_before = m_ns->run({ "ip", "-o", "link", "show" }).out;
    for (auto const& c : cases) {
        auto errors = m_ns->call([&] {
            NetlinkWg wg(c.name);
            return error_of([&] { wg.configure_interface({ c.name, m_key.private_key, "10.100.0.1", 0, 24 }); })
                + "|" + error_of([&] { wg.remove_interface(m_key.private_key); });
        });
        EXPECT_EQ(errors, "configure_interface: " + c.error + "|remove_interface: " + c.error);
        // No userspace daemon socket was made for the name either.
        EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/" + c.name + ".sock")) << c.name;
    }
    // The namespace's list of links is the same as before.
    EXPECT_EQ(m_ns->run({ "ip", "-o", "link", "show" }).out, links_before);
}

// A UDP port held by another socket: wireguard-go answers a negative errno,
// which reads as the errno's text.
TEST_F(NetlinkWgTest, AListenPortInUseIsSaidAsSuch)
{
    auto const port = test::random_port();
    // wireguard-go binds only once it has seen its device up; until then a
    // port is only taken note of.
    in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec());
        return "";
    });
    // Polls until the dump shows a listen port other than 0, so the device is up before the port
    // clash is set up.
    ASSERT_TRUE(test::eventually([&] { return dump().listen_port != "0"; })) << dump().listen_port;
    auto error = in_ns([&](NetlinkWg& wg) {
        // A UDP socket in the namespace holds the chosen port on every address while the interface
        // is reconfigured.
        int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return std::string("cannot hold the port");
        auto text = error_of([&] { wg.configure_interface(spec("10.100.0.1", 24, port)); });
        ::close(holder);
        return text;
    });
    // Only the operation's name and the errno's text, with nothing added.
    EXPECT_EQ(error, "configure_interface: Address already in use");
}

TEST(NetlinkWgTunnel, TwoInterfacesHandshakeAndCarryAPing)
{
    REQUIRE_TUNNELS();
    test::NetNs hub_ns("vhub");
    test::NetNs node_ns("vnod");
    // The veth pair joins the two namespaces, and tunnel packets travel over it.
    test::VethPair veth(hub_ns, "192.168.77.1/24", node_ns, "192.168.77.2/24");
    std::string hub_name = test::unique_name("wgh");
    std::string node_name = test::unique_name("wgn");
    auto hub_key = generate_keypair();
    auto node_key = generate_keypair();

    hub_ns.call([&] {
        NetlinkWg wg(hub_name);
        wg.configure_interface({ hub_name, hub_key.private_key, "10.77.0.1", 51820, 24 });
        // The hub has no endpoint for the node and learns one from the node's handshake, as
        // checked below.
        wg.sync_peers({ { node_key.public_key, { "10.77.0.2/32" }, std::nullopt, std::nullopt } });
        return "";
    });
    node_ns.call([&] {
        NetlinkWg wg(node_name);
        wg.configure_interface({ node_name, node_key.private_key, "10.77.0.2", 0, 24 });
        // The node knows the hub's veth address and sends a keepalive every 25 seconds, so it
        // starts the handshake.
        wg.sync_peers({ { hub_key.public_key, { "10.77.0.0/24" }, "192.168.77.1:51820", 25 } });
        return "";
    });

    EXPECT_TRUE(test::expect_wg_transport(hub_ns, hub_name));
    EXPECT_TRUE(test::expect_wg_transport(node_ns, node_name));
    auto answered = node_ns.call([] { return std::string(test::ping("10.77.0.1") ? "yes" : "no"); });
    EXPECT_EQ(answered, "yes");

    auto seen = hub_ns.call([&] {
        auto peers = NetlinkWg(hub_name).read_interface_data();
        if (peers.size() != 1)
            return std::string("peers: ") + std::to_string(peers.size());
        auto const& peer = peers[0];
        // The hub's endpoint came from the node's veth address, and traffic went both ways.
        bool ok = peer.public_key == node_key.public_key && peer.endpoint
            && peer.endpoint->starts_with("192.168.77.2:") && peer.last_handshake && peer.rx_bytes > 0
            && peer.tx_bytes > 0;
        return std::string(ok ? "ok" : "unexpected peer state");
    });
    EXPECT_EQ(seen, "ok");

    // Each side removes its own interface under its own key.
    hub_ns.call([&] {
        NetlinkWg(hub_name).remove_interface(hub_key.private_key);
        return "";
    });
    node_ns.call([&] {
        NetlinkWg(node_name).remove_interface(node_key.private_key);
        return "";
    });
}

// count peers of three allowed IPs each, numbered from first (at least 1) so
// that two lists can be told apart; every third has an endpoint and keepalive.
std::vector<PeerSpec> numbered_peers(std::size_t count, std::size_t first)
{
    std::vector<PeerSpec> peers;
    for (std::size_t i = first; i < first + count; ++i) {
        PeerSpec peer { generate_keypair().public_key,
            { fmt::format("10.1.{}.{}/32", i >> 8 & 0xff, i & 0xff), fmt::format("10.2.{}.{}/32", i >> 8 & 0xff, i & 0xff),
                fmt::format("fd00::{:x}/128", i) },
            std::nullopt, std::nullopt };
        if (i % 3 == 0) {
            peer.endpoint = fmt::format("192.0.2.{}:{}", i % 250 + 1, 1024 + i);
            peer.keepalive = 25;
        }
        peers.push_back(std::move(peer));
    }
    return peers;
}

// Each peer on one line, "key endpoint ip,ip,…" with its IPs sorted, the
// lines sorted: the kernel keeps neither order.
std::vector<std::string> table(std::vector<PeerSpec> const& peers)
{
    std::vector<std::string> lines;
    // One vector of IPs, reused for each peer.
    for (auto ips = std::vector<std::string>(); auto const& peer : peers) {
        ips = peer.allowed_ips;
        std::sort(ips.begin(), ips.end());
        lines.push_back(fmt::format("{} {} {}", peer.public_key, peer.endpoint.value_or("-"), fmt::join(ips, ",")));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> table(std::vector<PeerStatus> const& peers)
{
    std::vector<PeerSpec> specs;
    for (auto const& peer : peers)
        specs.push_back({ peer.public_key, peer.allowed_ips, peer.endpoint, std::nullopt });
    return table(specs);
}

// "equal", or what differs between what the kernel has and what was asked.
std::string compared(std::vector<PeerStatus> const& read, std::vector<PeerSpec> const& asked)
{
    auto have = table(read);
    auto want = table(asked);
    if (have == want)
        return "equal";
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    // set_difference needs sorted input, which table gives.
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
    // One example each way keeps the message short even with thousands of peers.
    return fmt::format("{} read for {} asked; missing e.g. {}; extra e.g. {}", read.size(), asked.size(),
        missing.empty() ? "-" : missing[0], extra.empty() ? "-" : extra[0]);
}

// Peer sets far bigger than one netlink message, and the failure rule across
// messages: on the kernel's WireGuard (the VM of scripts/kernel-test.sh) the
// driver splits them; over wireguard-go's socket they go in one exchange.
// About 150 bytes a peer: 10,000 of them take some two hundred messages, and
// so does the removal of half of them.
TEST_F(NetlinkWgTest, TenThousandPeersSplitOverManyMessagesReadBackEqualAndHalfOfThemGo)
{
    auto const all = numbered_peers(10000, 1);
    std::vector<PeerSpec> every_other;
    // Every other peer, starting from the first, so the second sync removes the other 5,000.
    for (std::size_t i = 0; i < all.size(); i += 2)
        every_other.push_back(all[i]);
    auto outcome = in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec("10.100.0.1", 16));
        wg.sync_peers(all);
        // Read back inside the namespace straight after the sync.
        auto first = compared(wg.read_interface_data(), all);
        wg.sync_peers(every_other);
        return first + "\n" + compared(wg.read_interface_data(), every_other);
    });
    EXPECT_EQ(outcome, "equal\nequal");
    auto listed = m_ns->run({ "wg", "show", m_name, "peers" }).out;
    // wg prints one key per line, so counting line feeds counts the peers.
    EXPECT_EQ(static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')), every_other.size());
}

// The removals and the peers before the malformed one span several messages
// on the kernel; all of them are applied, and nothing after it.
TEST_F(NetlinkWgTest, AMalformedPeerAfterSeveralMessagesWorthEndsTheSyncWithAllBeforeItApplied)
{
    // Numbered apart so that no list shares an IP with another: stale 1 to 300, before 1000 to
    // 1599, after 2000 to 2004.
    auto const stale = numbered_peers(300, 1);
    auto const before = numbered_peers(600, 1000);
    auto const after = numbered_peers(5, 2000);
    auto desired = before;
    // The bad key sits between before and after.
    desired.push_back({ "abc", { "10.3.0.1/32" }, std::nullopt, std::nullopt });
    desired.insert(desired.end(), after.begin(), after.end());
    auto outcome = in_ns([&](NetlinkWg& wg) {
        wg.configure_interface(spec("10.100.0.1", 16));
        wg.sync_peers(stale);
        std::string error;
        try {
            wg.sync_peers(desired);
        } catch (core::Error const& failure) {
            error = failure.one_line();
        }
        // The device should then hold exactly before: all of stale removed, and nothing of after
        // ever sent.
        return error + "\n" + compared(wg.read_interface_data(), before);
    });
    EXPECT_THAT(outcome, StartsWith("invalid peer public key abc: "));
    EXPECT_THAT(outcome, ::testing::EndsWith("\nequal"));
}

}
}
