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
#include <set>
#include <string>
#include <unordered_map>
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

    // What a connection's session sets as its requests come and go, without
    // the server's lock while the server is far from its cap.
    struct Activity {
        // Closing it loses its client nothing: kept alive with no byte of a
        // next request yet (a client tries again on a new connection), or
        // answered and only waiting to close.
        std::atomic<bool> loses_nothing = false;
        // The server works for it: the cap leaves it alone.
        std::atomic<bool> at_work = false;
        // Its request's head passed the route's check and its body is
        // awaited: the cap closes it only when nothing else waits.
        std::atomic<bool> admitted = false;
        // When it last began to wait on its client (steady clock), which
        // orders the waiting connections when they are indexed.
        std::atomic<std::int64_t> waiting_since = 0;
    };

    struct Connection {
        // Closes it on its own strand, whatever thread calls.
        std::function<void()> close;
        // Where it comes from: its address, or the /64 of an IPv6 one.
        std::string source;
        // Its place among the connections that wait on their client (for a
        // request, for the rest of one, for it to take an answer or to
        // close), oldest first; none while the server works for it, or while
        // the waiting connections are not indexed.
        std::optional<std::uint64_t> waiting_since {};
        // Whether it was placed as awaiting an admitted body.
        bool admitted = false;
        std::shared_ptr<Activity> activity = std::make_shared<Activity>();
    };

    std::mutex mutex;
    bool stopped = false;
    std::uint64_t next_connection = 0;
    std::uint64_t next_waiting = 0;
    std::map<std::uint64_t, Connection> connections;
    std::size_t peak_connections = 0;
    // Closes asked for whose socket has not closed yet on its own executor:
    // each still holds a descriptor.
    std::shared_ptr<std::atomic<std::size_t>> closing = std::make_shared<std::atomic<std::size_t>>(0);
    std::function<void()> const on_shed;

    State(boost::asio::any_io_executor executor_, Router router_, ServerLimits const& limits);

    // Where the next accepted connection runs: the next of the I/O loops
    // started beside the server's context, round the loops, or a strand of
    // the server's executor when there are none. Called by the accept loop only.
    boost::asio::any_io_executor connection_executor();

    // Admits a new connection, waiting until its request has come; at the cap
    // one waiting connection is closed (see shed_one), this one when no
    // other waits.
    std::uint64_t track(std::string source, std::function<void()> closer);
    void forget(std::uint64_t id);
    // What the connection's session sets; asked once per connection.
    std::shared_ptr<Activity> activity(std::uint64_t id);
    // The head passed its route's check: its body is awaited.
    void admitted(Activity& activity, std::uint64_t id);
    // The whole request has come: the connection works until it is answered.
    void at_work(Activity& activity, std::uint64_t id);
    // The answer is being written: it waits on its client to take it.
    void writing(Activity& activity, std::uint64_t id);
    // No more requests: all that is left is to close.
    void finished(std::uint64_t id);
    // For an accept that found no descriptor: frees one if any connection waits.
    void close_one_waiting();
    // Admits no more connections and hands over those open, to be closed.
    std::map<std::uint64_t, Connection> stop_tracking();
    // Tells on_shed that a connection offered to the server was refused.
    void note_shed();

private:
    std::vector<boost::asio::any_io_executor> m_loops;

    // Whether the waiting connections are indexed (m_waiting, m_ranks). Only
    // from half the cap on, until the count falls below a quarter of it: a
    // request on a server far from its cap then costs its connection no lock
    // and no index, and the index is built from the connections' activities
    // when it is needed, once per crossing.
    std::atomic<bool> m_indexed = false;
    std::size_t const m_index_from;
    std::size_t const m_index_until;
    std::size_t m_next_loop = 0;

    // The waiting connections of one source in the order the cap closes
    // them: those whose body nobody awaits first, then the oldest.
    using Place = std::pair<bool, std::uint64_t>;   // admitted, waiting_since
    using Waiting = std::map<Place, std::uint64_t>; // -> connection id
    // The sources with waiting connections: the most first, then one whose
    // next to close awaits no admitted body, then the one waiting the
    // longest. So among sources of one connection each, a crowd of new
    // connections cannot push out a request that has shown its token.
    struct Rank {
        std::size_t count;
        Place first;
        std::string source;
        bool operator<(Rank const& other) const
        {
            if (count != other.count)
                return count > other.count;
            if (first != other.first)
                return first < other.first;
            return source < other.source;
        }
    };
    std::unordered_map<std::string, Waiting> m_waiting;
    std::set<Rank> m_ranks;

    void add_waiting(std::uint64_t id, Connection& connection);
    void remove_waiting(Connection& connection);
    // Puts an indexed connection where its activity says.
    void place(std::uint64_t id, Connection& connection);
    // After the session changed its activity: its place, when indexed.
    void replace(std::uint64_t id);
    void build_index();
    void drop_index();
    // Closes the oldest waiting connection of the source that holds the most
    // of them, so that one address cannot keep others out by holding its
    // connections half-way through their requests. The connection leaves the
    // count at once; its descriptor follows when the close has run on its strand.
    // A refusal is noted only when the closed connection was the only one of
    // its source: a source that holds several has been shed its own.
    bool shed_one();
};

}
