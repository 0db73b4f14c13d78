/*
 * Tests of the edge's SQLite store. They cover opening the file, which creates it and its folders
 * with private modes and gives a fresh file five tables in WAL mode. They cover migrating an older
 * layout whose host column is `domain`, the meta table and hub key pair, and strict decoding of
 * rows. They also check how one connection reuses its prepared statements. Helpers open a second
 * plain connection through the sqlite wrapper to seed rows and read the schema, so each test
 * checks the file itself as well as what the Store returns.
 */
#include "vorlad/store/store.hpp"

#include "../../../vorlad/src/store/sqlite.hpp"
#include "test_support.hpp"

#include <vorla-core/error.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

namespace vorla::edge {
namespace {

using test::TempDir;
using testing::ElementsAre;

// A second, plain connection for setting up and inspecting the file the way
// the store cannot.
sqlite::Connection raw(std::filesystem::path const& path)
{
    // Each call makes a new connection, read-write and creating the file if it is missing, apart
    // from any the Store holds.
    return sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

void execute(std::filesystem::path const& path, char const* sql)
{
    // The connection is a temporary, so it is closed as soon as the batch returns, before the
    // store under test reads the file again.
    raw(path).execute_batch(sql);
}

std::vector<std::string> texts(std::filesystem::path const& path, std::string_view sql)
{
    auto connection = raw(path);
    sqlite::Statement statement(connection, sql);
    std::vector<std::string> rows;
    // Steps until the statement stops giving rows; a NULL in the first column becomes the text
    // "NULL", so a test can tell it from an empty text.
    while (statement.step() == sqlite::Step::Row)
        rows.push_back(statement.column_optional_text(0).value_or("NULL"));
    return rows;
}

std::vector<std::string> schema(std::filesystem::path const& path)
{
    // One text per schema object: its type, name and CREATE text, with coalesce turning the NULL
    // sql of automatic indexes into an empty text; equal lists before and after a reopen show the
    // open altered nothing.
    return texts(path, "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY name");
}

std::vector<std::string> service_columns(std::filesystem::path const& path)
{
    // Column names of services in their declared order, which the migration tests compare in full.
    return texts(path, "SELECT name FROM pragma_table_info('services')");
}

// Returns the Error that Store::open throws; if the open succeeds the test is marked failed and a
// placeholder error is returned, so the caller's checks still run.
core::Error open_error(std::filesystem::path const& path)
{
    try {
        Store::open(path);
    } catch (core::Error const& error) {
        return error;
    }
    ADD_FAILURE() << "opening " << path << " succeeded";
    return core::Error("no error");
}

TEST(StoreOpen, CreatesMissingDirectoriesAndTheFile)
{
    TempDir dir;
    // Three nested folders, none of which exist yet.
    auto path = dir / "var/lib/vorla/vorla.db";
    Store::open(path);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(StoreOpen, BareFileNameCreatesOnlyTheFileInTheWorkingDirectory)
{
    TempDir dir;
    auto previous = std::filesystem::current_path();
    // The working directory is process-wide, so it is switched only around the open and restored
    // before checking.
    std::filesystem::current_path(dir.path());
    Store::open("edge.db");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "edge.db"));
}

std::filesystem::perms mode_of(std::filesystem::path const& path)
{
    return std::filesystem::status(path).permissions();
}

// Under an empty umask, so that only the store's own modes can keep the
// key and the token hashes from other users.
TEST(StoreOpen, KeepsTheDatabaseItsSideFilesAndTheDirectoriesItMakesPrivate)
{
    using std::filesystem::perms;
    TempDir dir;
    // umask returns the old mask, which is put back at the end.
    auto const previous_mask = ::umask(0);
    auto path = dir / "var/lib/vorla/vorla.db";
    {
        auto store = Store::open(path);
        // Forces a write, so the WAL side files exist next to the database when their modes are
        // read.
        store->server_keypair();
        for (auto const& file : { path, dir / "var/lib/vorla/vorla.db-wal", dir / "var/lib/vorla/vorla.db-shm" })
            EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write) << file;
        for (auto const& made : { dir / "var", dir / "var/lib", dir / "var/lib/vorla" })
            EXPECT_EQ(mode_of(made), perms::owner_all) << made;
    }

    // Files of an earlier, careless start are tightened at the next open.
    for (auto const& file : { path, dir / "var/lib/vorla/vorla.db-wal", dir / "var/lib/vorla/vorla.db-shm" }) {
        // A side file that is gone after the store closed is created empty, so all three can be
        // loosened.
        if (!std::filesystem::exists(file))
            test::write_file(file, "");
        // Mode 0644: readable by group and others.
        std::filesystem::permissions(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    }
    auto reopened = Store::open(path);
    // A write again, so the modes are read with the side files in use.
    reopened->server_keypair();
    for (auto const& file : { path, dir / "var/lib/vorla/vorla.db-wal", dir / "var/lib/vorla/vorla.db-shm" })
        EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write) << file;
    ::umask(previous_mask);
}

// Others may add names to a sticky folder but not move ours, so one above
// the database's folder is enough; as the database's own folder it is not,
// since a -wal they add there would be taken for the edge's.
TEST(StoreOpen, AStickyFolderOthersCanWriteMayHoldTheDatabasesFolderButNotTheDatabase)
{
    TempDir dir;
    auto const shared = dir / "shared";
    std::filesystem::create_directory(shared);
    // Mode 1777: sticky and writable by everyone.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::filesystem::create_directory(shared / "own");
    // The database's own folder is private (0700), so only its sticky parent is shared.
    ASSERT_EQ(::chmod((shared / "own").c_str(), 0700), 0);
    Store::open(shared / "own" / "vorla.db");
    EXPECT_TRUE(std::filesystem::is_regular_file(shared / "own" / "vorla.db"));

    auto error = open_error(shared / "vorla.db");
    // The expected text names owner user 0, so this holds only when the test runs as root, since
    // the test itself made the folder; the message ends with the command that would make the
    // folder acceptable.
    EXPECT_EQ(error.one_line(),
        fmt::format("open db {0}/vorla.db: refusing database folder {0}: it can be written by others (mode 1777), "
                    "owned by user 0 (root); run `chmod 700 {0}`",
            shared.string()));
    // The refusal comes before SQLite creates the file.
    EXPECT_FALSE(std::filesystem::exists(shared / "vorla.db"));
}

TEST(StoreOpen, ADirectoryAsPathFailsWithTheOpenContext)
{
    TempDir dir;
    auto const path = dir / "vorla.db";
    std::filesystem::create_directory(path);
    auto error = open_error(path);
    // A folder at the database path gives a chain of two links: the store's "open db" context over
    // SQLite's own message.
    ASSERT_EQ(error.chain().size(), 2u) << error.one_line();
    EXPECT_EQ(error.chain()[0], "open db " + path.string());
    EXPECT_EQ(error.chain()[1], "unable to open database file");
}

TEST(StoreOpen, FreshFileHasTheFiveEmptyTablesAndReopeningChangesNothing)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    auto store = Store::open(path);
    EXPECT_TRUE(store->list_nodes().empty());
    EXPECT_TRUE(store->list_services().empty());
    EXPECT_EQ(store->get_meta("server_public_key"), std::nullopt);
    // Ordered by rowid, that is, by the order the tables were created.
    EXPECT_THAT(texts(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
        ElementsAre("meta", "nodes", "services", "node_keys", "dns_changes"));
    // The journal mode is kept in the file itself, so a separate connection reads it as wal.
    EXPECT_THAT(texts(path, "PRAGMA journal_mode"), ElementsAre("wal"));
    EXPECT_THAT(service_columns(path),
        ElementsAre("id", "node_id", "name", "host", "path_prefix", "port", "auth", "created_at"));

    auto before = schema(path);
    // Closes the first store before the reopen, so the second open sees only the file.
    store.reset();
    Store::open(path);
    EXPECT_EQ(schema(path), before);
}

// The layout before path prefixes existed: the host column was `domain`.
void create_legacy_file(std::filesystem::path const& path, std::string_view host_column)
{
    // {0} puts the given name into the services table; the doubled braces are fmt escapes for
    // single braces in the auth JSON. This layout has no path_prefix column. s1 carries basic auth
    // and s2 a NULL auth.
    auto sql = fmt::format(R"(
CREATE TABLE nodes (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, public_key TEXT NOT NULL UNIQUE,
    tunnel_ip TEXT NOT NULL UNIQUE, token_hash TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active',
    last_seen INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE services (id TEXT PRIMARY KEY, node_id TEXT NOT NULL, name TEXT NOT NULL,
    {0} TEXT NOT NULL UNIQUE, port INTEGER NOT NULL, auth TEXT, created_at INTEGER NOT NULL,
    UNIQUE(node_id, name), FOREIGN KEY(node_id) REFERENCES nodes(id) ON DELETE CASCADE);
INSERT INTO nodes VALUES ('n1', 'alpha', 'key1', '10.100.0.2', 'hash', 'active', 100, 50);
INSERT INTO services VALUES ('s1', 'n1', 'web', 'web.example.com', 8080,
    '{{"basic":[{{"user":"admin","password":"$2b$12$hash"}}]}}', 61);
INSERT INTO services VALUES ('s2', 'n1', 'api', 'api.example.com', 9000, NULL, 62);
)",
        host_column);
    execute(path, sql.c_str());
}

TEST(StoreMigration, RenamesDomainToHostKeepingEveryRowOnce)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    create_legacy_file(path, "domain");

    auto store = Store::open(path);
    // The rebuilt table has host in place of domain, with path_prefix added right after it.
    EXPECT_THAT(service_columns(path),
        ElementsAre("id", "node_id", "name", "host", "path_prefix", "port", "auth", "created_at"));
    api::Auth admin { .basic = { api::BasicUser { .user = "admin", .password = "$2b$12$hash" } } };
    // The rows come back with s2 (api) before s1 (web), which is not the order they were inserted
    // in.
    EXPECT_THAT(store->list_services(),
        ElementsAre(ServiceRow { "s2", "n1", "api", "api.example.com", std::nullopt, 9000, std::nullopt },
            ServiceRow { "s1", "n1", "web", "web.example.com", std::nullopt, 8080, admin }));
    // Since || with NULL gives NULL, the "[]" shows that migrated rows hold an empty text in
    // path_prefix, which list_services above reads as no prefix. created_at survives unchanged.
    EXPECT_THAT(texts(path, "SELECT id || ' ' || created_at || ' [' || path_prefix || ']' FROM services ORDER BY id"),
        ElementsAre("s1 61 []", "s2 62 []"));

    // The new table carries the current constraints, cascade included.
    EXPECT_TRUE(store->delete_node("n1"));
    EXPECT_TRUE(store->list_services().empty());

    auto before = schema(path);
    store.reset();
    Store::open(path);
    // A second open finds nothing left to migrate.
    EXPECT_EQ(schema(path), before);
}

// A file made before keys were remembered: its nodes' keys count as seen
// from the first open on, and a key stays known, with its last proof and
// endpoint, after its node is removed.
TEST(StoreMigration, KeysOfAnExistingFileAreKnownAndOutliveTheirNodes)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    create_legacy_file(path, "domain");

    auto store = Store::open(path);
    // A key already in nodes gets a record with no proof time, no MACs and no endpoint.
    EXPECT_EQ(store->key_record("key1"), (KeyRecord { "key1", std::nullopt, {}, std::nullopt }));
    EXPECT_EQ(store->key_record("key2"), std::nullopt);
    EXPECT_EQ(store->list_services().size(), 2u);

    store->record_proof("key1", 500, "mac-a");
    // Two proofs at the same time 500 keep both MACs.
    store->record_proof("key1", 500, "mac-b");
    store->set_endpoint("key1", "192.0.2.2:51820");
    // key2 has no record yet; the later check shows no endpoint stored for it, even after its node
    // is added.
    store->set_endpoint("key2", "192.0.2.3:51820");
    EXPECT_TRUE(store->delete_node("n1"));
    // Deleting node n1 leaves the key's record intact.
    EXPECT_EQ(store->key_record("key1"), (KeyRecord { "key1", 500, { "mac-a", "mac-b" }, "192.0.2.2:51820" }));
    // A later time, 501, replaces the MAC list with just mac-c instead of adding to it.
    store->record_proof("key1", 501, "mac-c");
    // Adding a node with a new key creates an empty record for that key.
    store->insert_node(NodeRow { "n2", "beta", "key2", "10.100.0.3", NodeStatus::Active, 1, 1 }, "hash");
    store.reset();

    store = Store::open(path);
    EXPECT_EQ(store->key_record("key1"), (KeyRecord { "key1", 501, { "mac-c" }, "192.0.2.2:51820" }));
    EXPECT_EQ(store->key_record("key2"), (KeyRecord { "key2", std::nullopt, {}, std::nullopt }));
    // Only keys that have an endpoint appear in the map.
    EXPECT_EQ(store->key_endpoints(), (std::unordered_map<std::string, std::string> { { "key1", "192.0.2.2:51820" } }));
}

TEST(StoreMigration, AColumnNamedDomainInOtherLettersIsLeftAlone)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    create_legacy_file(path, "Domain");
    Store::open(path);
    // The rename matches `domain` case-sensitively, so nothing is renamed or added.
    EXPECT_THAT(service_columns(path), ElementsAre("id", "node_id", "name", "Domain", "port", "auth", "created_at"));
}

TEST(StoreMigration, AFailedMigrationLeavesTheOldTableAndCanBeRetried)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    create_legacy_file(path, "domain");
    // A service of a node that no longer exists violates the new table's foreign key.
    execute(path, "INSERT INTO services VALUES ('s3', 'gone', 'old', 'old.example.com', 1, NULL, 63)");

    auto error = open_error(path);
    // The open's error is SQLite's constraint text on its own.
    EXPECT_EQ(error.one_line(), "FOREIGN KEY constraint failed");
    auto columns = service_columns(path);
    // The old table is intact with its domain column, so the migration was rolled back as a whole.
    EXPECT_THAT(columns, ElementsAre("id", "node_id", "name", "domain", "port", "auth", "created_at"));
    // No services_new table is left behind to block the next attempt.
    EXPECT_TRUE(texts(path, "SELECT name FROM sqlite_master WHERE name='services_new'").empty());

    execute(path, "DELETE FROM services WHERE id='s3'");
    // Once the orphan row is removed, the same file migrates on the next open.
    auto store = Store::open(path);
    EXPECT_EQ(store->list_services().size(), 2u);
}

TEST(StoreMeta, AbsentKeyIsNoErrorAndTheLastWriteWins)
{
    TempDir dir;
    auto store = Store::open(dir / "vorla.db");
    EXPECT_EQ(store->get_meta("colour"), std::nullopt);
    store->set_meta("colour", "red");
    store->set_meta("colour", "blue");
    EXPECT_EQ(store->get_meta("colour"), "blue");
    // Meta keys match case-sensitively.
    EXPECT_EQ(store->get_meta("COLOUR"), std::nullopt);
}

TEST(StoreKeyPair, IsCreatedOnceAndReadBackUnchanged)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    auto first = Store::open(path)->server_keypair();
    // 44 characters is the base64 length of a 32-byte key.
    EXPECT_EQ(first.private_key.size(), 44u);
    EXPECT_EQ(first.public_key.size(), 44u);

    auto store = Store::open(path);
    // Both halves are stored under these two meta keys, so a later open reads them back.
    EXPECT_EQ(store->get_meta("server_private_key"), first.private_key);
    EXPECT_EQ(store->get_meta("server_public_key"), first.public_key);
    auto second = store->server_keypair();
    EXPECT_EQ(second.private_key, first.private_key);
    EXPECT_EQ(second.public_key, first.public_key);
}

TEST(StoreKeyPair, HalfAPairIsReplacedWhole)
{
    // Run once with only the public half and once with only the private half left over.
    for (std::string_view half : { "server_public_key", "server_private_key" }) {
        SCOPED_TRACE(half);
        TempDir dir;
        auto store = Store::open(dir / "vorla.db");
        store->set_meta(half, "left over");
        auto pair = store->server_keypair();
        // A lone half is not reused; a whole new pair replaces it.
        EXPECT_NE(pair.public_key, "left over");
        EXPECT_NE(pair.private_key, "left over");
        EXPECT_EQ(store->get_meta("server_private_key"), pair.private_key);
        EXPECT_EQ(store->get_meta("server_public_key"), pair.public_key);
    }
}

// Presence decides, not content: two stored empty texts are returned as the pair and nothing is
// generated.
TEST(StoreKeyPair, StoredEmptyTextsCountAsPresent)
{
    TempDir dir;
    auto store = Store::open(dir / "vorla.db");
    store->set_meta("server_private_key", "");
    store->set_meta("server_public_key", "");
    auto pair = store->server_keypair();
    EXPECT_EQ(pair.private_key, "");
    EXPECT_EQ(pair.public_key, "");
}

TEST(StoreRows, OnlyTheExactTextDeadReadsAsDead)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    auto store = Store::open(path);
    execute(path, R"(
INSERT INTO nodes VALUES ('a', 'a', 'ka', '10.100.0.2', 'h', 'dead', 1, 1);
INSERT INTO nodes VALUES ('b', 'b', 'kb', '10.100.0.3', 'h', 'active', 1, 1);
INSERT INTO nodes VALUES ('c', 'c', 'kc', '10.100.0.4', 'h', '', 1, 1);
INSERT INTO nodes VALUES ('d', 'd', 'kd', '10.100.0.5', 'h', 'DEAD', 1, 1);
INSERT INTO nodes VALUES ('e', 'e', 'ke', '10.100.0.6', 'h', 'dead ', 1, 1);
)");
    std::vector<NodeStatus> statuses;
    for (auto const& node : store->list_nodes())
        statuses.push_back(node.status);
    // Only 'dead' maps to Dead; 'active', '', 'DEAD' and 'dead ' all read as Active.
    EXPECT_THAT(statuses,
        ElementsAre(NodeStatus::Dead, NodeStatus::Active, NodeStatus::Active, NodeStatus::Active, NodeStatus::Active));
    // Of the five rows, only b has status 'active', so one node is returned.
    EXPECT_EQ(store->active_nodes().size(), 1u); // the query itself wants 'active'
}

TEST(StoreRows, AuthColumnDecodesStrictly)
{
    struct Case {
        char const* stored;
        std::optional<api::Auth> expected;
    };
    api::Auth empty;
    api::Auth one { .basic = { api::BasicUser { .user = "u", .password = "p" } } };
    Case const decoded[] = {
        { "{}", empty },
        { R"(  {"basic":[{"user":"u","password":"p"}]} )", one },
    };
    for (auto const& c : decoded) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(parse_auth_column(std::string(c.stored)), c.expected);
    }
    // A NULL column means no auth at all, not an empty one.
    EXPECT_EQ(parse_auth_column(std::nullopt), std::nullopt);

    // Rejected: text that is not JSON, two values, a JSON array, and an empty text.
    for (char const* bad : { "not json", "{} {}", "[]", "" }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_auth_column(std::string(bad)), core::Error);
    }
}

// A connection prepares each text once and hands the statement out again:
// each use must start as if freshly prepared.
TEST(StoreStatements, ATextUsedAgainStartsAfresh)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    auto connection = raw(path);
    // WAL mode lets another connection's commit become visible to this one later in the test.
    connection.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(k TEXT PRIMARY KEY)");
    auto insert = [&](std::string_view key) {
        sqlite::Statement statement(connection, "INSERT INTO t VALUES(?1)");
        statement.bind_text(1, key);
        statement.run();
    };
    auto keys = [&] {
        sqlite::Statement statement(connection, "SELECT k FROM t ORDER BY k");
        std::vector<std::string> rows;
        while (statement.step() == sqlite::Step::Row)
            rows.push_back(statement.column_text(0));
        return rows;
    };

    insert("a");
    // The duplicate key makes the statement fail.
    EXPECT_THROW(insert("a"), core::Error);
    // Reusing the same insert text still works after that failed step.
    insert("b"); // after a failed step
    EXPECT_THAT(keys(), ElementsAre("a", "b"));

    {
        sqlite::Statement bound(connection, "SELECT ?1");
        bound.bind_text(1, "x");
        ASSERT_EQ(bound.step(), sqlite::Step::Row);
    }
    sqlite::Statement unbound(connection, "SELECT ?1");
    // Bindings from the earlier use are cleared, so an unbound parameter reads as NULL.
    ASSERT_EQ(unbound.step(), sqlite::Step::Row);
    EXPECT_EQ(unbound.column_optional_text(0), std::nullopt);

    // The same text twice at once, and a use left after its first row: the
    // next use starts at the first row, and holds no snapshot from before.
    {
        sqlite::Statement outer(connection, "SELECT k FROM t ORDER BY k");
        ASSERT_EQ(outer.step(), sqlite::Step::Row);
        // A second use of the same text while outer is open must not move outer's cursor.
        EXPECT_THAT(keys(), ElementsAre("a", "b"));
        // outer still sits on its first row.
        EXPECT_EQ(outer.column_text(0), "a");
    }
    // A commit from another connection.
    raw(path).execute_batch("INSERT INTO t VALUES('c')");
    // The cached select sees the new row, so it held no read snapshot from earlier uses.
    EXPECT_THAT(keys(), ElementsAre("a", "b", "c"));
}

TEST(StoreRows, AnUndecodableOrMistypedColumnFailsTheWholeQuery)
{
    struct Case {
        char const* insert;
        char const* query;
    };
    Case const cases[] = {
        { "INSERT INTO services VALUES ('s2', 'n', 'bad', 'b.example', '', 1, 'not json', 0)", "services" },
        { "INSERT INTO services VALUES ('s2', 'n', 'bad', 'b.example', '', 'eighty', NULL, 0)", "services" },
        { "INSERT INTO services VALUES ('s2', 'n', 'bad', 'b.example', '', 1, X'7B7D', 0)", "services" },
        { "INSERT INTO nodes VALUES ('m', 'm', 'km', '10.100.0.9', 'h', 'active', 'yesterday', 0)", "nodes" },
        { "INSERT INTO nodes VALUES ('m', 'm', 'km', '10.100.0.9', 'h', 'active', 1.5, 0)", "nodes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.insert);
        TempDir dir;
        auto path = dir / "vorla.db";
        auto store = Store::open(path);
        // Valid rows first, so the failure can only come from the added row.
        execute(path, R"(
INSERT INTO nodes VALUES ('n', 'n', 'kn', '10.100.0.2', 'h', 'active', 1, 1);
INSERT INTO services VALUES ('s1', 'n', 'good', 'a.example', '', 1, NULL, 0);
)");
        execute(path, c.insert);
        // A bad services row must fail both readers of services; a bad nodes row must fail both
        // the node list and a lookup by id.
        if (std::string_view(c.query) == "services") {
            EXPECT_THROW(store->list_services(), core::Error);
            EXPECT_THROW(store->active_routes(), core::Error);
        } else {
            EXPECT_THROW(store->list_nodes(), core::Error);
            EXPECT_THROW(store->node_by_id("m"), core::Error);
        }
        // A failed read leaves the store usable.
        EXPECT_TRUE(store->node_by_id("n").has_value());
    }
}

}
}
