/*
 * Stores services, each a named entry on a node that maps a host and an optional path prefix to a
 * port, with optional auth kept as JSON text. Host lookups fold case and a trailing dot on both
 * sides: the bound value passes through host_key and the column through host_key_column. A missing
 * prefix is stored as empty text and read back as none through prefix_from_column. active_routes
 * joins services to their nodes to give the routes of active nodes.
 */
#include "store_rows.hpp"
#include <vorla-api/api_records.hpp>
#include "vorlad/ingress/host_name.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vorla::edge {

namespace {

// Whole seconds since the Unix epoch; a clock before it reads as 0.
std::int64_t unix_now()
{
    // A system clock set before 1970 yields a negative count, which is clamped to 0.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return seconds < 0 ? 0 : seconds;
}

// host_key in SQL: SQLite's lower() folds ASCII letters only, as host_key does.
constexpr std::string_view host_key_column = "lower(rtrim(host,'.'))";

// Column positions follow the select list in active_routes. s.node_id comes last, at position 7.
RouteRow route_from_row(sqlite::Statement const& row)
{
    auto auth = row.column_optional_text(6);
    return RouteRow {
        .node_name = row.column_text(0),
        .service_name = row.column_text(1),
        .host = row.column_text(2),
        .path_prefix = prefix_from_column(row.column_view(3)),
        .port = static_cast<std::uint16_t>(row.column_int64(4)),
        .tunnel_ip = row.column_text(5),
        .auth = parse_auth_column(auth),
        .node_id = row.column_text(7),
    };
}

}

std::vector<ServiceRow> Store::list_services()
{
    return locked([](sqlite::Connection& connection) {
        sqlite::Statement statement(connection,
            fmt::format("SELECT {} FROM services ORDER BY host, path_prefix", service_columns));
        return read_all(statement, service_from_row);
    });
}

// "Example.COM." matches a stored "example.com". No prefix binds "", which matches only services
// stored without a prefix, since a NULL would match nothing.
std::optional<ServiceRow> Store::service_by_route(std::string_view host, std::optional<std::string> const& path_prefix)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection,
            fmt::format("SELECT {} FROM services WHERE {}=?1 AND path_prefix=?2", service_columns, host_key_column));
        statement.bind_text(1, host_key(host));
        statement.bind_text(2, path_prefix.value_or(""));
        return read_first(statement, service_from_row);
    });
}

std::optional<ServiceRow> Store::service_by_name(std::string_view node_id, std::string_view name)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection,
            fmt::format("SELECT {} FROM services WHERE node_id=?1 AND name=?2", service_columns));
        statement.bind_text(1, node_id);
        statement.bind_text(2, name);
        return read_first(statement, service_from_row);
    });
}

// On a (node_id,name) conflict the row keeps its old id and created_at, and only host,
// path_prefix, port and auth change, so ?1 and ?8 matter only for new services.
void Store::upsert_service(ServiceRow const& row)
{
    // Encoded before the lock: a failure here touches nothing.
    std::optional<std::string> auth;
    if (row.auth)
        auth = api::auth_to_json(*row.auth);

    locked([&](sqlite::Connection& connection) {
        auto now = unix_now();
        sqlite::Statement statement(connection,
            "INSERT INTO services(id,node_id,name,host,path_prefix,port,auth,created_at)\n"
            "             VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
            "             ON CONFLICT(node_id,name) DO UPDATE SET host=?4, path_prefix=?5, port=?6, auth=?7");
        statement.bind_text(1, row.id);
        statement.bind_text(2, row.node_id);
        statement.bind_text(3, row.name);
        statement.bind_text(4, row.host);
        statement.bind_text(5, row.path_prefix.value_or(""));
        statement.bind_int64(6, row.port);
        // A missing auth is stored as NULL, which parse_auth_column reads back as no auth.
        if (auth)
            statement.bind_text(7, *auth);
        else
            statement.bind_null(7);
        statement.bind_int64(8, now);
        statement.run();
    });
}

bool Store::delete_service(std::string_view node_id, std::string_view name)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "DELETE FROM services WHERE node_id=?1 AND name=?2");
        statement.bind_text(1, node_id);
        statement.bind_text(2, name);
        statement.run();
        return connection.changes() > 0;
    });
}

// Returns whether any service's folded host matches, not a count. Zero rows and a count of 0 both
// give false.
bool Store::count_host_services(std::string_view host)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection,
            fmt::format("SELECT COUNT(*) FROM services WHERE {}=?1", host_key_column));
        statement.bind_text(1, host_key(host));
        auto count = read_first(statement, [](sqlite::Statement const& row) { return row.column_int64(0); });
        return count.value_or(0) > 0;
    });
}

// Hosts come back as stored, unfolded. DISTINCT removes repeats of the same text only.
std::vector<std::string> Store::node_hosts(std::string_view node_id)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "SELECT DISTINCT host FROM services WHERE node_id=?1");
        statement.bind_text(1, node_id);
        return read_all(statement, [](sqlite::Statement const& row) { return row.column_text(0); });
    });
}

// Services of nodes whose status is not 'active' are left out. Rows are ordered by node name, then
// service name.
std::vector<RouteRow> Store::active_routes()
{
    return locked([](sqlite::Connection& connection) {
        sqlite::Statement statement(connection,
            "SELECT n.name, s.name, s.host, s.path_prefix, s.port, n.tunnel_ip, s.auth, s.node_id\n"
            "             FROM services s JOIN nodes n ON s.node_id = n.id\n"
            "             WHERE n.status = 'active'\n"
            "             ORDER BY n.name, s.name");
        return read_all(statement, route_from_row);
    });
}

}
