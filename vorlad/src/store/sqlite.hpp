#pragma once

// A thin owner of SQLite connections and statements for the store. Every
// failure becomes a vorla::core::Error carrying SQLite's own message, so the
// store passes database errors up unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace vorla::edge::sqlite {

class Connection {
public:
    // Opens path with the given SQLITE_OPEN_* flags; the failure carries
    // SQLite's reason and no context.
    static Connection open(std::string const& path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection();

    void set_busy_timeout(int milliseconds);
    void set_extended_result_codes();

    // Runs every statement of sql in order, discarding their rows.
    void execute_batch(char const* sql);

    // Rows changed by the last INSERT, UPDATE or DELETE (cascades excluded).
    std::int64_t changes() const;

    sqlite3* handle() const { return m_handle; }

private:
    friend class Statement;

    struct TextHash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    struct Kept {
        sqlite3_stmt* statement = nullptr;
        bool in_use = false;
    };

    explicit Connection(sqlite3* handle)
        : m_handle(handle)
    {
    }

    // The statement kept for sql, or a new one while that is in use.
    sqlite3_stmt* prepared(std::string_view sql);
    // Takes back a statement that is done with: the kept one reset for its
    // next use, any other finalized.
    void keep(sqlite3_stmt* statement);
    void close();

    sqlite3* m_handle = nullptr;
    // The store's statements are a fixed set of texts, so preparing each once
    // per connection takes the parse off every heartbeat and lookup.
    std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> m_prepared;
};

enum class Step { Row,
    Done };

// One prepared statement of a connection, handed back to it reset with the
// object (so no read snapshot outlives it). Parameters are numbered from 1,
// columns from 0; a column read as a type it does not hold is an error.
class Statement {
public:
    Statement(Connection& connection, std::string_view sql);
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    void bind_text(int index, std::string_view value);
    void bind_int64(int index, std::int64_t value);
    void bind_null(int index);

    Step step();
    // Steps to the end, for statements that return no rows.
    void run();

    std::string column_text(int index) const;
    // The same text without a copy, valid until the next step or reset.
    std::string_view column_view(int index) const;
    std::optional<std::string> column_optional_text(int index) const;
    std::int64_t column_int64(int index) const;
    std::optional<std::int64_t> column_optional_int64(int index) const;

private:
    void check_type(int index, int expected) const;

    Connection& m_connection;
    sqlite3_stmt* m_statement = nullptr;
};

// BEGIN IMMEDIATE on creation; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    ~Transaction();

    void commit();

private:
    Connection& m_connection;
    bool m_open = true;
};

}
