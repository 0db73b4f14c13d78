#include "server_state.hpp"

#include "vorla-core/file_limit.hpp"
#include "vorla-core/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>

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

std::uint64_t HttpServer::State::track(std::function<void()> closer)
{
    std::lock_guard lock(mutex);
    if (stopped) {
        closer();
        return 0;
    }
    auto id = ++next_connection;
    connections.emplace(id, Connection { std::move(closer), std::nullopt });
    peak_connections = std::max(peak_connections, connections.size());
    mark_idle(id);
    while (connections.size() > max_connections && close_longest_idle())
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
            if (found->second.idle_since)
                idle.erase(*found->second.idle_since);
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

void HttpServer::State::set_idle(std::uint64_t id, bool is_idle)
{
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end())
        return;
    if (is_idle) {
        mark_idle(id);
    } else if (found->second.idle_since) {
        idle.erase(*found->second.idle_since);
        found->second.idle_since.reset();
    }
}

void HttpServer::State::close_longest_idle_connection()
{
    std::lock_guard lock(mutex);
    close_longest_idle();
}

void HttpServer::State::mark_idle(std::uint64_t id)
{
    auto& connection = connections.at(id);
    if (connection.idle_since)
        return;
    connection.idle_since = ++next_idle;
    idle.emplace(*connection.idle_since, id);
}

bool HttpServer::State::close_longest_idle()
{
    if (idle.empty())
        return false;
    auto oldest = idle.begin();
    auto found = connections.find(oldest->second);
    idle.erase(oldest);
    found->second.close();
    connections.erase(found);
    return true;
}

}
