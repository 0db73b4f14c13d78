#pragma once

#include "body_budget.hpp"
#include "vorla-core/http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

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

    State(boost::asio::any_io_executor executor_, Router router_, ServerLimits const& limits);

    // Admits a new connection, idle until its first byte; at the cap the
    // longest idle connection (this one, when no other is idle) is closed.
    std::uint64_t track(std::function<void()> closer);
    void forget(std::uint64_t id);
    void set_idle(std::uint64_t id, bool is_idle);
    // For an accept that found no descriptor: frees one if any connection idles.
    void close_longest_idle_connection();

private:
    void mark_idle(std::uint64_t id);
    // The connection leaves the count at once; its descriptor follows when
    // the close has run on its strand.
    bool close_longest_idle();
};

}
