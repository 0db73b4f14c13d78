// A WireGuard interface that another program set up, under the name that
// `up`, `down` or the edge is given: none of them changes or removes it.
#include <e2e_road.hpp>
#include <matchers.hpp>

#include <vorla-wg/driver/link.hpp>
#include <vorla-wg/keys.hpp>
#include <vorlad/store/store.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace vorla::test {
namespace {

using namespace matchers;

// Another program's tunnel: its own key, listen port, address and one peer,
// set with `wg` and `ip` as an operator's VPN would be; or, not keyed, one
// that program is still setting up: its address given, its key not yet.
// Deleted when it goes.
class ForeignInterface {
public:
    ForeignInterface(NetNs const& ns, std::string name, TempDir const& dir, bool keyed = true)
        : m_ns(ns)
        , m_name(std::move(name))
        , m_key(wg::generate_keypair())
        , m_peer(wg::generate_keypair())
        , m_keyed(keyed)
    {
        auto const key_file = dir.path() / (m_name + ".key");
        write_file(key_file, m_key.private_key + "\n");
        m_ns.call([&] {
            wg::create_interface(m_name);
            return "";
        });
        if (m_keyed)
            run_checked({ "ip", "netns", "exec", m_ns.name(), "wg", "set", m_name, "private-key", key_file.string(),
                "listen-port", "51999", "peer", m_peer.public_key, "allowed-ips", "10.99.0.2/32", "endpoint",
                "198.51.100.7:51820" });
        run_checked({ "ip", "netns", "exec", m_ns.name(), "ip", "addr", "add", "10.99.0.1/24", "dev", m_name });
        // A userspace daemon listens on a port of its own choosing.
        if (!m_keyed)
            m_unkeyed = settings();
    }
    ~ForeignInterface() { delete_wg_interface(m_ns, m_name); }
    ForeignInterface(ForeignInterface const&) = delete;
    ForeignInterface& operator=(ForeignInterface const&) = delete;

    std::string const& name() const { return m_name; }

    // What the other program set: key, port, each peer's key, endpoint and
    // allowed IPs, and the addresses (counters and handshakes left out).
    std::string settings() const
    {
        auto const dump = m_ns.run({ "wg", "show", m_name, "dump" });
        std::istringstream lines(dump.out);
        std::string text = dump.status == 0 ? "" : "no such interface\n";
        // The interface's line starts with its private key, which the
        // daemon may show clamped: its public key tells the key as well.
        bool device_line = true;
        for (std::string line; std::getline(lines, line); device_line = false) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 4 && std::getline(fields, field, '\t'); ++i)
                if (i > 0 || !device_line)
                    text += field + " ";
            text += "\n";
        }
        return text + addresses();
    }

    // What it holds as first set, for the test to compare with.
    std::string expected() const
    {
        if (!m_keyed)
            return m_unkeyed.starts_with("(none) ") && m_unkeyed.ends_with(" off \n10.99.0.1/24\n") ? m_unkeyed
                                                                                                    : "unkeyed";
        return m_key.public_key + " 51999 off \n" + m_peer.public_key
            + " (none) 198.51.100.7:51820 10.99.0.2/32 \n10.99.0.1/24\n";
    }

private:
    std::string addresses() const
    {
        std::istringstream lines(m_ns.run({ "ip", "-o", "-4", "addr", "show", "dev", m_name }).out);
        std::string found;
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find(" inet ");
            if (at != std::string::npos)
                found += line.substr(at + 6, line.find(' ', at + 6) - at - 6) + "\n";
        }
        return found;
    }

    NetNs const& m_ns;
    std::string m_name;
    wg::KeyPair m_key;
    wg::KeyPair m_peer;
    bool m_keyed;
    std::string m_unkeyed;
};

std::vector<std::string> with_interface(Road const& road, std::string const& interface, std::vector<std::string> tail)
{
    auto arguments = road.node_options();
    *std::next(std::find(arguments.begin(), arguments.end(), "--interface")) = interface;
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    return arguments;
}

pid_t agent_pid(Road const& road)
{
    return static_cast<pid_t>(std::stol(read_file(road.pid_file())));
}

// The default name is the one most WireGuard set-ups use: `up` there must
// not break an operator's VPN, nor one being set up, and `down` must not
// delete either.
TEST(ForeignInterface, UpAndDownLeaveAnotherProgramsWireGuardInterfaceAsItWas)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    road.write_node_file("");
    road.start_edge();
    TempDir dir;
    struct Case {
        std::unique_ptr<ForeignInterface> other;
        std::string why;
    };
    std::vector<Case> cases;
    cases.push_back({ std::make_unique<ForeignInterface>(road.node_ns(), unique_name("wgx"), dir),
        " holds another WireGuard key" });
    cases.push_back({ std::make_unique<ForeignInterface>(road.node_ns(), unique_name("wgy"), dir, false),
        " holds no WireGuard key yet" });
    for (auto const& c : cases) {
        auto const& vpn = *c.other;
        SCOPED_TRACE(vpn.name() + c.why);
        ASSERT_EQ(vpn.settings(), vpn.expected());
        auto refused = road.node_command(with_interface(road, vpn.name(), { "up", "-d" }));
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, HasSubstr("Error: " + vpn.name() + " is another program's WireGuard interface"))
            << refused.err;
        EXPECT_THAT(refused.err, HasSubstr("--interface")) << refused.err;
        EXPECT_THAT(refused.err, HasSubstr(vpn.name() + c.why)) << refused.err;
        EXPECT_EQ(vpn.settings(), vpn.expected());
        // Ended before it registered: the edge never heard of the node.
        EXPECT_TRUE(edge::Store::open(road.edge_database())->list_nodes().empty());
    }

    // The node on an interface of its own; stopped, it leaves that one up,
    // and the next `up` takes it again as the node's.
    auto own = road.node_command(with_interface(road, road.node_interface(), { "up", "-d" }));
    ASSERT_EQ(own.status, 0) << own.err;
    auto const first = agent_pid(road);
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
    ASSERT_THAT(road.node_wg_dump(), Not(IsEmpty()));

    // `down` aimed at the other program's interface takes the node down on
    // the edge, says why it leaves that interface, and takes the node's own
    // tunnel down by its key.
    for (auto const& c : cases) {
        auto const& vpn = *c.other;
        SCOPED_TRACE(vpn.name() + c.why);
        auto again = road.node_command(with_interface(road, road.node_interface(), { "up", "-d" }));
        ASSERT_EQ(again.status, 0) << again.err;
        auto down = road.node_command(with_interface(road, vpn.name(), { "down" }));
        EXPECT_EQ(down.status, 0) << down.err;
        EXPECT_THAT(down.out, HasSubstr("✓ deregistered node "));
        EXPECT_THAT(down.out, HasSubstr("✓ tunnel down"));
        EXPECT_THAT(down.err, HasSubstr("removed wg interface " + road.node_interface() + ", which held this node's key"));
        EXPECT_THAT(down.err,
            HasSubstr("WARN vorla: wg interface " + vpn.name() + " is not this node's: remove_interface: "
                + vpn.name() + c.why))
            << down.err;
        EXPECT_EQ(vpn.settings(), vpn.expected());
    }
}

// The hub's interface name held by another program's tunnel: the edge does
// not start on it, and the edge-local commands that set the hub up leave it.
TEST(ForeignInterface, TheEdgeLeavesAnotherProgramsInterfaceAtTheHubsName)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    TempDir dir;
    ForeignInterface vpn(road.edge_ns(), road.hub_interface(), dir);
    ASSERT_EQ(vpn.settings(), vpn.expected());

    try {
        road.start_edge();
        ADD_FAILURE() << "vorla serve came up on another program's interface";
    } catch (std::runtime_error const& error) {
        EXPECT_THAT(error.what(), HasSubstr(vpn.name() + " is another program's WireGuard interface")) << error.what();
        EXPECT_THAT(error.what(), HasSubstr("`interface` in the [wg] section")) << error.what();
    }
    EXPECT_EQ(vpn.settings(), vpn.expected());

    for (auto const& command : std::vector<std::vector<std::string>> { { "reconcile" }, { "node-rm", "no-such-node" } }) {
        auto result = road.edge_command(command);
        EXPECT_EQ(result.status, 1) << command[0] << ": " << result.out;
        EXPECT_THAT(result.err, HasSubstr(vpn.name() + " holds another WireGuard key")) << result.err;
        EXPECT_EQ(vpn.settings(), vpn.expected()) << command[0];
    }
}

}
}
