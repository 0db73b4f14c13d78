/*
 * Wraps SQLite connections, statements and transactions, turning each failure into core::Error
 * with SQLite's message. A Connection caches prepared statements keyed by SQLite's copy of their
 * text. A Statement borrows one through prepared() on construction and returns it through keep()
 * on destruction. keep() resets a cached statement for reuse and finalizes any other. Transaction
 * begins on construction and rolls back in its destructor unless commit() succeeded. Statements
 * hold a reference to their Connection, so each must be destroyed before it.
 */
#include "sqlite.hpp"

#include "vorla-core/error.hpp"

#include <sqlite3.h>

#include <utility>

namespace vorla::edge::sqlite {

using core::Error;

namespace {

Error database_error(sqlite3* handle)
{
    // sqlite3_errmsg reports the handle's latest error, so this is called straight after the
    // failing call, before the handle is used again.
    return Error(sqlite3_errmsg(handle));
}

std::string_view type_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    case SQLITE_NULL:
        return "NULL";
    }
    return "unknown";
}

}

Connection Connection::open(std::string const& path, int flags)
{
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands back a handle even on failure, holding the reason.
        Error error = handle ? database_error(handle) : Error(sqlite3_errstr(rc));
        // Closing a null handle does nothing, so both branches release whatever the open left
        // behind.
        sqlite3_close(handle);
        throw error;
    }
    return Connection(handle);
}

namespace {

// More distinct texts than the store has would mean texts built from values;
// past this many they are finalized after use instead of kept.
constexpr std::size_t max_kept_statements = 64;

}

Connection::Connection(Connection&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr))
    , m_prepared(std::move(other.m_prepared))
{
    // The map is cleared so the moved-from object's close() finalizes nothing a second time; its
    // handle is already null.
    other.m_prepared.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        // This finalizes this connection's own statements and closes its handle before taking over
        // the other's.
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_prepared = std::move(other.m_prepared);
        other.m_prepared.clear();
    }
    return *this;
}

Connection::~Connection()
{
    close();
}

void Connection::close()
{
    // Statements in use are handed back before their call returns, so once
    // the kept ones are finalized the close cannot be refused.
    for (auto& [sql, kept] : m_prepared)
        sqlite3_finalize(kept.statement);
    m_prepared.clear();
    sqlite3_close(m_handle);
}

sqlite3_stmt* Connection::prepared(std::string_view sql)
{
    auto kept = m_prepared.find(sql);
    // A kept statement still held by another Statement object is not shared; a fresh one is
    // prepared instead.
    if (kept != m_prepared.end() && !kept->second.in_use) {
        kept->second.in_use = true;
        return kept->second.statement;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
            nullptr)
        != SQLITE_OK)
        throw database_error(m_handle);
    // Kept under SQLite's copy of its text, which keep() finds it by; a text
    // already kept (in use) leaves this one to be finalized after use.
    if (statement && m_prepared.size() < max_kept_statements)
        m_prepared.try_emplace(sqlite3_sql(statement), Kept { .statement = statement, .in_use = true });
    return statement;
}

void Connection::keep(sqlite3_stmt* statement)
{
    if (!statement) // the text held no statement
        return;
    // The lookup is by the statement's own text, then matched by pointer, so a duplicate prepared
    // while the kept one was busy is finalized instead of replacing it.
    auto kept = m_prepared.find(std::string_view(sqlite3_sql(statement)));
    if (kept == m_prepared.end() || kept->second.statement != statement) {
        sqlite3_finalize(statement);
        return;
    }
    // A failed step's error was reported by step(); reset repeats it.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    kept->second.in_use = false;
}

void Connection::set_busy_timeout(int milliseconds)
{
    if (sqlite3_busy_timeout(m_handle, milliseconds) != SQLITE_OK)
        throw database_error(m_handle);
}

void Connection::set_extended_result_codes()
{
    if (sqlite3_extended_result_codes(m_handle, 1) != SQLITE_OK)
        throw database_error(m_handle);
}

void Connection::execute_batch(char const* sql)
{
    char* message = nullptr;
    int rc = sqlite3_exec(m_handle, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // sqlite3_exec allocates the message; it is copied into the error before being freed.
        Error error(message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        throw error;
    }
}

std::int64_t Connection::changes() const
{
    return sqlite3_changes64(m_handle);
}

Statement::Statement(Connection& connection, std::string_view sql)
    : m_connection(connection)
    , m_statement(connection.prepared(sql))
{
}

Statement::~Statement()
{
    // The destructor runs also when a step threw, so the statement goes back reset even after a
    // failure.
    m_connection.keep(m_statement);
}

void Statement::bind_text(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may be a temporary that is gone
    // before step().
    if (sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        throw database_error(m_connection.handle());
}

void Statement::bind_int64(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK)
        throw database_error(m_connection.handle());
}

void Statement::bind_null(int index)
{
    if (sqlite3_bind_null(m_statement, index) != SQLITE_OK)
        throw database_error(m_connection.handle());
}

Step Statement::step()
{
    switch (sqlite3_step(m_statement)) {
    case SQLITE_ROW:
        return Step::Row;
    case SQLITE_DONE:
        return Step::Done;
    default:
        throw database_error(m_connection.handle());
    }
}

void Statement::run()
{
    while (step() == Step::Row) {
    }
}

void Statement::check_type(int index, int expected) const
{
    if (index < 0 || index >= sqlite3_column_count(m_statement))
        throw Error::format("column index {} out of range", index);
    // No conversion is allowed: an INTEGER column read as text throws instead of being turned into
    // digits.
    int actual = sqlite3_column_type(m_statement, index);
    if (actual != expected)
        throw Error::format("invalid column type {} at index {}, expected {}", type_name(actual), index,
            type_name(expected));
}

std::string Statement::column_text(int index) const
{
    return std::string(column_view(index));
}

std::string_view Statement::column_view(int index) const
{
    check_type(index, SQLITE_TEXT);
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, index));
    // A null pointer for a TEXT column is either an out-of-memory failure, thrown, or an empty
    // value, returned as an empty view.
    if (!text) {
        if (sqlite3_errcode(m_connection.handle()) == SQLITE_NOMEM)
            throw database_error(m_connection.handle());
        return {};
    }
    return { text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index)) };
}

std::optional<std::string> Statement::column_optional_text(int index) const
{
    if (index >= 0 && index < sqlite3_column_count(m_statement)
        && sqlite3_column_type(m_statement, index) == SQLITE_NULL)
        return std::nullopt;
    return column_text(index);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const
{
    if (index >= 0 && index < sqlite3_column_count(m_statement)
        && sqlite3_column_type(m_statement, index) == SQLITE_NULL)
        return std::nullopt;
    return column_int64(index);
}

std::int64_t Statement::column_int64(int index) const
{
    check_type(index, SQLITE_INTEGER);
    return sqlite3_column_int64(m_statement, index);
}

Transaction::Transaction(Connection& connection)
    : m_connection(connection)
{
    // IMMEDIATE takes the write lock at once, so contention waits here under the busy timeout or
    // fails before any statement runs.
    m_connection.execute_batch("BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    if (!m_open)
        return;
    try {
        m_connection.execute_batch("ROLLBACK");
    } catch (core::Error const&) {
        // A failed statement may already have ended the transaction.
    }
}

void Transaction::commit()
{
    m_connection.execute_batch("COMMIT");
    // The flag is cleared only after COMMIT succeeds; if COMMIT throws, the destructor still
    // issues ROLLBACK.
    m_open = false;
}

}
