#include "server_state.hpp"

#include "vorla-core/file_limit.hpp"
#include "vorla-core/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <malloc.h>

namespace vorla::core {

namespace {

// Descriptors kept back from connections for the store, the WireGuard and
// DNS clients, child processes and the files the edge writes.
constexpr std::uint64_t descriptor_reserve = 64;
constexpr std::size_t trim_after_connections = 1024;

std::int64_t steady_now()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::size_t default_connection_cap()
{
    auto const files = open_file_limit();
    auto const reserve = std::max(descriptor_reserve, files / 16);
    return files > 2 * reserve ? files - reserve : files / 2;
}

}

HttpServer::State::State(boost::asio::any_io_executor executor_, Router router_, ServerLimits const& limits)
    : executor(executor_)
    , acceptor(boost::asio::make_strand(executor_))
    , router(std::move(router_))
    , max_connections(std::max<std::size_t>(1, limits.max_connections.value_or(default_connection_cap())))
    , body_budget(limits.body_budget)
    , on_shed(limits.on_shed)
    , m_loops(io_loops(boost::asio::query(executor_, boost::asio::execution::context)))
    , m_index_from(max_connections / 2)
    , m_index_until(max_connections / 4)
{
}

boost::asio::any_io_executor HttpServer::State::connection_executor()
{
    // A loop has one thread: its connections need no strand.
    if (m_loops.empty())
        return boost::asio::make_strand(executor);
    return m_loops[m_next_loop++ % m_loops.size()];
}

std::uint64_t HttpServer::State::track(std::string source, std::function<void()> closer)
{
    std::lock_guard lock(mutex);
    if (stopped) {
        closer();
        return 0;
    }
    auto id = ++next_connection;
    auto& connection = connections.emplace(id, Connection { std::move(closer), std::move(source) }).first->second;
    connection.activity->waiting_since = steady_now();
    peak_connections = std::max(peak_connections, connections.size());
    if (m_indexed)
        place(id, connection);
    else if (connections.size() > m_index_from)
        build_index();
    while (connections.size() > max_connections && shed_one())
        ;
    return id;
}

void HttpServer::State::forget(std::uint64_t id)
{
    bool trim = false;
    {
        std::lock_guard lock(mutex);
        auto found = connections.find(id);
        if (found != connections.end()) {
            remove_waiting(found->second);
            connections.erase(found);
        }
        if (m_indexed && connections.size() < m_index_until)
            drop_index();
        // A crowd of connections gone leaves its heap behind unless handed back.
        if (peak_connections >= trim_after_connections && connections.size() * 4 < peak_connections) {
            peak_connections = connections.size();
            trim = true;
        }
    }
    if (trim)
        ::malloc_trim(0);
}

std::shared_ptr<HttpServer::State::Activity> HttpServer::State::activity(std::uint64_t id)
{
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    // Closed already: what its session sets no longer counts.
    if (found == connections.end())
        return std::make_shared<Activity>();
    return found->second.activity;
}

void HttpServer::State::admitted(Activity& activity, std::uint64_t id)
{
    activity.admitted = true;
    if (m_indexed)
        replace(id);
}

// Each side writes before it reads the other's: either the index is built
// after this change, or the change sees the index and takes its place there.
void HttpServer::State::at_work(Activity& activity, std::uint64_t id)
{
    activity.at_work = true;
    if (m_indexed)
        replace(id);
}

// A client that stops reading would otherwise hold its connection for as
// long as it takes a byte now and then; cut off, it has lost its answer.
void HttpServer::State::writing(Activity& activity, std::uint64_t id)
{
    activity.loses_nothing = false;
    activity.admitted = false;
    activity.waiting_since = steady_now();
    activity.at_work = false;
    if (m_indexed)
        replace(id);
}

// Waiting for the client to close after the last answer, or for the rest of
// a refused body to drain.
void HttpServer::State::finished(std::uint64_t id)
{
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end())
        return;
    found->second.activity->loses_nothing = true;
    if (m_indexed)
        place(id, found->second);
}

void HttpServer::State::replace(std::uint64_t id)
{
    std::lock_guard lock(mutex);
    if (!m_indexed)
        return;
    auto found = connections.find(id);
    if (found != connections.end())
        place(id, found->second);
}

void HttpServer::State::place(std::uint64_t id, Connection& connection)
{
    if (connection.activity->at_work) {
        remove_waiting(connection);
        return;
    }
    // A connection whose body was admitted since it was placed moves behind
    // those of its source that await none.
    if (connection.waiting_since && connection.admitted != connection.activity->admitted)
        remove_waiting(connection);
    add_waiting(id, connection);
}

void HttpServer::State::build_index()
{
    m_indexed = true;
    // The connections that wait, in the order they began to.
    std::vector<std::tuple<std::int64_t, std::uint64_t, Connection*>> waiting;
    for (auto& [id, connection] : connections) {
        if (!connection.activity->at_work)
            waiting.emplace_back(connection.activity->waiting_since.load(), id, &connection);
    }
    std::sort(waiting.begin(), waiting.end());
    for (auto& [since, id, connection] : waiting)
        add_waiting(id, *connection);
}

void HttpServer::State::drop_index()
{
    m_indexed = false;
    m_waiting.clear();
    m_ranks.clear();
    for (auto& [id, connection] : connections)
        connection.waiting_since.reset();
}

void HttpServer::State::close_one_waiting()
{
    std::lock_guard lock(mutex);
    if (!m_indexed)
        build_index();
    shed_one();
}

std::map<std::uint64_t, HttpServer::State::Connection> HttpServer::State::stop_tracking()
{
    std::lock_guard lock(mutex);
    stopped = true;
    drop_index();
    return std::exchange(connections, {});
}

void HttpServer::State::note_shed()
{
    if (on_shed)
        on_shed();
}

void HttpServer::State::add_waiting(std::uint64_t id, Connection& connection)
{
    if (connection.waiting_since)
        return;
    connection.admitted = connection.activity->admitted;
    auto& waiting = m_waiting[connection.source];
    if (!waiting.empty())
        m_ranks.erase(Rank { waiting.size(), waiting.begin()->first, connection.source });
    connection.waiting_since = ++next_waiting;
    waiting.emplace(Place { connection.admitted, *connection.waiting_since }, id);
    m_ranks.insert(Rank { waiting.size(), waiting.begin()->first, connection.source });
}

void HttpServer::State::remove_waiting(Connection& connection)
{
    if (!connection.waiting_since)
        return;
    auto found = m_waiting.find(connection.source);
    auto& waiting = found->second;
    m_ranks.erase(Rank { waiting.size(), waiting.begin()->first, connection.source });
    waiting.erase(Place { connection.admitted, *connection.waiting_since });
    connection.waiting_since.reset();
    if (waiting.empty())
        m_waiting.erase(found);
    else
        m_ranks.insert(Rank { waiting.size(), waiting.begin()->first, connection.source });
}

bool HttpServer::State::shed_one()
{
    while (!m_ranks.empty()) {
        auto const& waiting = m_waiting.at(m_ranks.begin()->source);
        auto found = connections.find(waiting.begin()->second);
        auto& victim = found->second;
        // Gone to work since it was placed: its session places it again.
        if (victim.activity->at_work) {
            remove_waiting(victim);
            continue;
        }
        // Its body was admitted since it was placed: it takes its new place.
        if (victim.admitted != victim.activity->admitted) {
            remove_waiting(victim);
            add_waiting(found->first, victim);
            continue;
        }
        // A client whose kept-alive or answered connection goes loses nothing;
        // one cut off before it has its answer has been refused, but when its
        // source held other waiting connections too it is most likely the one
        // crowding the server, and its loss says nothing of anyone else's.
        if (!victim.activity->loses_nothing && waiting.size() == 1)
            note_shed();
        remove_waiting(victim);
        victim.close();
        connections.erase(found);
        return true;
    }
    return false;
}

}
