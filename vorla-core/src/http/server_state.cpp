#include "server_state.hpp"

#include "vorla-core/file_limit.hpp"
#include "vorla-core/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <utility>

#include <malloc.h>

namespace vorla::core {

namespace {

// Descriptors kept back from connections for the store, the WireGuard and
// DNS clients, child processes and the files the edge writes.
constexpr std::uint64_t descriptor_reserve = 64;
constexpr std::size_t trim_after_connections = 1024;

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
    peak_connections = std::max(peak_connections, connections.size());
    add_waiting(id, connection);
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
        // A crowd of connections gone leaves its heap behind unless handed back.
        if (peak_connections >= trim_after_connections && connections.size() * 4 < peak_connections) {
            peak_connections = connections.size();
            trim = true;
        }
    }
    if (trim)
        ::malloc_trim(0);
}

std::shared_ptr<std::atomic<bool>> HttpServer::State::loses_nothing_flag(std::uint64_t id)
{
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    // Closed already: what its session sets no longer counts.
    if (found == connections.end())
        return std::make_shared<std::atomic<bool>>(false);
    return found->second.loses_nothing;
}

void HttpServer::State::at_work(std::uint64_t id)
{
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found != connections.end())
        remove_waiting(found->second);
}

// A client that stops reading would otherwise hold its connection for as
// long as it takes a byte now and then; cut off, it has lost its answer.
void HttpServer::State::writing(std::uint64_t id) { set_waiting(id, false); }

// Waiting for the client to close after the last answer, or for the rest of
// a refused body to drain.
void HttpServer::State::finished(std::uint64_t id) { set_waiting(id, true); }

void HttpServer::State::set_waiting(std::uint64_t id, bool loses_nothing)
{
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end())
        return;
    add_waiting(id, found->second);
    found->second.loses_nothing->store(loses_nothing);
}

void HttpServer::State::close_one_waiting()
{
    std::lock_guard lock(mutex);
    shed_one();
}

std::map<std::uint64_t, HttpServer::State::Connection> HttpServer::State::stop_tracking()
{
    std::lock_guard lock(mutex);
    stopped = true;
    m_waiting.clear();
    m_ranks.clear();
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
    auto& waiting = m_waiting[connection.source];
    if (!waiting.empty())
        m_ranks.erase(Rank { waiting.size(), waiting.begin()->first, connection.source });
    connection.waiting_since = ++next_waiting;
    waiting.emplace(*connection.waiting_since, id);
    m_ranks.insert(Rank { waiting.size(), waiting.begin()->first, connection.source });
}

void HttpServer::State::remove_waiting(Connection& connection)
{
    if (!connection.waiting_since)
        return;
    auto found = m_waiting.find(connection.source);
    auto& waiting = found->second;
    m_ranks.erase(Rank { waiting.size(), waiting.begin()->first, connection.source });
    waiting.erase(*connection.waiting_since);
    connection.waiting_since.reset();
    if (waiting.empty())
        m_waiting.erase(found);
    else
        m_ranks.insert(Rank { waiting.size(), waiting.begin()->first, connection.source });
}

bool HttpServer::State::shed_one()
{
    if (m_ranks.empty())
        return false;
    auto const& waiting = m_waiting.at(m_ranks.begin()->source);
    auto found = connections.find(waiting.begin()->second);
    auto& victim = found->second;
    // A client whose kept-alive or answered connection goes loses nothing;
    // one cut off before it has its answer has been refused, but when its
    // source held other waiting connections too it is most likely the one
    // crowding the server, and its loss says nothing of anyone else's.
    if (!victim.loses_nothing->load() && waiting.size() == 1)
        note_shed();
    remove_waiting(victim);
    victim.close();
    connections.erase(found);
    return true;
}

}
