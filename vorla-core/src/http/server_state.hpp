#pragma once

#include "body_budget.hpp"
#include "vorla-core/http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorla::core {

// What a server and its connections share: the listener, the routes, the
// TLS context and the table of open connections that enforces the cap.
struct HttpServer::State {
    boost::asio::any_io_executor executor;
    boost::asio::ip::tcp::acceptor acceptor;
    Router router;
    std::optional<boost::asio::ssl::context> tls;
    std::size_t const max_connections;
    BodyBudget body_budget;

    struct Connection {
        // Closes it on its own strand, whatever thread calls.
        std::function<void()> close;
        // Its place among the idle connections, oldest first; none while it works.
        std::optional<std::uint64_t> idle_since;
    };

    std::mutex mutex;
    bool stopped = false;
    std::uint64_t next_connection = 0;
    std::uint64_t next_idle = 0;
    std::map<std::uint64_t, Connection> connections;
    std::map<std::uint64_t, std::uint64_t> idle; // idle_since -> connection id
    std::size_t peak_connections = 0;
    // Closes asked for whose socket has not closed yet on its own executor:
    // each still holds a descriptor.
    std::shared_ptr<std::atomic<std::size_t>> closing = std::make_shared<std::atomic<std::size_t>>(0);

    State(boost::asio::any_io_executor executor_, Router router_, ServerLimits const& limits);

    // Where the next accepted connection runs: the next of the I/O loops
    // started beside the server's context, round the loops, or a strand of
    // the server's executor when there are none. Called by the accept loop only.
    boost::asio::any_io_executor connection_executor();

    // Admits a new connection, idle until its first byte; at the cap the
    // longest idle connection (this one, when no other is idle) is closed.
    std::uint64_t track(std::function<void()> closer);
    void forget(std::uint64_t id);
    void set_idle(std::uint64_t id, bool is_idle);
    // For an accept that found no descriptor: frees one if any connection idles.
    void close_longest_idle_connection();

private:
    std::vector<boost::asio::any_io_executor> m_loops;
    std::size_t m_next_loop = 0;

    void mark_idle(std::uint64_t id);
    // The connection leaves the count at once; its descriptor follows when
    // the close has run on its strand.
    bool close_longest_idle();
};

}
