#include "fleet_store.hpp"

#include <vorla-wg/keys.hpp>
#include <vorlad/store/store.hpp>
#include <vorla-api/tokens.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>

namespace vorla::fleet {

namespace {

constexpr std::uint32_t NETWORK = (10u << 24) | (100u << 16);
constexpr std::uint32_t HUB = NETWORK | 1;
constexpr std::uint32_t BROADCAST = NETWORK | 0xffff;

// The database opened beside the store's own rules. The store commits every
// statement by itself; thousands of rows go in one transaction here instead,
// or seeding would take a minute of fsyncs on a slow disk.
class Database {
public:
    explicit Database(std::filesystem::path const& path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            fail("open");
        // Foreign-key enforcement in SQLite applies per connection, so it has to be switched on
        // for this connection too.
        run("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    }
    // Copies are deleted, so each handle is closed exactly once.
    ~Database() { sqlite3_close(m_db); }
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;

    void run(char const* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(sql);
    }
    // sqlite3_errmsg describes the most recent failed call on this connection, so fail must run
    // straight after the call that failed.
    [[noreturn]] void fail(std::string_view what) const
    {
        throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(m_db)));
    }
    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

}

void seed_nodes(std::filesystem::path const& database, std::size_t first, std::size_t count,
    std::filesystem::path const& nodes_file)
{
    std::set<std::uint32_t> used;
    // Through the store first, so the schema is its own.
    for (auto const& address : edge::Store::open(database)->used_tunnel_ips())
        used.insert(address.to_uint());
    // The nodes file is opened before the transaction, so a bad path throws before any row is
    // inserted.
    std::ofstream out(nodes_file, std::ios::app);
    if (!out)
        throw std::runtime_error(fmt::format("open {}", nodes_file.string()));

    Database db(database);
    // An IMMEDIATE transaction takes the write lock at once. If anything below throws, COMMIT
    // never runs, and closing the connection rolls the inserts back.
    db.run("BEGIN IMMEDIATE");
    sqlite3_stmt* insert = nullptr;
    // ?6 is bound once and used for both last_seen and created_at, and the status is always the
    // literal 'active'.
    if (sqlite3_prepare_v2(db.handle(),
            "INSERT INTO nodes (id, name, public_key, tunnel_ip, token_hash, status, last_seen, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6)",
            -1, &insert, nullptr)
        != SQLITE_OK)
        db.fail("prepare");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::uint32_t candidate = NETWORK + 1;
    for (std::size_t n = 0; n < count; ++n) {
        while (candidate == HUB || used.contains(candidate))
            ++candidate;
        if (candidate >= BROADCAST)
            throw std::runtime_error("10.100.0.0/16 is full");
        // This token is written in plain text to the nodes file, and only its hash goes into the
        // row. The id is the first 32 characters of a second, separate token.
        auto token = api::generate_token();
        std::string values[] = { api::generate_token().substr(0, 32), fmt::format("fleet-{}", first + n),
            wg::generate_keypair().public_key, boost::asio::ip::address_v4(candidate++).to_string(),
            api::hash_token(token) };
        for (int column = 0; column < 5; ++column)
            sqlite3_bind_text(insert, column + 1, values[column].data(), static_cast<int>(values[column].size()),
                SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 6, now);
        if (sqlite3_step(insert) != SQLITE_DONE)
            db.fail("insert node");
        // The reset lets the same statement step again, and the next iteration rebinds all six
        // parameters.
        sqlite3_reset(insert);
        out << values[0] << ' ' << token << '\n';
    }
    sqlite3_finalize(insert);
    db.run("COMMIT");
}

void mark_all_dead(std::filesystem::path const& database)
{
    // The temporary connection closes as soon as the statement finishes, and the update applies to
    // every row whatever its status.
    Database(database).run("UPDATE nodes SET status='dead'");
}

}
