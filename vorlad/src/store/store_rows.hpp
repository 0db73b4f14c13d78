#pragma once

// What the store's source files share: the two fixed column lists, the row
// readers and the lock helper.

#include "sqlite.hpp"
#include "vorlad/store/store.hpp"

#include <vector>

namespace vorla::edge {

// Whole-row reads select exactly these columns; the readers take them by position.
inline constexpr std::string_view node_columns = "id, name, public_key, tunnel_ip, status, last_seen, created_at";
inline constexpr std::string_view service_columns = "id, node_id, name, host, path_prefix, port, auth";

// A row of the node column list. Only the exact text "dead" reads as dead.
NodeRow node_from_row(sqlite::Statement const& row);
// A row of the service column list; fails on an `auth` that does not decode.
ServiceRow service_from_row(sqlite::Statement const& row);

// The stored empty text stands for "no prefix".
inline std::optional<std::string> prefix_from_column(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

// Every row of a statement through reader; the first bad row fails them all.
template <typename Reader>
auto read_all(sqlite::Statement& statement, Reader reader)
{
    std::vector<decltype(reader(statement))> rows;
    while (statement.step() == sqlite::Step::Row)
        rows.push_back(reader(statement));
    return rows;
}

template <typename Reader>
auto read_first(sqlite::Statement& statement, Reader reader) -> std::optional<decltype(reader(statement))>
{
    if (statement.step() == sqlite::Step::Row)
        return reader(statement);
    return std::nullopt;
}

// The lock is released when fn throws, so the lock is never left
// abandoned: a failed statement leaves the next caller a usable store.
template <typename F>
decltype(auto) Store::locked(F&& fn)
{
    std::lock_guard lock(m_mutex);
    return std::forward<F>(fn)(*m_connection);
}

}
