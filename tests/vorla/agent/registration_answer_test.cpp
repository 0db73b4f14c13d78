// The registration answer a node accepts: a hostile edge, or anyone on the
// path of a plain-http edge URL, must not steer the node's routing table.
#include "vorla/agent/registration_answer.hpp"

#include "fake_edge.hpp"
#include "node_user.hpp"

#include <vorla/agent/agent_state.hpp>
#include <vorla-wg/driver/device.hpp>

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

namespace vorla {
namespace {

using api::RegisterResp;
using api::ServerPeer;
using test::FakeEdge;
using test::NodeUser;

// Builds a register reply with a fixed node id "id-1" and node token "node-token". Only the
// overlay, the peer's allowed_ips, the prefix and the tunnel address vary, and these are the
// fields the refusals below name.
RegisterResp answer(std::string overlay, std::string allowed_ips, std::uint8_t prefix, std::string tunnel_ip)
{
    return RegisterResp { "id-1", std::move(tunnel_ip), prefix, "node-token",
        ServerPeer { "hubkey", "203.0.113.10:51820", std::move(allowed_ips), 25 }, std::move(overlay) };
}

TEST(RegistrationAnswer, AcceptsEveryPrivateOverlayAsTheEdgeSendsIt)
{
    RegisterResp const accepted[] = {
        answer("10.100.0.0/24", "10.100.0.0/24", 24, "10.100.0.2"),
        answer("10.0.0.0/8", "10.0.0.0/8", 8, "10.255.255.254"),
        answer("172.16.0.0/12", "172.16.0.0/12", 12, "172.31.0.9"),
        answer("192.168.7.0/30", "192.168.7.0/30", 30, "192.168.7.2"),
        answer("100.64.0.0/10", "100.64.0.0/10", 10, "100.127.0.1"),
        // Host bits in the configured range are the edge's spelling of it.
        answer("10.9.0.1/16", "10.9.0.1/16", 16, "10.9.3.4"),
    };
    for (auto const& reply : accepted)
        EXPECT_NO_THROW(node::check_registration_answer(reply)) << reply.overlay_cidr;
}

// Builds an address entry for a link: its network is the address with the host bits cleared, and
// the address as written is kept beside it.
wg::HostNetwork address_on(std::string link, std::string address)
{
    auto cidr = wg::parse_cidr(address);
    auto network = wg::parse_cidr(address.substr(0, address.find('/')) + "/32");
    network.prefix = cidr.prefix;
    for (unsigned bit = cidr.prefix; bit < 32; ++bit)
        network.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return wg::HostNetwork { std::move(link), network, cidr };
}

wg::HostNetwork route_through(std::string link, std::string network)
{
    // A route has a network but no address of the host's own.
    return wg::HostNetwork { std::move(link), wg::parse_cidr(network), std::nullopt };
}

// What the host holds, against the overlay an edge answers: the tunnel's own
// link does not count, and the shared range is named with the link.
TEST(RegistrationAnswer, AnOverlayOverANetworkOfAnotherLinkOfTheHostIsNamed)
{
    // The host has a loopback address, an address and route on eth0, a route on eth1, and the
    // tunnel link wgvorla with its own network.
    std::vector<wg::HostNetwork> const lan {
        address_on("lo", "127.0.0.1/8"),
        address_on("eth0", "10.55.0.7/24"),
        route_through("eth0", "10.55.0.0/24"),
        route_through("eth1", "172.20.4.0/22"),
        address_on("wgvorla", "10.100.0.2/24"),
        route_through("wgvorla", "10.100.0.0/24"),
    };
    struct Case {
        char const* overlay;
        char const* tunnel_ip;
        std::optional<std::string> over;
    };
    Case const cases[] = {
        { "10.55.0.0/25", "10.55.0.3",
            "10.55.0.0/24, the network of eth0's address 10.55.0.7/24 (they share 10.55.0.0/25, the tunnel address "
            "10.55.0.3 among them)" },
        { "10.55.0.128/25", "10.55.0.130",
            "10.55.0.0/24, the network of eth0's address 10.55.0.7/24 (they share 10.55.0.128/25, the tunnel address "
            "10.55.0.130 among them)" },
        // Wider than the LAN: what they share is the LAN, the tunnel outside it.
        { "10.0.0.0/8", "10.0.0.2",
            "10.55.0.0/24, the network of eth0's address 10.55.0.7/24 (they share 10.55.0.0/24)" },
        { "172.20.6.0/24", "172.20.6.1",
            "172.20.4.0/22, a route through eth1 (they share 172.20.6.0/24, the tunnel address 172.20.6.1 among them)" },
        { "172.16.0.0/12", "172.16.0.2", "172.20.4.0/22, a route through eth1 (they share 172.20.4.0/22)" },
        // Beside the host's networks, or only over the tunnel's own link.
        { "10.55.1.0/24", "10.55.1.2", std::nullopt },
        { "172.20.8.0/22", "172.20.8.2", std::nullopt },
        { "10.100.0.0/24", "10.100.0.2", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(node::overlay_over_host_network(c.overlay, c.tunnel_ip, "wgvorla", lan), c.over) << c.overlay;
    // When the tunnel link is named differently, wgvorla's address counts like any other link's
    // and its overlap is reported.
    EXPECT_EQ(node::overlay_over_host_network("10.100.0.0/24", "10.100.0.2", "wgother", lan),
        "10.100.0.0/24, the network of wgvorla's address 10.100.0.2/24 (they share 10.100.0.0/24, the tunnel address "
        "10.100.0.2 among them)");
}

// Each answer through `vorla up` against a fake edge: refused with the field
// named, nothing saved of it, and no interface made.
TEST(RegistrationAnswer, UpRefusesAHostileAnswerBeforeTouchingTheHost)
{
    // Each bad answer goes through the real `vorla up`: the run must fail, save nothing and create
    // no interface.
    struct Case {
        RegisterResp reply;
        std::string message;
    };
    std::string const not_private = "is not a private IPv4 network (10/8, 172.16/12, 192.168/16 or 100.64/10) of "
                                    "prefix 8 to 30";
    std::vector<Case> const cases {
        { answer("0.0.0.0/0", "0.0.0.0/0", 1, "10.100.0.2"), "overlay_cidr 0.0.0.0/0, which " + not_private },
        { answer("10.0.0.0/7", "10.0.0.0/7", 7, "10.100.0.2"), "overlay_cidr 10.0.0.0/7, which " + not_private },
        { answer("10.100.0.0/31", "10.100.0.0/31", 31, "10.100.0.1"), "overlay_cidr 10.100.0.0/31, which " + not_private },
        { answer("8.8.8.0/24", "8.8.8.0/24", 24, "8.8.8.2"), "overlay_cidr 8.8.8.0/24, which " + not_private },
        { answer("172.32.0.0/16", "172.32.0.0/16", 16, "172.32.0.2"), "overlay_cidr 172.32.0.0/16, which " + not_private },
        { answer("nonsense", "10.100.0.0/24", 24, "10.100.0.2"), "overlay_cidr nonsense, which " + not_private },
        { answer("10.100.0.0/24", "0.0.0.0/0", 24, "10.100.0.2"),
            "server.allowed_ips 0.0.0.0/0, which is not the overlay network 10.100.0.0/24" },
        { answer("10.100.0.0/24", "10.100.0.0/24, 0.0.0.0/1", 24, "10.100.0.2"),
            "server.allowed_ips 10.100.0.0/24, 0.0.0.0/1, which is not the overlay network 10.100.0.0/24" },
        { answer("10.100.0.0/24", "10.100.0.0/16", 24, "10.100.0.2"),
            "server.allowed_ips 10.100.0.0/16, which is not the overlay network 10.100.0.0/24" },
        { answer("10.100.0.0/24", "10.100.0.0/24", 1, "10.100.0.2"),
            "prefix 1, which is not the prefix of the overlay network 10.100.0.0/24" },
        { answer("10.100.0.0/24", "10.100.0.0/24", 24, "10.100.1.2"),
            "tunnel_ip 10.100.1.2, which is not inside the overlay network 10.100.0.0/24" },
        { answer("10.100.0.0/24", "10.100.0.0/24", 24, "10.100.0.2/1"),
            "tunnel_ip 10.100.0.2/1, which is not inside the overlay network 10.100.0.0/24" },
        // What the edge wrote is shown escaped, whatever it holds.
        { answer("10.100.0.0/24", "10.100.0.0/24", 24, "10.100.0.2\u2028"),
            "tunnel_ip 10.100.0.2\\u2028, which is not inside the overlay network 10.100.0.0/24" },
        { answer("nonsense\U000E0041\u200D", "10.100.0.0/24", 24, "10.100.0.2"),
            "overlay_cidr nonsense\\U000e0041\\u200d, which " + not_private },
    };
    // The name carries up to five digits of the pid, so concurrent test processes use different
    // interfaces while the name stays well under the kernel's 15-character limit.
    std::string const interface = fmt::format("wgans{}", ::getpid() % 100000);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        FakeEdge edge;
        edge.reply_check({ true, {} });
        // Register succeeds at the HTTP level, so the refusal comes only from checking what the
        // reply holds.
        edge.reply("POST /v1/register", { 200, api::to_json(c.reply) });
        NodeUser user;
        user.write_node_file("node: home\nservices:\n  web:\n    host: web.example.com\n    port: 8080\n");
        auto const result = user.run({ "--server", edge.url(), "--token", "t", "--interface", interface, "up" });
        EXPECT_EQ(result.status, 1) << result.out;
        // The refusal appears under the "register with vorlad" context, phrased as what the edge
        // answered.
        EXPECT_NE(result.err.find("Error: register with vorlad\n\nCaused by:\n    the edge answered " + c.message + "\n"),
            std::string::npos)
            << result.err;
        // `if_nametoindex` gives 0 when no interface has the name, so none was created.
        EXPECT_EQ(::if_nametoindex(interface.c_str()), 0u);
        auto const state = node::AgentState::load((user.home / ".vorla" / "agent.json").string());
        // The saved state holds neither the refused node id nor its server peer.
        EXPECT_FALSE(state.node_id);
        EXPECT_FALSE(state.server_peer);
        // The registration the edge answered goes again, with the token it gave.
        auto const requests = edge.requests();
        // Register is the second-to-last request. The last one deletes the node the refused answer
        // named, using that answer's own token as the bearer.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[requests.size() - 2].target, "/v1/register");
        EXPECT_EQ(requests.back().method, "DELETE");
        EXPECT_EQ(requests.back().target, "/v1/nodes/id-1");
        EXPECT_EQ(requests.back().headers.get("authorization"), "Bearer node-token");
    }
}

}
}
