// Slow work beside fast work on a real edge: password hashing and a
// database locked by another process must not hold up heartbeats and
// /healthz. Each case sends the slow requests first, then the fast one, and
// checks that the fast one was answered while every slow one still waited.
#include <edge_process.hpp>
#include <netns.hpp>
#include <test_support.hpp>
#include <vorla-wg/keys.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace vorla::test {
namespace {

using nlohmann::json;

// A connection inside the namespace (use within NetNs::call) that has sent
// one whole request with "Connection: close".
class SentRequest {
public:
    SentRequest(std::uint16_t port, std::string const& method, std::string const& path, std::string const& token,
        std::string const& body = "")
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit { 60, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        auto request = fmt::format("{} {} HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n", method, path);
        if (!token.empty())
            request += "Authorization: Bearer " + token + "\r\n";
        request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
        for (std::size_t sent = 0; sent < request.size();) {
            auto n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    ~SentRequest() { ::close(m_fd); }
    SentRequest(SentRequest const&) = delete;
    SentRequest& operator=(SentRequest const&) = delete;

    // Whether any of the answer has arrived, without waiting.
    bool answered() const
    {
        pollfd entry { m_fd, POLLIN, 0 };
        return ::poll(&entry, 1, 0) == 1;
    }

    // The whole answer, read until the edge closes (at most a minute).
    std::string answer() const
    {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(m_fd, chunk, sizeof chunk, 0)) > 0;)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    int m_fd;
};

// More requests than the edge has blocking threads, so that slow work done
// there would leave none for the fast request.
unsigned more_than_the_blocking_threads() { return std::max(8u, 2 * std::thread::hardware_concurrency()) + 1; }

json exposure_with_users(std::string const& name, std::size_t users)
{
    json basic = json::array();
    for (std::size_t i = 0; i < users; ++i)
        basic.push_back({ { "user", fmt::format("user{}", i) }, { "password", fmt::format("password-{}", i) } });
    return { { "name", name }, { "host", name + ".example.com" }, { "path_prefix", nullptr }, { "port", 8080 },
        { "auth", { { "basic", basic } } } };
}

// The services the database holds, read by a connection of our own.
std::int64_t stored_services(std::filesystem::path const& database)
{
    sqlite3* connection = nullptr;
    sqlite3_stmt* statement = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(connection, "SELECT count(*) FROM services", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return count;
}

// An exposure is stored only once its passwords are hashed: heartbeats
// answered while nothing is stored yet were never queued behind hashing.
TEST(EdgeSlowWork, HeartbeatsAreAnsweredWhileExposuresAreStillHashingTheirPasswords)
{
    REQUIRE_TUNNELS();
    EdgeProcess edge(VORLA_EXECUTABLE);
    edge.start();
    auto home = edge.register_node("home", wg::generate_keypair().public_key);
    auto port = edge.port();
    auto database = edge.database();
    auto outcome = edge.ns().call([&] {
        std::vector<std::unique_ptr<SentRequest>> exposures;
        for (unsigned i = 0; i < more_than_the_blocking_threads(); ++i)
            exposures.push_back(std::make_unique<SentRequest>(port, "POST", "/v1/nodes/" + home.id + "/services",
                home.token, exposure_with_users(fmt::format("svc{}", i), 32).dump()));
        std::string heartbeats;
        for (int i = 0; i < 3; ++i) {
            SentRequest heartbeat(port, "POST", "/v1/nodes/" + home.id + "/heartbeat", home.token);
            heartbeats += heartbeat.answer().substr(0, 15) + ";";
        }
        return fmt::format("{}{} services stored", heartbeats, stored_services(database));
    });
    EXPECT_EQ(outcome, "HTTP/1.1 200 OK;HTTP/1.1 200 OK;HTTP/1.1 200 OK;0 services stored") << edge.log();
}

}
}
