/*
 * Tests for the sweep that marks silent nodes dead. Each test seeds rows through the ApiTest
 * fixture's store, calls sweep_timed_out_nodes with a chosen time and sometimes an
 * EdgeAvailability, then checks node status, the peer list and sync count, and the lines the sweep
 * logged. The Sweep fixture attaches a stream sink to the "vorlad::lifecycle" logger for the life
 * of each test, so log output can be read back as text. One test runs a real HTTP server, so
 * refusals reach the sweep the way they do in service.
 */
#include "vorlad/serve/lifecycle.hpp"

#include "api_fixture.hpp"

#include "test_loop.hpp"

#include <vorla-core/http/server.hpp>
#include <vorla-core/log.hpp>

#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include <sys/socket.h>

namespace vorla::edge::test_api {
namespace {

class Sweep : public ApiTest {
protected:
    Sweep()
    {
        // The sink holds a reference to m_events, so the destructor must take it off the shared
        // logger. Otherwise a later test would log into a destroyed stream.
        auto& log = core::logger("vorlad::lifecycle");
        m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_events);
        log.sinks().push_back(m_sink);
    }
    ~Sweep() override
    {
        auto& sinks = core::logger("vorlad::lifecycle").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }

    // Inserts an Active node whose id is name + "-id", with a fresh public key, created_at 1 and
    // token hash "hash". status() relies on the same id scheme.
    void add_node(std::string const& name, std::string const& ip, std::int64_t last_seen)
    {
        store->insert_node(NodeRow { name + "-id", name, wg::generate_keypair().public_key, ip, NodeStatus::Active,
                               last_seen, 1 },
            "hash");
    }
    // Dereferences the lookup, so the node must have been added first.
    NodeStatus status(std::string const& name) { return store->node_by_id(name + "-id")->status; }
    std::string events() const { return m_events.str(); }

private:
    std::ostringstream m_events;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

TEST_F(Sweep, MarksOnlyNodesSilentForLongerThanTheTimeout)
{
    // The timeout shows up in the numbers: "exact", silent for 60 seconds, stays Active and
    // "late", silent for 61, goes Dead. "ahead" was seen in the future and counts no silence.
    // "ancient" at 0 is long overdue. The call returns true because at least one node died.
    constexpr std::int64_t now = 10'000;
    add_node("exact", "10.100.0.2", now - 60);
    add_node("late", "10.100.0.3", now - 61);
    add_node("ahead", "10.100.0.4", now + 500);
    add_node("ancient", "10.100.0.5", 0);
    EXPECT_TRUE(sweep_timed_out_nodes(state(), now));
    EXPECT_EQ(status("exact"), NodeStatus::Active);
    EXPECT_EQ(status("late"), NodeStatus::Dead);
    EXPECT_EQ(status("ahead"), NodeStatus::Active);
    EXPECT_EQ(status("ancient"), NodeStatus::Dead);
    // Two nodes, one reconciliation; the log lines in the order of the active nodes.
    EXPECT_EQ(wg->sync_count(), 1u);
    // Only the nodes still active stay peers, each as its tunnel address with /32.
    EXPECT_EQ(wg->last_peers(), (std::vector<std::string> { "10.100.0.2/32", "10.100.0.4/32" }));
    auto lines = events();
    auto late = lines.find("node late (late-id) timed out -> dead; withdrawing routes");
    auto ancient = lines.find("node ancient (ancient-id) timed out -> dead; withdrawing routes");
    ASSERT_NE(late, std::string::npos);
    ASSERT_NE(ancient, std::string::npos);
    EXPECT_LT(late, ancient);
}

// While the edge was not listening yet, or refused connections, a node's
// heartbeat may have found no way in: its silence counts only from then on,
// but a refusal excuses no silence longer than three timeouts.
TEST_F(Sweep, CountsSilenceOnlySinceTheEdgeLastTookEveryConnection)
{
    // With a timeout of 60, silence counts from the latest of last_seen, listening_since and the
    // newest refusal. In "listening just now", 500 seconds of silence shrink to 10, so the node
    // stays Active. With a refusal, 180 seconds of silence is still excused but 181 is not.
    constexpr std::int64_t now = 10'000;
    add_node("quiet", "10.100.0.2", 0);
    struct Case {
        std::string name;
        std::int64_t silent;
        std::int64_t listening_since;
        std::vector<std::int64_t> refused_at;
        NodeStatus expected;
    };
    std::vector<Case> const cases {
        { "listening long ago", 100, now - 1000, {}, NodeStatus::Dead },
        { "listening just now", 500, now - 10, {}, NodeStatus::Active },
        { "listening a timeout ago", 500, now - 60, {}, NodeStatus::Active },
        { "listening longer ago", 500, now - 61, {}, NodeStatus::Dead },
        { "refused a connection a timeout ago", 100, now - 1000, { now - 60 }, NodeStatus::Active },
        { "refused a connection longer ago", 100, now - 1000, { now - 61 }, NodeStatus::Dead },
        { "refusals noted out of order", 100, now - 1000, { now - 10, now - 400 }, NodeStatus::Active },
        { "a refusal in the future (the clock went back)", 100, now - 1000, { now + 50 }, NodeStatus::Active },
        { "refusing, silent for three timeouts", 180, now - 1000, { now - 10 }, NodeStatus::Active },
        { "refusing, silent for longer than three timeouts", 181, now - 1000, { now - 10 }, NodeStatus::Dead },
        { "refusing, silent since long before", 500, now - 1000, { now - 1 }, NodeStatus::Dead },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        // The one node is reused by every case, and an earlier case may have killed it, so status
        // and last_seen are reset each time.
        store->set_status("quiet-id", NodeStatus::Active);
        store->set_last_seen("quiet-id", now - item.silent);
        // A fresh availability per case keeps one case's refusals from excusing the next.
        EdgeAvailability availability(item.listening_since);
        for (auto at : item.refused_at)
            availability.refused_at(at);
        // True only when this case's sweep marked the node Dead.
        EXPECT_EQ(sweep_timed_out_nodes(state(), now, availability), item.expected == NodeStatus::Dead);
        EXPECT_EQ(status("quiet"), item.expected);
    }
}

// The edge's API server tells the sweep what it refused. One address's
// crowd of half-sent requests, shed to make room, is not a refusal of
// anyone's heartbeat; connections of an address each might be.
TEST_F(Sweep, HalfSentRequestsOfOneAddressDoNotHoldTheSweepBack)
{
    namespace asio = boost::asio;
    using asio::ip::tcp;
    struct Case {
        std::string name;
        std::vector<std::string> sources;
        NodeStatus expected;
    };
    std::vector<Case> const cases {
        { "one address", { "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2" }, NodeStatus::Dead },
        { "an address each", { "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5" }, NodeStatus::Active },
    };
    add_node("quiet", "10.100.0.2", 0);
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        // Refusals are noted on the real clock here, so the times around them come from unix_now
        // too.
        auto const now = unix_now();
        store->set_status("quiet-id", NodeStatus::Active);
        store->set_last_seen("quiet-id", now - 100);
        auto availability = std::make_shared<EdgeAvailability>(now - 1000);
        vorla::test::Loop loop { 2 };
        // The server's limits come from availability_limits, so connections it sheds are reported
        // into availability. A cap of 3 forces the fourth connection to push out the oldest.
        auto limits = availability_limits(availability);
        limits.max_connections = 3;
        auto server = core::HttpServer::bind(loop.context().get_executor(),
            { tcp::endpoint(asio::ip::address_v4::loopback(), 0) }, core::Router(), std::nullopt, limits);
        server.start();

        asio::io_context client;
        std::vector<tcp::socket> sockets;
        for (auto const& source : item.sources) {
            auto& socket = sockets.emplace_back(client);
            socket.open(tcp::v4());
            // Each socket binds its own loopback source address before connecting, so the server
            // sees the sources named in the case.
            socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
            socket.connect(server.local_endpoint());
            // The request stops mid-header, so the connection stays half-sent. The pause keeps
            // arrivals in order, which makes the first socket the oldest.
            asio::write(socket, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\nHo")));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The oldest makes room for the last; read it to its end to know it went.
        timeval limit { 20, 0 };
        ::setsockopt(sockets.front().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        // A receive of 0 bytes means the server closed the oldest connection. The 20-second
        // receive timeout turns a missing close into a failure rather than a hang.
        EXPECT_EQ(::recv(sockets.front().native_handle(), &byte, 1, 0), 0);

        EXPECT_EQ(sweep_timed_out_nodes(state(), unix_now(), *availability), item.expected == NodeStatus::Dead);
        EXPECT_EQ(status("quiet"), item.expected);
        // Stopped at the end of each case, so the next case binds its own server.
        server.stop();
    }
}

TEST_F(Sweep, ReconcilesNothingWhenNoNodeTimedOut)
{
    EXPECT_FALSE(sweep_timed_out_nodes(state(), 100));
    add_node("fresh", "10.100.0.2", 100);
    add_node("gone", "10.100.0.3", 0);
    // A node already Dead is not swept again, even though it was last seen at 0.
    store->set_status("gone-id", NodeStatus::Dead);
    EXPECT_FALSE(sweep_timed_out_nodes(state(), 150));
    EXPECT_EQ(wg->sync_count(), 0u);
    // No death means no log line at all.
    EXPECT_EQ(events(), "");
}

TEST_F(Sweep, ADeadNodeKeepsItsRowsAddressAndServicesButLosesItsRoutes)
{
    auto home = register_node("home");
    ASSERT_EQ(expose(home, { { "name", "web" }, { "host", "web.example.com" }, { "port", 80 } }).status, 200u);
    // Last seen at 0 puts the node far past any timeout at the sweep's time.
    store->set_last_seen(home.id, 0);
    EXPECT_TRUE(sweep_timed_out_nodes(state()));
    auto row = store->node_by_id(home.id);
    EXPECT_EQ(row->status, NodeStatus::Dead);
    EXPECT_EQ(row->tunnel_ip, "10.100.0.2");
    EXPECT_TRUE(store->service_by_name(home.id, "web"));
    EXPECT_EQ(wg->last_peers(), std::vector<std::string> {});
    EXPECT_THAT(traefik_file(), ::testing::Not(::testing::HasSubstr("web.example.com")));
}

}
}
