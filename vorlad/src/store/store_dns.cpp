/*
 * Keeps one DNS settle deadline per host in the dns_changes table, keyed by host_key of the name.
 * note_dns_change records a deadline and returns the one it replaced, which restore_dns_change can
 * write back to undo that note. forget_dns_change drops a row only once its deadline has passed,
 * and dns_changes lists every row in host order.
 */
#include "store_rows.hpp"
#include "vorlad/ingress/host_name.hpp"

#include <algorithm>

namespace vorla::edge {

// The deadline only moves later. With 200 stored and settle_by 150, 200 stays and 200 is returned.
// With no row and settle_by 150, 150 is inserted and an empty value is returned.
std::optional<std::int64_t> Store::note_dns_change(std::string_view host, std::int64_t settle_by)
{
    std::optional<std::int64_t> previous;
    transaction([&] {
        locked([&](sqlite::Connection& connection) {
            {
                sqlite::Statement read(connection, "SELECT settle_by FROM dns_changes WHERE host=?1");
                read.bind_text(1, host_key(host));
                previous = read_first(read, [](sqlite::Statement const& row) { return row.column_int64(0); });
            }
            sqlite::Statement write(connection,
                "INSERT INTO dns_changes(host,settle_by) VALUES(?1,?2) ON CONFLICT(host) DO UPDATE SET settle_by=?2");
            write.bind_text(1, host_key(host));
            write.bind_int64(2, std::max(settle_by, previous.value_or(settle_by)));
            write.run();
        });
    });
    return previous;
}

// An empty previous means note_dns_change inserted the row, so the row is deleted. Otherwise the
// old deadline is written back even when it is earlier than the current one.
void Store::restore_dns_change(std::string_view host, std::optional<std::int64_t> previous)
{
    locked([&](sqlite::Connection& connection) {
        if (!previous) {
            sqlite::Statement statement(connection, "DELETE FROM dns_changes WHERE host=?1");
            statement.bind_text(1, host_key(host));
            statement.run();
            return;
        }
        sqlite::Statement statement(connection, "UPDATE dns_changes SET settle_by=?2 WHERE host=?1");
        statement.bind_text(1, host_key(host));
        statement.bind_int64(2, *previous);
        statement.run();
    });
}

std::vector<DnsChangeRow> Store::dns_changes()
{
    return locked([](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "SELECT host, settle_by FROM dns_changes ORDER BY host");
        return read_all(statement, [](sqlite::Statement const& row) {
            return DnsChangeRow { .host = row.column_text(0), .settle_by = row.column_int64(1) };
        });
    });
}

// A deadline still ahead stays: settle_by 500 with now 400 deletes nothing, and an unknown host is
// a no-op.
void Store::forget_dns_change(std::string_view host, std::int64_t now)
{
    locked([&](sqlite::Connection& connection) {
        sqlite::Statement statement(connection, "DELETE FROM dns_changes WHERE host=?1 AND settle_by<=?2");
        statement.bind_text(1, host_key(host));
        statement.bind_int64(2, now);
        statement.run();
    });
}

}
