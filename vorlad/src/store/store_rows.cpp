/*
 * Converts between stored column values and the store's row types. It maps NodeStatus to its
 * stored text, decodes the auth column's JSON into api::Auth, and builds node and service rows by
 * reading columns by position.
 */
#include "store_rows.hpp"

#include <vorla-api/api_records.hpp>

#include <vorla-core/json_error.hpp>

#include <cstdlib>

namespace vorla::edge {

using core::Error;

// A value outside the two enumerators ends the process instead of storing an unknown status.
std::string_view to_text(NodeStatus status)
{
    switch (status) {
    case NodeStatus::Active:
        return "active";
    case NodeStatus::Dead:
        return "dead";
    }
    std::abort();
}

// A NULL column means no auth. A JSON decode error is rethrown as core::Error carrying its
// one-line text.
std::optional<api::Auth> parse_auth_column(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    try {
        return api::auth_from_json(*text);
    } catch (core::JsonError const& error) {
        // A bad stored value is the store's failure, not a refused request body.
        throw Error(error.one_line());
    }
}

NodeRow node_from_row(sqlite::Statement const& row)
{
    return NodeRow {
        .id = row.column_text(0),
        .name = row.column_text(1),
        .public_key = row.column_text(2),
        .tunnel_ip = row.column_text(3),
        .status = row.column_view(4) == "dead" ? NodeStatus::Dead : NodeStatus::Active,
        .last_seen = row.column_int64(5),
        .created_at = row.column_int64(6),
    };
}

ServiceRow service_from_row(sqlite::Statement const& row)
{
    // The port is cast without a range check, so a stored 70000 would read back as 4464.
    auto auth = row.column_optional_text(6);
    return ServiceRow {
        .id = row.column_text(0),
        .node_id = row.column_text(1),
        .name = row.column_text(2),
        .host = row.column_text(3),
        .path_prefix = prefix_from_column(row.column_view(4)),
        .port = static_cast<std::uint16_t>(row.column_int64(5)),
        .auth = parse_auth_column(auth),
    };
}

}
