// `vorla serve` against peers that never authenticate: crowds of idle
// connections under low file limits, crowds of large pending bodies, and
// request heads sent a byte a second. The edge runs in its own namespace;
// the crowd comes from the node's, or from an address of its own.
#include <e2e_road.hpp>
#include <netns.hpp>
#include <matchers.hpp>
#include <test_support.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorla::test {
namespace {

// Reads a socket's reply until the edge closes it or its receive time-out
// passes, closes it, and gives the status line and body, or what came.
std::string status_and_body(int socket)
{
    std::string reply;
    char chunk[4096];
    for (ssize_t got; (got = ::recv(socket, chunk, sizeof chunk, 0)) > 0;)
        reply.append(chunk, static_cast<std::size_t>(got));
    ::close(socket);
    auto line_end = reply.find("\r\n");
    auto body = reply.find("\r\n\r\n");
    if (line_end == std::string::npos || body == std::string::npos)
        return reply;
    return reply.substr(0, line_end) + " " + reply.substr(body + 4);
}

// The client side, run inside the node's namespace.
class Crowd {
public:
    explicit Crowd(std::uint16_t port)
        : m_port(port)
    {
        // The crowd itself needs more descriptors than a default shell gives.
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            throw std::runtime_error("raise the test's own file limit");
    }
    ~Crowd()
    {
        for (int socket : m_sockets)
            ::close(socket);
    }
    Crowd(Crowd const&) = delete;
    Crowd& operator=(Crowd const&) = delete;

    // A new connection that has sent nothing yet.
    int connect()
    {
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        ::inet_pton(AF_INET, Road::EDGE_ADDRESS, &address.sin_addr);
        if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(fmt::format("connect {} failed after {} connections", Road::EDGE_ADDRESS,
                m_sockets.size()));
        m_sockets.push_back(socket);
        return socket;
    }

    std::vector<int> const& sockets() const { return m_sockets; }

    // GET /healthz on a fresh connection, closed afterwards: the status line
    // and body, or what came before the edge closed.
    std::string healthz()
    {
        int socket = connect();
        timeval limit { 30, 0 };
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request = "GET /healthz HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n\r\n";
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        m_sockets.pop_back();
        return status_and_body(socket);
    }

    // How many of the crowd's idle connections the edge has closed.
    std::size_t closed_by_edge() const
    {
        std::size_t closed = 0;
        for (int socket : m_sockets) {
            pollfd ready { socket, POLLIN | POLLRDHUP, 0 };
            char byte;
            if (::poll(&ready, 1, 0) == 1 && ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                ++closed;
        }
        return closed;
    }

private:
    std::uint16_t m_port;
    std::vector<int> m_sockets;
};

std::uint16_t edge_port(Road const& road)
{
    auto url = road.edge_url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::size_t resident_kib(pid_t pid)
{
    auto status = read_file(fmt::format("/proc/{}/status", pid));
    auto at = status.find("VmRSS:");
    if (at == std::string::npos)
        throw std::runtime_error("no VmRSS for " + std::to_string(pid));
    return std::stoul(status.substr(at + 6));
}

struct IdleCase {
    std::string name;
    std::string file_limit; // prlimit's soft:hard
    std::size_t connections;
    // Whether the edge may hold them all: only when it raised its soft limit.
    bool all_held;
};

TEST(EdgeLimits, IdleConnectionsBeyondTheFileLimitLeaveHealthzAnswered)
{
    REQUIRE_TUNNELS();
    std::vector<IdleCase> const cases {
        { "1024 soft, raised to the hard limit", "1024:4096", 1100, true },
        { "512 hard", "512:512", 700, false },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        Road road(VORLA_EXECUTABLE);
        road.write_edge_config();
        road.start_edge({ "prlimit", "--nofile=" + item.file_limit, "--" });
        auto port = edge_port(road);

        auto result = road.node_ns().call([&] {
            Crowd crowd(port);
            for (std::size_t i = 0; i < item.connections; ++i)
                crowd.connect();
            auto answer = crowd.healthz();
            // The edge closes the idle ones it cannot keep on its own time.
            std::size_t closed = 0;
            for (int i = 0; i < 50; ++i) {
                closed = crowd.closed_by_edge();
                if (item.all_held || crowd.sockets().size() - closed <= 512)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return fmt::format("{}|{}", answer, closed);
        });
        auto bar = result.rfind('|');
        EXPECT_EQ(result.substr(0, bar), "HTTP/1.1 200 OK ok") << road.edge().output();
        auto closed = std::stoul(result.substr(bar + 1));
        if (item.all_held)
            EXPECT_EQ(closed, 0u);
        else
            EXPECT_GE(closed, item.connections + 1 - 512);
        EXPECT_TRUE(road.edge().running()) << road.edge().output();
        // One line for an episode of failed accepts, never one per attempt.
        EXPECT_LE(count_of(road.edge().output(), "accept failed"), 1u) << road.edge().output();
    }
}

TEST(EdgeLimits, PendingLargeBodiesTakeBoundedMemoryAndLeaveHealthzAnswered)
{
    REQUIRE_TUNNELS();
    constexpr std::size_t bodies = 300;
    constexpr std::size_t declared = 2'000'000;
    Road road(VORLA_EXECUTABLE);
    road.write_edge_config();
    road.start_edge();
    auto port = edge_port(road);
    auto pid = road.edge().pid();
    auto before = resident_kib(pid);

    auto result = road.node_ns().call([&] {
        Crowd crowd(port);
        std::string const head = fmt::format("POST /v1/register HTTP/1.1\r\nHost: edge\r\n"
                                             "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
            declared);
        // Every body but its last byte, sent as far as the edge takes it.
        std::string const body(declared - 1, ' ');
        std::vector<std::size_t> sent(bodies, 0);
        for (std::size_t i = 0; i < bodies; ++i) {
            int socket = crowd.connect();
            ::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
            ::fcntl(socket, F_SETFL, O_NONBLOCK);
        }
        std::size_t peak = 0;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            for (std::size_t i = 0; i < bodies; ++i) {
                auto got = ::send(crowd.sockets()[i], body.data() + sent[i], body.size() - sent[i], MSG_NOSIGNAL);
                if (got > 0)
                    sent[i] += static_cast<std::size_t>(got);
            }
            peak = std::max(peak, resident_kib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fmt::format("{}|{}", crowd.healthz(), peak);
    });
    auto bar = result.rfind('|');
    EXPECT_EQ(result.substr(0, bar), "HTTP/1.1 200 OK ok") << road.edge().output();
    // Read at once, the bodies would take 600 MB.
    auto grown_mib = (std::stoul(result.substr(bar + 1)) - before) / 1024;
    EXPECT_LT(grown_mib, 160u);
    EXPECT_TRUE(road.edge().running()) << road.edge().output();
}

enum class Attack {
    // Each connection sends "G" and then one byte of a head that never ends every second.
    SlowHeads,
    // Each connection sends a whole request that asks the edge to close, takes
    // the answer and then never closes its end.
    HeldAnswers,
};

// An attack from the calling process's namespace: `sockets` connections to
// the edge, each connected again as soon as the edge closes it. Returns
// "<most open at once>|<closed by the edge within 20 s of their connect, long
// before any deadline of the edge>".
std::string attack_edge(std::uint16_t port, std::size_t sockets, std::chrono::seconds length, Attack kind)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    struct Slow {
        int socket = -1;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point connected;
    };
    bool const slow_heads = kind == Attack::SlowHeads;
    std::string const head = slow_heads ? "GET /healthz HTTP/1.1\r\nHost: edge\r\nX-Slow: "
                                        : "GET /healthz HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n\r\n";
    auto open_one = [port, slow_heads, &head] {
        // A whole request goes with the connect, so that it never waits at the edge.
        Slow slow { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (slow_heads ? SOCK_NONBLOCK : 0), 0), 0,
            std::chrono::steady_clock::now() };
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, Road::EDGE_ADDRESS, &address.sin_addr);
        ::connect(slow.socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (!slow_heads) {
            auto sent = ::send(slow.socket, head.data(), head.size(), MSG_NOSIGNAL);
            slow.sent = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            ::fcntl(slow.socket, F_SETFL, O_NONBLOCK);
        }
        return slow;
    };
    std::vector<Slow> crowd;
    for (std::size_t i = 0; i < sockets; ++i)
        crowd.push_back(open_one());
    std::size_t most_open = 0;
    std::size_t evicted = 0;
    auto const until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
        std::size_t open = 0;
        for (auto& slow : crowd) {
            ssize_t sent = 0;
            if (slow_heads) {
                char byte = slow.sent < head.size() ? head[slow.sent] : 'a';
                sent = ::send(slow.socket, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            } else if (slow.sent == 0) {
                sent = ::send(slow.socket, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (sent > 0)
                slow.sent += static_cast<std::size_t>(sent);
            bool const refused = sent < 0 && errno != EAGAIN && errno != ENOTCONN;
            // The answers are read, so that the edge's close shows.
            char chunk[4096];
            auto got = ::recv(slow.socket, chunk, slow_heads ? 1 : sizeof chunk, (slow_heads ? MSG_PEEK : 0) | MSG_DONTWAIT);
            // One the edge closed since the last pass was open until then: counting it
            // keeps the edge's churn at its cap (more of it on a slow machine) from
            // hiding how many the crowd held.
            if (slow.sent > 0)
                ++open;
            if (refused || got == 0 || (got < 0 && errno != EAGAIN && errno != ENOTCONN)) {
                if (std::chrono::steady_clock::now() - slow.connected < std::chrono::seconds(20))
                    ++evicted;
                ::close(slow.socket);
                slow = open_one();
            }
        }
        most_open = std::max(most_open, open);
        std::this_thread::sleep_for(slow_heads ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(50));
    }
    for (auto& slow : crowd)
        ::close(slow.socket);
    return fmt::format("{}|{}", most_open, evicted);
}

// An edge held to 300 descriptors, a node's heartbeats timing out after 5 s,
// and an attacker at an address of its own (198.51.100.2) that reaches it.
struct AttackedRoad {
    AttackedRoad()
    {
        run_checked({ "ip", "-n", attacker_ns.name(), "route", "add", "192.0.2.0/24", "via", "198.51.100.1" });
        write_file(road.edge_config(), "heartbeat_timeout_secs = 5\n" + read_file(road.edge_config()));
        road.start_edge({ "prlimit", "--nofile=300:300", "--" });
        port = edge_port(road);
    }

    Road road { VORLA_EXECUTABLE };
    NetNs attacker_ns { "va" };
    VethPair attacker_link { road.edge_ns(), "198.51.100.1/24", attacker_ns, "198.51.100.2/24" };
    std::uint16_t port = 0;
};

// The attacker's address and three more beside it in its namespace.
std::vector<std::string> four_sources(AttackedRoad& attacked)
{
    std::vector<std::string> const sources { "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5" };
    for (std::size_t i = 1; i < sources.size(); ++i) {
        run_checked({ "ip", "-n", attacked.attacker_ns.name(), "addr", "add", sources[i] + "/24", "dev",
            attacked.attacker_link.right_name() });
    }
    return sources;
}

// The attack of slow heads from one address must not keep a node with its
// token out: with serve held to 300 descriptors (a cap of 236 connections),
// 300 such sockets from an address of their own, reconnecting whenever they
// are closed, for longer than the edge's 30 s deadline for a request. A node
// from another address registers, exposes and heartbeats all along, and is
// never marked dead. The connections the edge sheds are the crowd's own: a
// node that stays silent is marked dead while the attack goes on.
TEST(EdgeLimits, SlowHeadsFromOneAddressKeepNoNodeOut)
{
    REQUIRE_TUNNELS();
    constexpr auto attack = std::chrono::seconds(45);
    AttackedRoad attacked;
    auto& road = attacked.road;
    auto& attacker_ns = attacked.attacker_ns;
    auto const port = attacked.port;
    SampleService service(road.node_ns(), random_port(), "home");
    road.write_node_file("services:\n" + service_yaml("web", "web.example.com", service.port()));

    auto attack_result = std::async(std::launch::async,
        [&] { return attacker_ns.call([&] { return attack_edge(port, 300, attack, Attack::SlowHeads); }); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto const attack_ends = std::chrono::steady_clock::now() + attack - std::chrono::seconds(3);

    // A node that registers and then says nothing more.
    auto quiet = road.node_ns().run({ "curl", "-sS", "--fail", "--max-time", "20", "-H",
        std::string("Authorization: Bearer ") + Road::ENROLLMENT_TOKEN, "-H", "Content-Type: application/json", "-d",
        fmt::format(R"({{"name":"quiet","public_key":"{}"}})", "q2v9Q7N0wWfSbJg8x0N6m4s0nF8wq3l9rVYk2ZlT1Ck="),
        road.edge_url() + "/v1/register" });
    EXPECT_EQ(quiet.status, 0) << quiet.err << road.edge().output();

    auto& up = road.start_up(1);
    EXPECT_TRUE(eventually([&] { return up.output().find("heartbeating every") != std::string::npos || !up.running(); }))
        << up.output();
    EXPECT_THAT(up.output(), HasSubstr("exposed web.example.com"));
    std::this_thread::sleep_until(attack_ends);
    auto const stats = attack_result.get();
    auto const bar = stats.find('|');
    auto const nodes_during = road.edge_command({ "nodes" }).out;

    // The attack was real: the edge was at its cap and closed slow heads to make room.
    EXPECT_GE(std::stoul(stats.substr(0, bar)), 236u) << stats;
    EXPECT_GE(std::stoul(stats.substr(bar + 1)), 1u) << stats;
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_EQ(count_of(up.output(), "heartbeat failed"), 0u) << up.output();
    EXPECT_EQ(count_of(nodes_during, " dead "), 1u) << nodes_during;
    EXPECT_THAT(road.edge().output(), HasSubstr("node quiet ("));
    EXPECT_EQ(count_of(road.edge().output(), "timed out -> dead"), 1u) << road.edge().output();
}

// Connections whose requests are answered, held open by their client as
// long as the edge lets them, from one address: the edge closes them at the
// cap, and healthz from another address and a node's heartbeats get in.
TEST(EdgeLimits, AnsweredConnectionsHeldOpenFromOneAddressKeepNoNodeOut)
{
    REQUIRE_TUNNELS();
    constexpr auto attack = std::chrono::seconds(25);
    AttackedRoad attacked;
    auto& road = attacked.road;
    auto& attacker_ns = attacked.attacker_ns;
    auto const port = attacked.port;
    road.write_node_file("services: {}\n");

    auto attack_result = std::async(std::launch::async,
        [&] { return attacker_ns.call([&] { return attack_edge(port, 300, attack, Attack::HeldAnswers); }); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto const attack_ends = std::chrono::steady_clock::now() + attack - std::chrono::seconds(3);
    auto& up = road.start_up(1);
    EXPECT_TRUE(eventually([&] { return up.output().find("heartbeating every") != std::string::npos || !up.running(); }))
        << up.output();
    std::vector<std::string> failed;
    while (std::chrono::steady_clock::now() < attack_ends - std::chrono::seconds(2)) {
        auto healthz = road.node_ns().run({ "curl", "-sS", "--fail", "--max-time", "2", road.edge_url() + "/healthz" });
        if (healthz.status != 0)
            failed.push_back(healthz.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto const stats = attack_result.get();

    EXPECT_GE(std::stoul(stats.substr(0, stats.find('|'))), 236u) << stats;
    EXPECT_THAT(failed, ::testing::IsEmpty());
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_EQ(count_of(up.output(), "heartbeat failed"), 0u) << up.output();
    EXPECT_EQ(count_of(road.edge().output(), "timed out -> dead"), 0u) << road.edge().output();
}

// How a held body sends what it declares, never all of it.
enum class Pace {
    // Nothing.
    None,
    // Evenly, so as to end 29 s after its head, before the edge's deadline.
    Evenly,
    // Nine tenths a second after its head, then nothing.
    MostThenStall,
};

// Requests whose heads declare a body and which send it at a pace that
// never finishes it, from one address, run in the calling process's namespace.
struct HeldBodies {
    std::string method;
    std::string path;
    std::string authorization; // a whole header line, or ""
    std::size_t declared;
    std::size_t count;
    std::string status;      // the status code each is answered with
    std::string source = ""; // the local address to send from, the system's choice when empty
    Pace pace = Pace::None;
};

// How much of a held body is sent `since` its head.
std::size_t paced(HeldBodies const& held, std::chrono::steady_clock::duration since)
{
    switch (held.pace) {
    case Pace::None:
        return 0;
    case Pace::Evenly:
        return std::min(held.declared - 1,
            static_cast<std::size_t>(static_cast<double>(held.declared) * std::chrono::duration<double>(since).count() / 29));
    case Pace::MostThenStall:
        return since >= std::chrono::seconds(1) ? held.declared * 9 / 10 : 0;
    }
    return 0;
}

// Opens the crowd, kind by kind, and holds it for `hold` from its start;
// then gives the status code each connection had been answered with by
// then, "" for none, in order; "503t" for one refused for its token's share.
std::string hold_bodies(std::uint16_t port, std::vector<HeldBodies> const& crowd, std::chrono::seconds hold)
{
    auto const until = std::chrono::steady_clock::now() + hold;
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Each socket, its kind, when its head went, what it sent and its answer.
    struct Held {
        int socket;
        HeldBodies const* kind;
        std::chrono::steady_clock::time_point headed;
        std::size_t sent = 0;
        std::string status = "";
        bool over = false;
    };
    std::vector<Held> sockets;
    // Sends each body's part that is due; an answered one is read and left.
    auto const pace_all = [&] {
        auto const now = std::chrono::steady_clock::now();
        for (auto& held : sockets) {
            if (held.over)
                continue;
            pollfd ready { held.socket, POLLIN, 0 };
            if (::poll(&ready, 1, 0) == 1) {
                char reply[4096] = {};
                auto got = ::recv(held.socket, reply, sizeof reply - 1, MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                std::string text = got > 0 ? std::string(reply, static_cast<std::size_t>(got)) : "";
                // Closed by the edge with no answer is neither held nor told.
                held.status = text.starts_with("HTTP/1.1 ") ? text.substr(9, 3)
                    : got == 0                              ? "closed"
                    : got < 0                               ? std::string("reset: ") + std::strerror(errno)
                                                            : "";
                // Told that its node holds its share, from whichever address.
                if (text.find("under way with this token") != std::string::npos)
                    held.status += "t";
                held.over = true;
                continue;
            }
            auto const due = paced(*held.kind, now - held.headed);
            if (due <= held.sent)
                continue;
            // One buffer for every send: a new one of megabytes for each socket
            // at each step kept the crowd from opening in time under load.
            static std::string const spaces(2097152, ' ');
            auto const put = ::send(
                held.socket, spaces.data(), std::min(due - held.sent, spaces.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put > 0)
                held.sent += static_cast<std::size_t>(put);
        }
    };
    for (auto const& held : crowd) {
        auto const head = fmt::format("{} {} HTTP/1.1\r\nHost: edge\r\n{}Content-Type: application/json\r\n"
                                      "Content-Length: {}\r\n\r\n",
            held.method, held.path, held.authorization, held.declared);
        for (std::size_t i = 0; i < held.count; ++i) {
            int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (!held.source.empty()) {
                sockaddr_in local {};
                local.sin_family = AF_INET;
                ::inet_pton(AF_INET, held.source.c_str(), &local.sin_addr);
                if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                    throw std::runtime_error("bind to " + held.source + " failed");
            }
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, Road::EDGE_ADDRESS, &address.sin_addr);
            ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
            sockets.push_back({ socket, &held, std::chrono::steady_clock::now() });
        }
        // Each kind has been read before the next comes, so that the large
        // bodies take the budget's share for large ones before the small ones
        // take the rest.
        for (int step = 0; step < 5; ++step) {
            pace_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    while (std::chrono::steady_clock::now() < until) {
        pace_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pace_all();
    std::string statuses;
    for (auto& held : sockets) {
        statuses += held.status + ",";
        ::close(held.socket);
    }
    return statuses;
}

// Heads that declare large bodies and send nothing of them, from one
// address, without a token for their route (the issue's attack, beside the
// routes without a body and paths that do not exist): none of them holds any
// of the edge's body budget. Each is answered from its head alone, and a
// registration and a check from the node's address pass within a client
// time-out far under the edge's 30 s deadline for a request.
TEST(EdgeLimits, DeclaredBodiesWithoutATokenHoldBackNoRegistration)
{
    REQUIRE_TUNNELS();
    AttackedRoad attacked;
    auto& road = attacked.road;
    auto const port = attacked.port;
    std::string const unknown_node = "/v1/nodes/00000000000000000000000000000000/services";
    // Before the token came first, the large bodies held the budget's share
    // for large ones and the small ones the rest, and a registration's small
    // body waited for 30 s.
    std::vector<HeldBodies> const crowd {
        { "POST", "/v1/register", "", 2097152, 30, "401" },
        { "POST", "/v1/check", "", 65536, 70, "401" },
        { "POST", "/v1/register", "Authorization: Bearer not-the-token\r\n", 65536, 70, "401" },
        { "POST", unknown_node, "", 65536, 10, "401" },
        { "POST", unknown_node, "Authorization: Bearer 00\r\n", 65536, 10, "404" },
        { "GET", "/healthz", "", 65536, 5, "200" },
        { "POST", "/nowhere", "", 65536, 5, "404" },
    };
    // The crowd is in place after 4 s; the registration and the check, each
    // given 5 s, are done long before it lets go after 20 s.
    auto statuses = std::async(std::launch::async,
        [&] { return attacked.attacker_ns.call([&] { return hold_bodies(port, crowd, std::chrono::seconds(20)); }); });
    std::this_thread::sleep_for(std::chrono::seconds(5));

    auto const bearer = std::string("Authorization: Bearer ") + Road::ENROLLMENT_TOKEN;
    auto registration = road.node_ns().run({ "curl", "-sS", "--fail", "--max-time", "5", "-H", bearer, "-H",
        "Content-Type: application/json", "-d",
        R"({"name":"beside","public_key":"q2v9Q7N0wWfSbJg8x0N6m4s0nF8wq3l9rVYk2ZlT1Ck="})",
        road.edge_url() + "/v1/register" });
    auto check = road.node_ns().run({ "curl", "-sS", "--fail", "--max-time", "5", "-H", bearer, "-H",
        "Content-Type: application/json", "-d", R"({"node":"beside","services":[]})", road.edge_url() + "/v1/check" });
    auto const answered = statuses.get();

    EXPECT_EQ(registration.status, 0) << registration.err << road.edge().output();
    EXPECT_THAT(registration.out, HasSubstr(R"("tunnel_ip":)"));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_THAT(check.out, HasSubstr(R"("ok":true)"));
    std::string expected;
    for (auto const& held : crowd) {
        for (std::size_t i = 0; i < held.count; ++i)
            expected += held.status + ",";
    }
    EXPECT_EQ(answered, expected);
    EXPECT_TRUE(road.edge().running()) << road.edge().output();
}

// A request whose body follows its head after a pause, as a client's does
// that writes them apart, from the calling process's namespace: its status
// line and body, or what came before the edge closed or 10 s passed.
std::string post_body_after_head(std::uint16_t port, std::string const& path, std::string const& authorization,
    std::string const& body)
{
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, Road::EDGE_ADDRESS, &address.sin_addr);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to the edge failed");
    timeval limit { 10, 0 };
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto const head = fmt::format("POST {} HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n{}\r\n"
                                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        path, authorization, body.size());
    ::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(socket, body.data(), body.size(), MSG_NOSIGNAL);
    return status_and_body(socket);
}

// The holder, a node enrolled from the attacker's namespace that never
// heartbeats: the path of its exposures and its bearer header line.
struct EnrolledHolder {
    std::string exposures;
    std::string bearer;
};

// index: which of several holders, each with a name and key of its own.
EnrolledHolder enrol_holder(AttackedRoad& attacked, std::size_t index = 0)
{
    auto const bearer = std::string("Authorization: Bearer ") + Road::ENROLLMENT_TOKEN;
    auto const name = index == 0 ? std::string("holder") : "holder" + std::to_string(index);
    std::string key = "q2v9Q7N0wWfSbJg8x0N6m4s0nF8wq3l9rVYk2ZlT1Ck";
    key[0] = static_cast<char>(key[0] + index);
    auto enrolled = attacked.attacker_ns.run({ "curl", "-sS", "--fail", "--max-time", "20", "-H", bearer, "-H",
        "Content-Type: application/json", "-d",
        fmt::format(R"({{"name":"{}","public_key":"{}="}})", name, key), attacked.road.edge_url() + "/v1/register" });
    if (enrolled.status != 0)
        throw std::runtime_error("enrol the holder: " + enrolled.err + attacked.road.edge().output());
    auto const field = [&](std::string const& name) {
        auto at = enrolled.out.find("\"" + name + "\":\"") + name.size() + 4;
        return enrolled.out.substr(at, enrolled.out.find('"', at) - at);
    };
    return { "/v1/nodes/" + field("node_id") + "/services", "Authorization: Bearer " + field("token") + "\r\n" };
}

// While the crowd holds its bodies (in place after `settle`, let go after
// 25 s, before the edge's 30 s deadline for a request), a check whose body
// follows its head and a real `vorla up` that registers and exposes, both
// from the other node's address, pass. Gives each held body's status,
// comma-ended: empty while still held, or what the edge answered.
std::string check_and_up_pass_while_held(
    AttackedRoad& attacked, std::vector<HeldBodies> const& crowd, std::chrono::seconds settle)
{
    auto& road = attacked.road;
    auto const lets_go = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    auto statuses = std::async(std::launch::async, [&] {
        return attacked.attacker_ns.call([&] { return hold_bodies(attacked.port, crowd, std::chrono::seconds(25)); });
    });
    std::this_thread::sleep_for(settle);

    auto const bearer = std::string("Authorization: Bearer ") + Road::ENROLLMENT_TOKEN;
    auto check = road.node_ns().call([&] {
        return post_body_after_head(attacked.port, "/v1/check", bearer, R"({"node":"home","services":[]})");
    });
    // Online while the crowd is still held.
    auto& up = road.start_up(1);
    auto const held_for = std::chrono::duration_cast<std::chrono::seconds>(lets_go - std::chrono::steady_clock::now());
    EXPECT_TRUE(eventually([&] { return up.output().find("heartbeating every") != std::string::npos || !up.running(); },
        held_for - std::chrono::seconds(1)))
        << up.output();
    auto const answered = statuses.get();

    EXPECT_THAT(check, ::testing::StartsWith("HTTP/1.1 200 OK ")) << check << road.edge().output();
    EXPECT_THAT(check, HasSubstr(R"("ok":true)"));
    EXPECT_THAT(up.output(), HasSubstr("exposed web.example.com"));
    EXPECT_TRUE(up.running()) << up.output();
    EXPECT_TRUE(road.edge().running()) << road.edge().output();
    return answered;
}

// How many of the crowd's statuses are still held and how many were told to
// come back; any other answer fails.
std::pair<std::size_t, std::size_t> held_and_busy(std::string const& answered)
{
    std::size_t held = 0;
    std::size_t busy = 0;
    for (std::size_t at = 0, comma; (comma = answered.find(',', at)) != std::string::npos; at = comma + 1) {
        auto const status = answered.substr(at, comma - at);
        EXPECT_THAT(status, ::testing::AnyOf("", "503", "503t")) << answered;
        ++(status.empty() ? held : busy);
    }
    return { held, busy };
}

// An enrolled node that never heartbeats holds with its own node token heads
// that declare exposures of 2 MiB and of 64 KiB and send nothing of them,
// from its one address: it is answered 503 past its share of the edge's body
// budget, and the rest is left for everyone else. From the other node's
// address a check whose body follows its head, and a real `vorla up` that
// registers and exposes, pass while the crowd is held.
TEST(EdgeLimits, NodeTokenBodiesFromOneAddressHoldBackNoCheckNorUp)
{
    REQUIRE_TUNNELS();
    AttackedRoad attacked;
    SampleService service(attacked.road.node_ns(), random_port(), "home");
    attacked.road.write_node_file("services:\n" + service_yaml("web", "web.example.com", service.port()));
    auto const holder = enrol_holder(attacked);
    std::vector<HeldBodies> const crowd {
        { "POST", holder.exposures, holder.bearer, 2097152, 28, "" },
        { "POST", holder.exposures, holder.bearer, 65536, 140, "" },
    };
    auto const answered = check_and_up_pass_while_held(attacked, crowd, std::chrono::seconds(3));
    // Each of the crowd is either still held or was told to come back.
    auto const [held, busy] = held_and_busy(answered);
    EXPECT_GE(held, 1u) << answered;
    EXPECT_GE(busy, 1u) << answered;
}

// The same node from four addresses, each within its share of the body
// budget and together holding all of it, the part for small bodies
// included: three hold eight 2 MiB bodies each, the fourth four more and 128
// of 64 KiB, and none sends a byte of them. From the other node's address a
// check whose body follows its head, and a real `vorla up` that registers and
// exposes, pass while the crowd is held: each takes the room of a body that
// has not come.
TEST(EdgeLimits, NodeTokenBodiesFromManyAddressesHoldBackNoCheckNorUp)
{
    REQUIRE_TUNNELS();
    AttackedRoad attacked;
    SampleService service(attacked.road.node_ns(), random_port(), "home");
    attacked.road.write_node_file("services:\n" + service_yaml("web", "web.example.com", service.port()));
    auto const sources = four_sources(attacked);
    auto const holder = enrol_holder(attacked);
    std::vector<HeldBodies> const crowd {
        { "POST", holder.exposures, holder.bearer, 2097152, 8, "", sources[0] },
        { "POST", holder.exposures, holder.bearer, 2097152, 8, "", sources[1] },
        { "POST", holder.exposures, holder.bearer, 2097152, 8, "", sources[2] },
        { "POST", holder.exposures, holder.bearer, 2097152, 4, "", sources[3] },
        { "POST", holder.exposures, holder.bearer, 65536, 128, "", sources[3] },
    };
    auto const answered = check_and_up_pass_while_held(attacked, crowd, std::chrono::seconds(4));
    // Those told to come back made the room.
    EXPECT_GE(held_and_busy(answered).second, 1u) << answered;
}

// A node's bodies from four addresses, each address within its share of the
// body budget: past the node's own share (a quarter, as for an address) it
// is told at once to come back, from whichever address, and the rest of the
// budget stays free.
TEST(EdgeLimits, ANodeFromManyAddressesHoldsNoMoreThanItsShareOfTheBudget)
{
    REQUIRE_TUNNELS();
    AttackedRoad attacked;
    auto const sources = four_sources(attacked);
    auto const holder = enrol_holder(attacked);
    std::vector<HeldBodies> crowd;
    for (auto const& source : sources)
        crowd.push_back({ "POST", holder.exposures, holder.bearer, 2097152, 7, "", source });
    auto const answered = attacked.attacker_ns.call(
        [&] { return hold_bodies(attacked.port, crowd, std::chrono::seconds(6)); });
    // Eight of 2 MiB are its quarter of 64 MiB; nothing waits, so nothing is taken.
    EXPECT_EQ(held_and_busy(answered), std::make_pair(std::size_t(8), std::size_t(20))) << answered;
    EXPECT_EQ(count_of(answered, "503t,"), 20u) << answered;
}

// Enrolled nodes, one at each of four addresses, each within its share of
// the body budget and together holding all of it, send each body so as to
// keep its room: evenly, to end just before the edge's deadline, or nine
// tenths of it at once and then nothing. Every one is on course to arrive by
// its deadline, yet a check whose body follows its head, and a real `vorla
// up` that registers and exposes, pass while the crowd is held: each takes
// the room of a body too slow to wait for.
TEST(EdgeLimits, BodiesPacedToHoldTheirRoomHoldBackNoCheckNorUp)
{
    REQUIRE_TUNNELS();
    for (auto const pace : { Pace::Evenly, Pace::MostThenStall }) {
        SCOPED_TRACE(pace == Pace::Evenly ? "evenly" : "most, then a stall");
        AttackedRoad attacked;
        SampleService service(attacked.road.node_ns(), random_port(), "home");
        attacked.road.write_node_file("services:\n" + service_yaml("web", "web.example.com", service.port()));
        auto const sources = four_sources(attacked);
        std::vector<HeldBodies> crowd;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            auto const holder = enrol_holder(attacked, i);
            crowd.push_back({ "POST", holder.exposures, holder.bearer, 2097152, i < 3 ? 8u : 4u, "", sources[i], pace });
            if (i == 3)
                crowd.push_back({ "POST", holder.exposures, holder.bearer, 65536, 128, "", sources[i], pace });
        }
        auto const answered = check_and_up_pass_while_held(attacked, crowd, std::chrono::seconds(4));
        auto const [held, busy] = held_and_busy(answered);
        EXPECT_GE(busy, 1u) << answered;
        EXPECT_EQ(count_of(answered, "503t"), 0u) << answered;
    }
}

// From each address, one connection whose head declares a 2 MiB
// registration without a token, connected again whenever the edge closes
// it, until `until`; gives how many times it was.
std::string tokenless_heads(std::uint16_t port, std::vector<std::string> const& sources,
    std::chrono::steady_clock::time_point until)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::string const head = "POST /v1/register HTTP/1.1\r\nHost: edge\r\nContent-Type: application/json\r\n"
                             "Content-Length: 2097152\r\n\r\n";
    auto const open = [&](std::string const& source) {
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // A connect the edge's backlog holds up is given up, and tried again.
        timeval wait { 1, 0 };
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, Road::EDGE_ADDRESS, &address.sin_addr);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            ::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
        return socket;
    };
    std::vector<int> sockets;
    for (auto const& source : sources)
        sockets.push_back(open(source));
    std::size_t reconnected = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> polled;
        for (int socket : sockets)
            polled.push_back({ socket, POLLIN, 0 });
        ::poll(polled.data(), polled.size(), 50);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!polled[i].revents)
                continue;
            char reply[4096];
            auto const got = ::recv(sockets[i], reply, sizeof reply, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && errno == EAGAIN))
                continue;
            ::close(sockets[i]);
            sockets[i] = open(sources[i]);
            ++reconnected;
        }
    }
    for (int socket : sockets)
        ::close(socket);
    return std::to_string(reconnected);
}

// With serve held to 300 descriptors (a cap of 236 connections), one
// connection from each of 500 addresses declares a large body without a
// token, each connected again as soon as the edge closes it: checks whose
// body follows their head in a later packet are each answered, not closed
// at the cap for the crowd's new connections.
TEST(EdgeLimits, ChecksInTwoPacketsPassBesideTokenlessHeadsFromManyAddresses)
{
    REQUIRE_TUNNELS();
    AttackedRoad attacked;
    auto& road = attacked.road;
    auto const port = attacked.port;
    run_checked({ "ip", "-n", road.edge_ns().name(), "route", "add", "198.18.0.0/16", "via", "198.51.100.2" });
    std::vector<std::string> sources;
    for (int i = 0; i < 500; ++i) {
        sources.push_back(fmt::format("198.18.{}.{}", i / 250, i % 250 + 1));
        run_checked({ "ip", "-n", attacked.attacker_ns.name(), "addr", "add", sources.back() + "/32", "dev",
            attacked.attacker_link.right_name() });
    }
    auto const lets_go = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto reconnected = std::async(std::launch::async,
        [&] { return attacked.attacker_ns.call([&] { return tokenless_heads(port, sources, lets_go); }); });
    std::this_thread::sleep_for(std::chrono::seconds(3));

    auto const bearer = std::string("Authorization: Bearer ") + Road::ENROLLMENT_TOKEN;
    std::vector<std::string> checks;
    for (int i = 0; i < 10 && std::chrono::steady_clock::now() < lets_go; ++i) {
        checks.push_back(road.node_ns().call([&] {
            return post_body_after_head(port, "/v1/check", bearer, R"({"node":"home","services":[]})");
        }));
    }
    EXPECT_GT(std::stoul(reconnected.get()), sources.size());

    EXPECT_EQ(checks.size(), 10u);
    for (auto const& check : checks)
        EXPECT_THAT(check, ::testing::StartsWith("HTTP/1.1 200 OK ")) << check << road.edge().output();
    EXPECT_TRUE(road.edge().running()) << road.edge().output();
}

}
}
