/*
 * Reads and writes rows of the nodes table and of node_keys, which holds per-public-key proof and
 * endpoint data. Node selects go through nodes_where and node_by, which build the query from
 * node_columns and decode with node_from_row. Single-row updates go through update_node, which
 * binds the key as ?1 and lets a caller lambda bind the rest. insert_node also registers the
 * node's key in node_keys, and the proof and endpoint methods work on that table by public key.
 * Each public method runs its statements while holding the store lock.
 */
#include "store_rows.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <fmt/format.h>

namespace vorla::edge {

namespace {

// filter is pasted right before ORDER BY, so it must be empty or end in a space. For example,
// "WHERE status='active' " gives "...FROM nodes WHERE status='active' ORDER BY tunnel_ip".
std::vector<NodeRow> nodes_where(sqlite::Connection& connection, std::string_view filter)
{
    sqlite::Statement statement(connection, fmt::format("SELECT {} FROM nodes {}ORDER BY tunnel_ip", node_columns, filter));
    return read_all(statement, node_from_row);
}

// column becomes part of the SQL text while value is bound as ?1. Only the first matching row is
// read, and no match gives an empty optional.
std::optional<NodeRow> node_by(sqlite::Connection& connection, std::string_view column, std::string_view value)
{
    sqlite::Statement statement(connection, fmt::format("SELECT {} FROM nodes WHERE {}=?1", node_columns, column));
    statement.bind_text(1, value);
    return read_first(statement, node_from_row);
}

// sql must name the key as ?1. bind_value receives the prepared statement to bind the remaining
// parameters, such as ?2, before the single run.
void update_node(sqlite::Connection& connection, std::string_view sql, std::string_view id, auto bind_value)
{
    sqlite::Statement statement(connection, sql);
    statement.bind_text(1, id);
    bind_value(statement);
    statement.run();
}

}

// The column names and filters spliced into statements below are fixed texts
// of this file; caller values only ever travel as bound parameters.

std::vector<NodeRow> Store::list_nodes()
{
    return locked([](sqlite::Connection& connection) { return nodes_where(connection, ""); });
}

std::vector<NodeRow> Store::active_nodes()
{
    return locked([](sqlite::Connection& connection) { return nodes_where(connection, "WHERE status='active' "); });
}

std::optional<NodeRow> Store::node_by_id(std::string_view id)
{
    return locked([&](sqlite::Connection& connection) { return node_by(connection, "id", id); });
}

std::optional<NodeRow> Store::node_by_name(std::string_view name)
{
    return locked([&](sqlite::Connection& connection) { return node_by(connection, "name", name); });
}

std::optional<NodeRow> Store::node_by_public_key(std::string_view public_key)
{
    return locked([&](sqlite::Connection& connection) { return node_by(connection, "public_key", public_key); });
}

// Takes the addresses of every node, whatever its status. A text that does not parse is skipped
// rather than failing the whole list.
std::vector<boost::asio::ip::address_v4> Store::used_tunnel_ips()
{
    return locked([](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "SELECT tunnel_ip FROM nodes");
        std::vector<boost::asio::ip::address_v4> addresses;
        while (statement.step() == sqlite::Step::Row) {
            // inet_pton's strict dotted quad: four decimal octets, no leading
            // zeros, nothing around them. Other texts hold no address to avoid.
            boost::system::error_code not_an_address;
            auto address = boost::asio::ip::make_address_v4(statement.column_text(0), not_an_address);
            if (!not_an_address)
                addresses.push_back(address);
        }
        return addresses;
    });
}

// INSERT OR IGNORE leaves an existing node_keys row, with its proof and endpoint data, as it is
// when a public key is registered again.
void Store::insert_node(NodeRow const& row, std::string_view token_hash)
{
    locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection,
            "INSERT INTO nodes(id,name,public_key,tunnel_ip,token_hash,status,last_seen,created_at)\n"
            "             VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
        statement.bind_text(1, row.id);
        statement.bind_text(2, row.name);
        statement.bind_text(3, row.public_key);
        statement.bind_text(4, row.tunnel_ip);
        statement.bind_text(5, token_hash);
        statement.bind_text(6, to_text(row.status));
        statement.bind_int64(7, row.last_seen);
        statement.bind_int64(8, row.created_at);
        statement.run();
        sqlite::Statement remember(connection, "INSERT OR IGNORE INTO node_keys(public_key) VALUES(?1)");
        remember.bind_text(1, row.public_key);
        remember.run();
    });
}

// An unknown id updates no row and reports nothing; the same holds for set_last_seen and
// set_status.
void Store::set_token_hash(std::string_view id, std::string_view token_hash)
{
    locked([&](sqlite::Connection& connection) {
        update_node(connection, "UPDATE nodes SET token_hash=?2 WHERE id=?1", id,
            [&](sqlite::Statement& statement) { statement.bind_text(2, token_hash); });
    });
}

void Store::set_last_seen(std::string_view id, std::int64_t last_seen)
{
    locked([&](sqlite::Connection& connection) {
        update_node(connection, "UPDATE nodes SET last_seen=?2 WHERE id=?1", id,
            [&](sqlite::Statement& statement) { statement.bind_int64(2, last_seen); });
    });
}

void Store::set_status(std::string_view id, NodeStatus status)
{
    locked([&](sqlite::Connection& connection) {
        update_node(connection, "UPDATE nodes SET status=?2 WHERE id=?1", id,
            [&](sqlite::Statement& statement) { statement.bind_text(2, to_text(status)); });
    });
}

// changes() counts the rows the DELETE just removed, so false means no node had this id.
bool Store::delete_node(std::string_view id)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "DELETE FROM nodes WHERE id=?1");
        statement.bind_text(1, id);
        statement.run();
        return connection.changes() > 0;
    });
}

std::optional<std::string> Store::token_hash(std::string_view id)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "SELECT token_hash FROM nodes WHERE id=?1");
        statement.bind_text(1, id);
        return read_first(statement, [](sqlite::Statement const& row) { return row.column_text(0); });
    });
}

// proof_macs is a space-separated list. "a b" splits into ["a","b"], "a " gives ["a"], the empty
// text gives an empty list, and a double space yields an empty entry.
std::optional<KeyRecord> Store::key_record(std::string_view public_key)
{
    return locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(
            connection, "SELECT public_key, proof_time, proof_macs, endpoint FROM node_keys WHERE public_key=?1");
        statement.bind_text(1, public_key);
        return read_first(statement, [](sqlite::Statement const& row) {
            KeyRecord record { row.column_text(0), row.column_optional_int64(1), {}, row.column_optional_text(3) };
            std::string_view macs = row.column_view(2);
            while (!macs.empty()) {
                auto const space = macs.find(' ');
                record.proof_macs.emplace_back(macs.substr(0, space));
                macs = space == std::string_view::npos ? std::string_view() : macs.substr(space + 1);
            }
            return record;
        });
    });
}

// In the CASE, proof_time and proof_macs are the row's old values. At the same time the mac is
// appended, otherwise the list restarts. Example: time 10 with "x", then (10,"y") gives "x y",
// then (11,"z") gives "z". An empty list with the same time takes just the mac, with no leading
// space.
void Store::record_proof(std::string_view public_key, std::int64_t time, std::string_view mac)
{
    locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection,
            "INSERT INTO node_keys(public_key, proof_time, proof_macs) VALUES(?1, ?2, ?3) ON CONFLICT(public_key) DO "
            "UPDATE SET proof_macs = CASE WHEN proof_time=?2 AND proof_macs<>'' THEN proof_macs || ' ' || ?3 ELSE ?3 "
            "END, proof_time=?2");
        statement.bind_text(1, public_key);
        statement.bind_int64(2, time);
        statement.bind_text(3, mac);
        statement.run();
    });
}

// Reuses update_node with the public key as ?1, so only an existing node_keys row changes and an
// unknown key does nothing.
void Store::set_endpoint(std::string_view public_key, std::string_view endpoint)
{
    locked([&](sqlite::Connection& connection) {
        update_node(connection, "UPDATE node_keys SET endpoint=?2 WHERE public_key=?1", public_key,
            [&](sqlite::Statement& statement) { statement.bind_text(2, endpoint); });
    });
}

// Only keys with a non-NULL endpoint appear. If a key came twice, emplace would keep the first
// one.
std::unordered_map<std::string, std::string> Store::key_endpoints()
{
    return locked([](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "SELECT public_key, endpoint FROM node_keys WHERE endpoint IS NOT NULL");
        std::unordered_map<std::string, std::string> endpoints;
        while (statement.step() == sqlite::Step::Row)
            endpoints.emplace(statement.column_text(0), statement.column_text(1));
        return endpoints;
    });
}

}
