#include "vorlad/store/store.hpp"

#include "private_files.hpp"
#include "store_rows.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/own_files.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <sys/stat.h>

namespace vorla::edge {

namespace {

constexpr int busy_timeout_ms = 5000;

constexpr char const* pragma_batch = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";

// Two processes opening a fresh file at once both read it in rollback mode and
// both ask to switch it to WAL; rather than let them deadlock, SQLite refuses
// one at once, without waiting in the busy handler. That one tries again, for
// as long as the busy handler would have waited.
void set_pragmas(sqlite::Connection& connection)
{
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        try {
            connection.execute_batch(pragma_batch);
            return;
        } catch (core::Error const&) {
            bool const busy = (sqlite3_errcode(connection.handle()) & 0xff) == SQLITE_BUSY;
            if (!busy || std::chrono::steady_clock::now() >= give_up)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The body of the services table, shared by its creation and its migration.
constexpr std::string_view service_table_body = R"(
    id TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    path_prefix TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL,
    auth TEXT,
    created_at INTEGER NOT NULL,
    UNIQUE(node_id, name),
    UNIQUE(host, path_prefix),
    FOREIGN KEY(node_id) REFERENCES nodes(id) ON DELETE CASCADE
);
)";

std::string schema_batch()
{
    return std::string(R"(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    public_key TEXT NOT NULL UNIQUE,
    tunnel_ip TEXT NOT NULL UNIQUE,
    token_hash TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    last_seen INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS services ()")
        + std::string(service_table_body) + R"(
CREATE TABLE IF NOT EXISTS node_keys (
    public_key TEXT PRIMARY KEY,
    proof_time INTEGER,
    proof_macs TEXT NOT NULL DEFAULT '',
    endpoint TEXT
);
CREATE TABLE IF NOT EXISTS dns_changes (
    host TEXT PRIMARY KEY,
    settle_by INTEGER NOT NULL
);
)";
}

// Every node's key counts as seen, also those of a file made before keys
// were remembered; once known, a key stays known after its node is gone.
constexpr char const* remember_node_keys = "INSERT OR IGNORE INTO node_keys(public_key) SELECT public_key FROM nodes;";

// An earlier layout named the host column `domain` and had no path prefix.
std::string migration_batch()
{
    return "CREATE TABLE services_new (" + std::string(service_table_body) + R"(
INSERT INTO services_new (id, node_id, name, host, path_prefix, port, auth, created_at)
SELECT id, node_id, name, domain, '', port, auth, created_at FROM services;
DROP TABLE services;
ALTER TABLE services_new RENAME TO services;
)";
}

bool services_has_domain_column(sqlite::Connection& connection)
{
    sqlite::Statement statement(connection, "PRAGMA table_info(services)");
    auto names = read_all(statement, [](sqlite::Statement const& row) { return row.column_text(1); });
    return std::find(names.begin(), names.end(), "domain") != names.end();
}

std::optional<std::string> read_meta(sqlite::Connection& connection, std::string_view key)
{
    sqlite::Statement statement(connection, "SELECT value FROM meta WHERE key=?1");
    statement.bind_text(1, key);
    return read_first(statement, [](sqlite::Statement const& row) { return row.column_text(0); });
}

void write_meta(sqlite::Connection& connection, std::string_view key, std::string_view value)
{
    sqlite::Statement statement(connection, "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2");
    statement.bind_text(1, key);
    statement.bind_text(2, value);
    statement.run();
}

constexpr std::string_view private_key_meta = "server_private_key";
constexpr std::string_view public_key_meta = "server_public_key";

}

Store::Store(std::unique_ptr<sqlite::Connection> connection)
    : m_connection(std::move(connection))
{
}

Store::~Store() = default;

std::shared_ptr<Store> Store::open(std::filesystem::path const& path) { return open_file(path, true); }

std::shared_ptr<Store> Store::open_existing(std::filesystem::path const& path)
{
    // URI names and in-memory databases are SQLite's to find; without the
    // create flag it refuses a missing file itself.
    auto const& name = path.native();
    bool const plain_file = !name.empty() && name != ":memory:" && !name.starts_with("file:");
    // A link counts as there, to be refused by name when it is opened.
    struct stat status { };
    if (plain_file && ::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        std::error_code failure;
        if (path.is_absolute())
            throw core::Error::format(
                "edge database {} does not exist; only `vorla serve` creates it", path.string());
        auto const directory = std::filesystem::current_path(failure);
        throw core::Error::format("edge database {} does not exist: the relative path was taken from the working "
                                  "directory {}; only `vorla serve` creates the database. Run this command in the "
                                  "directory serve runs in, or give `database` an absolute path",
            (directory / path).lexically_normal().string(), directory.string());
    }
    return open_file(path, false);
}

std::shared_ptr<Store> Store::open_file(std::filesystem::path const& path, bool create)
{
    if (create) {
        // A directory that cannot be made shows up as the failure to reach it.
        if (path.has_parent_path())
            core::create_private_directories(path.parent_path());
    }

    auto connection = core::with_context(fmt::format("open db {}", path.string()), [&] {
        auto flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        auto own = keep_database_private(path, create ? CreateDatabase::Yes : CreateDatabase::No);
        // Checked and opened above through no link; SQLite then refuses one
        // that takes the place of any name on the way, its own files' too.
        if (own)
            flags |= SQLITE_OPEN_NOFOLLOW;
        auto opened = sqlite::Connection::open(own.value_or(path).string(), flags);
        opened.set_extended_result_codes();
        opened.set_busy_timeout(busy_timeout_ms);
        return std::make_unique<sqlite::Connection>(std::move(opened));
    });
    set_pragmas(*connection);

    std::shared_ptr<Store> store(new Store(std::move(connection)));
    store->m_path = path;
    store->prepare_schema();
    return store;
}

std::optional<std::string> Store::lost_file()
{
    return locked([&](sqlite::Connection& connection) -> std::optional<std::string> {
        // SQLite compares the file it holds open with what its path names now.
        int moved = 0;
        if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
            return std::nullopt;
        char const* file = sqlite3_db_filename(connection.handle(), "main");
        std::string const name = file && *file ? file : m_path.string();
        struct stat status { };
        if (::stat(name.c_str(), &status) != 0 && errno == ENOENT)
            return fmt::format("database {} was deleted while this process had it open", name);
        return fmt::format("database {} was replaced by another file while this process had it open", name);
    });
}

void Store::check_file()
{
    if (auto lost = lost_file())
        throw core::Error(*lost);
}

void Store::check_own_files()
{
    check_file();
    check_database_private(m_path);
}

void Store::prepare_schema()
{
    locked([](sqlite::Connection& connection) {
        connection.execute_batch(schema_batch().c_str());
        connection.execute_batch(remember_node_keys);
        if (!services_has_domain_column(connection))
            return;
        // One transaction, so an interrupted migration leaves the old table
        // as it was instead of a services_new that blocks every later start.
        // The check is repeated under the write lock: another process may
        // have migrated the file in the meantime.
        sqlite::Transaction transaction(connection);
        if (services_has_domain_column(connection))
            connection.execute_batch(migration_batch().c_str());
        transaction.commit();
    });
}

void Store::transaction(std::function<void()> const& fn)
{
    locked([&](sqlite::Connection& connection) {
        sqlite::Transaction transaction(connection);
        fn();
        transaction.commit();
    });
}

std::optional<std::string> Store::get_meta(std::string_view key)
{
    return locked([&](sqlite::Connection& connection) { return read_meta(connection, key); });
}

void Store::set_meta(std::string_view key, std::string_view value)
{
    locked([&](sqlite::Connection& connection) { write_meta(connection, key, value); });
}

wg::KeyPair Store::server_keypair()
{
    auto private_key = get_meta(private_key_meta);
    auto public_key = get_meta(public_key_meta);
    if (private_key && public_key)
        return wg::KeyPair { .private_key = std::move(*private_key), .public_key = std::move(*public_key) };

    // Both halves are written in one transaction, after reading them again
    // under the write lock, so racing callers (the server and an edge-local
    // command) end with one pair and a crash never leaves half of one.
    return locked([](sqlite::Connection& connection) {
        sqlite::Transaction transaction(connection);
        auto stored_private = read_meta(connection, private_key_meta);
        auto stored_public = read_meta(connection, public_key_meta);
        wg::KeyPair pair;
        if (stored_private && stored_public) {
            pair = wg::KeyPair { .private_key = std::move(*stored_private), .public_key = std::move(*stored_public) };
        } else {
            pair = wg::generate_keypair();
            write_meta(connection, private_key_meta, pair.private_key);
            write_meta(connection, public_key_meta, pair.public_key);
        }
        transaction.commit();
        return pair;
    });
}

}
