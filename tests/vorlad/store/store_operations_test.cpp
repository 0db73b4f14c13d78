/*
 * Exercises Store against a real SQLite file that each test creates in its own temporary
 * directory. The test checks lookups, orderings, uniqueness failures, upserts, route and host
 * bookkeeping, and DNS change notes. The node() and service() helpers derive every id and key from
 * names, so a test can predict each value it will read back. The fixture can also open a second,
 * raw connection to the same file, to read or overwrite columns that the Store calls do not
 * return.
 */
#include "vorlad/store/store.hpp"

#include "../../../vorlad/src/store/sqlite.hpp"
#include "test_support.hpp"

#include <vorla-core/error.hpp>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

namespace vorla::edge {
namespace {

using test::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// The fixed last_seen of 1000 and created_at of 900 let an inserted row compare equal to the one
// read back.
NodeRow node(std::string name, std::string tunnel_ip, NodeStatus status = NodeStatus::Active)
{
    return NodeRow {
        .id = "id-" + name,
        .name = name,
        .public_key = "key-" + name,
        .tunnel_ip = std::move(tunnel_ip),
        .status = status,
        .last_seen = 1000,
        .created_at = 900,
    };
}

// The id is derived from the node id and name. For example, service("id-alpha", "web", ...) gets
// "svc-id-alpha-web", which created_at() later queries by.
ServiceRow service(std::string node_id, std::string name, std::string host, std::optional<std::string> prefix = {})
{
    return ServiceRow {
        .id = "svc-" + node_id + "-" + name,
        .node_id = std::move(node_id),
        .name = std::move(name),
        .host = std::move(host),
        .path_prefix = std::move(prefix),
        .port = 8080,
        .auth = std::nullopt,
    };
}

std::vector<std::string> names(std::vector<NodeRow> const& rows)
{
    std::vector<std::string> result;
    for (auto const& row : rows)
        result.push_back(row.name);
    return result;
}

// Returns the one-line text of a core::Error, or "no error" if fn returns normally. Any other
// exception escapes to the test.
std::string error_of(auto&& fn)
{
    try {
        fn();
    } catch (core::Error const& error) {
        return error.one_line();
    }
    return "no error";
}

class StoreOperations : public testing::Test {
protected:
    // Reads created_at straight from the services table, since the service rows built here carry
    // no such field.
    std::int64_t created_at(std::string_view id)
    {
        auto connection = sqlite::Connection::open(m_path.string(), SQLITE_OPEN_READWRITE);
        sqlite::Statement statement(connection, "SELECT created_at FROM services WHERE id=?1");
        statement.bind_text(1, id);
        EXPECT_EQ(statement.step(), sqlite::Step::Row);
        return statement.column_int64(0);
    }

    // Runs raw SQL on a separate connection, used to plant values that the Store API cannot set.
    void execute(char const* sql)
    {
        sqlite::Connection::open(m_path.string(), SQLITE_OPEN_READWRITE).execute_batch(sql);
    }

    // Members initialise in declaration order: the directory first, then the path inside it, then
    // the store opened on that path.
    TempDir m_dir;
    std::filesystem::path m_path = m_dir / "vorla.db";
    std::shared_ptr<Store> m_store = Store::open(m_path);
};

TEST_F(StoreOperations, EmptyTablesGiveEmptyAnswers)
{
    EXPECT_THAT(m_store->list_nodes(), IsEmpty());
    EXPECT_THAT(m_store->active_nodes(), IsEmpty());
    EXPECT_THAT(m_store->used_tunnel_ips(), IsEmpty());
    EXPECT_THAT(m_store->list_services(), IsEmpty());
    EXPECT_THAT(m_store->active_routes(), IsEmpty());
    EXPECT_THAT(m_store->node_hosts("id-a"), IsEmpty());
    EXPECT_EQ(m_store->node_by_id("id-a"), std::nullopt);
    EXPECT_EQ(m_store->node_by_name("a"), std::nullopt);
    EXPECT_EQ(m_store->node_by_public_key("key-a"), std::nullopt);
    EXPECT_EQ(m_store->token_hash("id-a"), std::nullopt);
    EXPECT_EQ(m_store->service_by_route("a.example", std::nullopt), std::nullopt);
    EXPECT_EQ(m_store->service_by_name("id-a", "web"), std::nullopt);
    EXPECT_FALSE(m_store->count_host_services("a.example"));
    EXPECT_FALSE(m_store->delete_node("id-a"));
    EXPECT_FALSE(m_store->delete_service("id-a", "web"));
}

TEST_F(StoreOperations, InsertedNodeIsFoundByEachUniqueKey)
{
    auto row = node("alpha", "10.100.0.2", NodeStatus::Dead);
    m_store->insert_node(row, "hash-1");
    EXPECT_EQ(m_store->node_by_id("id-alpha"), row);
    EXPECT_EQ(m_store->node_by_name("alpha"), row);
    EXPECT_EQ(m_store->node_by_public_key("key-alpha"), row);
    EXPECT_EQ(m_store->token_hash("id-alpha"), "hash-1");
    // Name lookup is case-sensitive.
    EXPECT_EQ(m_store->node_by_name("Alpha"), std::nullopt);
}

TEST_F(StoreOperations, NodesAreOrderedByTunnelAddressAsText)
{
    m_store->insert_node(node("two", "10.100.0.2"), "h");
    m_store->insert_node(node("ten", "10.100.0.10"), "h");
    m_store->insert_node(node("three", "10.100.0.3", NodeStatus::Dead), "h");
    EXPECT_THAT(names(m_store->list_nodes()), ElementsAre("ten", "two", "three"));
    EXPECT_THAT(names(m_store->active_nodes()), ElementsAre("ten", "two"));
}

TEST_F(StoreOperations, InsertRepeatingAUniqueValueFailsAndWritesNothing)
{
    auto taken = node("alpha", "10.100.0.2");
    m_store->insert_node(taken, "h");
    struct Case {
        NodeRow row;
        char const* message;
    };
    auto fresh = node("beta", "10.100.0.3");
    auto with = [&](auto change) {
        auto row = fresh;
        change(row);
        return row;
    };
    // Each case copies the fresh row and changes exactly one unique column to the taken value. The
    // expected SQLite message names that column.
    Case const cases[] = {
        { with([&](NodeRow& row) { row.id = taken.id; }), "UNIQUE constraint failed: nodes.id" },
        { with([&](NodeRow& row) { row.name = taken.name; }), "UNIQUE constraint failed: nodes.name" },
        { with([&](NodeRow& row) { row.public_key = taken.public_key; }), "UNIQUE constraint failed: nodes.public_key" },
        { with([&](NodeRow& row) { row.tunnel_ip = taken.tunnel_ip; }), "UNIQUE constraint failed: nodes.tunnel_ip" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_of([&] { m_store->insert_node(c.row, "other"); }), c.message);
        // After each failure only the first node remains, and its token hash is still "h". A
        // failed insert leaves neither a row nor a hash behind.
        EXPECT_THAT(m_store->list_nodes(), ElementsAre(taken));
        EXPECT_EQ(m_store->token_hash(taken.id), "h");
    }
}

TEST_F(StoreOperations, UpdatesChangeTheirNodeAndIgnoreUnknownIds)
{
    m_store->insert_node(node("alpha", "10.100.0.2"), "old");
    m_store->insert_node(node("beta", "10.100.0.3"), "beta-hash");
    m_store->set_token_hash("id-alpha", "new");
    m_store->set_last_seen("id-alpha", 5000);
    m_store->set_status("id-alpha", NodeStatus::Dead);

    // Updates for an unknown id neither throw nor touch other rows.
    m_store->set_token_hash("id-missing", "x");
    m_store->set_last_seen("id-missing", 1);
    m_store->set_status("id-missing", NodeStatus::Dead);

    auto alpha = node("alpha", "10.100.0.2", NodeStatus::Dead);
    alpha.last_seen = 5000;
    EXPECT_THAT(m_store->list_nodes(), ElementsAre(alpha, node("beta", "10.100.0.3")));
    EXPECT_EQ(m_store->token_hash("id-alpha"), "new");
    EXPECT_EQ(m_store->token_hash("id-beta"), "beta-hash");

    m_store->set_status("id-alpha", NodeStatus::Active);
    EXPECT_EQ(m_store->node_by_id("id-alpha")->status, NodeStatus::Active);
}

TEST_F(StoreOperations, UsedTunnelAddressesSkipTextsThatAreNotAddresses)
{
    // Only plain dotted quads in range come back. Leading zeros, 256, three parts, a leading
    // space, a /24 suffix, words and the empty text are all skipped.
    char const* texts[] = { "10.100.0.2", "10.100.0.10", "010.100.0.3", "10.100.0.256", "10.100.0",
        " 10.100.0.4", "10.100.0.5/24", "not an address", "", "10.100.000.6" };
    int n = 0;
    for (char const* text : texts) {
        auto status = n % 2 ? NodeStatus::Dead : NodeStatus::Active; // dead nodes' addresses stay taken
        m_store->insert_node(node("n" + std::to_string(n++), text, status), "h");
    }
    std::vector<std::string> found;
    for (auto const& address : m_store->used_tunnel_ips())
        found.push_back(address.to_string());
    EXPECT_THAT(found, UnorderedElementsAre("10.100.0.2", "10.100.0.10"));
}

TEST_F(StoreOperations, DeletingANodeTakesItsServicesAlong)
{
    m_store->insert_node(node("alpha", "10.100.0.2"), "h");
    m_store->insert_node(node("beta", "10.100.0.3"), "h");
    m_store->upsert_service(service("id-alpha", "web", "a.example"));
    m_store->upsert_service(service("id-alpha", "api", "a.example", "/api"));
    m_store->upsert_service(service("id-beta", "web", "b.example"));

    // Deleting returns true once and false after that, and both of alpha's services go with it.
    EXPECT_TRUE(m_store->delete_node("id-alpha"));
    EXPECT_THAT(m_store->list_services(), ElementsAre(service("id-beta", "web", "b.example")));
    EXPECT_FALSE(m_store->count_host_services("a.example"));
    EXPECT_FALSE(m_store->delete_node("id-alpha"));
    EXPECT_THAT(names(m_store->list_nodes()), ElementsAre("beta"));
}

TEST_F(StoreOperations, UpsertKeepsIdAndCreationTimeAndTakesTheRest)
{
    m_store->insert_node(node("alpha", "10.100.0.2"), "h");
    auto first = service("id-alpha", "web", "old.example");
    first.auth = api::Auth { .basic = { api::BasicUser { .user = "u", .password = "$2b$12$x" } } };
    m_store->upsert_service(first);
    EXPECT_EQ(m_store->service_by_name("id-alpha", "web"), first);
    // Sets every service's created_at to 7, so the test can see whether the upsert keeps it.
    execute("UPDATE services SET created_at=7");

    auto second = service("id-alpha", "web", "new.example", "/app");
    second.id = "another-id";
    second.port = 9090;
    m_store->upsert_service(second); // auth absent now: the stored one goes

    auto expected = second;
    expected.id = first.id;
    // The upsert matches on node and name. It keeps the first id and created_at 7 but takes host,
    // prefix and port from the second row, so the old host no longer routes anywhere.
    EXPECT_THAT(m_store->list_services(), ElementsAre(expected));
    EXPECT_EQ(created_at(first.id), 7);
    EXPECT_EQ(m_store->service_by_route("old.example", std::nullopt), std::nullopt);
}

TEST_F(StoreOperations, NewServiceGetsTheClockAsCreationTime)
{
    m_store->insert_node(node("alpha", "10.100.0.2"), "h");
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Whole seconds since the epoch, taken on both sides of the upsert to bracket the stored time.
    auto before = now();
    m_store->upsert_service(service("id-alpha", "web", "a.example"));
    auto after = now();
    EXPECT_GE(created_at("svc-id-alpha-web"), before);
    EXPECT_LE(created_at("svc-id-alpha-web"), after);
}

TEST_F(StoreOperations, UpsertOfARouteHeldElsewhereFailsAndChangesNothing)
{
    m_store->insert_node(node("alpha", "10.100.0.2"), "h");
    m_store->insert_node(node("beta", "10.100.0.3"), "h");
    auto held = service("id-alpha", "web", "a.example", "/app");
    auto other = service("id-beta", "web", "b.example");
    m_store->upsert_service(held);
    m_store->upsert_service(other);

    for (auto const& node_id : { "id-beta", "id-alpha" }) {
        SCOPED_TRACE(node_id);
        // Moving beta's service, or adding a second alpha service, onto alpha's route.
        auto clash = service(node_id, node_id == std::string_view("id-beta") ? "web" : "api", "a.example", "/app");
        // Both clashes hit the host and prefix constraint. The unchanged list shows that beta's
        // service was not moved, even partly.
        EXPECT_EQ(error_of([&] { m_store->upsert_service(clash); }),
            "UNIQUE constraint failed: services.host, services.path_prefix");
        EXPECT_THAT(m_store->list_services(), ElementsAre(held, other));
    }
}

TEST_F(StoreOperations, ServiceWithoutPrefixIsStoredWithTheEmptyText)
{
    m_store->insert_node(node("alpha", "10.100.0.2"), "h");
    auto bare = service("id-alpha", "web", "a.example");
    m_store->upsert_service(bare);
    // A lookup without a prefix finds the bare service, and "/web" does not match it.
    EXPECT_EQ(m_store->service_by_route("a.example", std::nullopt), bare);
    EXPECT_EQ(m_store->service_by_route("a.example", std::string("/web")), std::nullopt);

    // The same host under a prefix is a different route.
    auto prefixed = service("id-alpha", "api", "a.example", "/api");
    m_store->upsert_service(prefixed);
    EXPECT_EQ(m_store->service_by_route("a.example", std::string("/api")), prefixed);
    EXPECT_THAT(m_store->list_services(), ElementsAre(bare, prefixed));
    // The host is listed once even though two services use it.
    EXPECT_THAT(m_store->node_hosts("id-alpha"), ElementsAre("a.example"));
}

TEST_F(StoreOperations, HostCountFollowsTheLastService)
{
    m_store->insert_node(node("alpha", "10.100.0.2"), "h");
    m_store->insert_node(node("beta", "10.100.0.3", NodeStatus::Dead), "h");
    m_store->upsert_service(service("id-alpha", "web", "shared.example"));
    // This host differs in case and has a trailing dot, and it belongs to a dead node.
    m_store->upsert_service(service("id-beta", "web", "Shared.Example.", "/b"));

    EXPECT_TRUE(m_store->delete_service("id-alpha", "web"));
    EXPECT_FALSE(m_store->delete_service("id-alpha", "web"));
    // A dead node's service counts, under any spelling of the host: its A record is the same.
    EXPECT_TRUE(m_store->count_host_services("shared.example"));
    EXPECT_TRUE(m_store->delete_service("id-beta", "web"));
    EXPECT_FALSE(m_store->count_host_services("shared.example"));
}

TEST_F(StoreOperations, ActiveRoutesLeaveOutDeadNodesAndSortByNodeThenService)
{
    m_store->insert_node(node("zulu", "10.100.0.2"), "h");
    m_store->insert_node(node("alpha", "10.100.0.3"), "h");
    m_store->insert_node(node("dead", "10.100.0.4", NodeStatus::Dead), "h");
    auto secured = service("id-zulu", "b", "z.example", "/b");
    secured.auth = api::Auth {};
    secured.port = 65535;
    m_store->upsert_service(secured);
    m_store->upsert_service(service("id-zulu", "a", "z.example"));
    m_store->upsert_service(service("id-alpha", "web", "a.example"));
    m_store->upsert_service(service("id-dead", "web", "d.example"));

    // Routes are sorted by node name, so alpha comes before zulu even though zulu was inserted
    // first with a lower address. The dead node's route is left out. A bare service comes back
    // with no prefix, and port 65535 and the empty Auth survive the round trip.
    EXPECT_THAT(m_store->active_routes(),
        ElementsAre(RouteRow { "alpha", "web", "a.example", std::nullopt, 8080, "10.100.0.3", std::nullopt, "id-alpha" },
            RouteRow { "zulu", "a", "z.example", std::nullopt, 8080, "10.100.0.2", std::nullopt, "id-zulu" },
            RouteRow { "zulu", "b", "z.example", "/b", 65535, "10.100.0.2", api::Auth {}, "id-zulu" }));
}

TEST_F(StoreOperations, CallerTextsNeverBecomeSql)
{
    // The name contains a quote and SQL keywords. It is stored and found verbatim, and the quoted
    // always-true text matches no row.
    auto row = node("x'); DROP TABLE nodes; --", "10.100.0.2");
    m_store->insert_node(row, "h");
    EXPECT_EQ(m_store->node_by_name(row.name), row);
    EXPECT_EQ(m_store->node_by_name("' OR '1'='1"), std::nullopt);
}

}
}

namespace vorla::edge {
namespace {

// Each change becomes "host settle_by" for easy comparison.
std::vector<std::string> dns_change_texts(Store& store)
{
    std::vector<std::string> texts;
    for (auto const& change : store.dns_changes())
        texts.push_back(fmt::format("{} {}", change.host, change.settle_by));
    return texts;
}

// A write answered puts back what was noted before it, so a write still
// unanswered from before (a later settle_by) is kept; the host is forgotten
// only once all it has noted is due.
TEST_F(StoreOperations, DnsChangesKeepAnUnansweredWriteUntilItIsDue)
{
    // The host is stored lower-case without its trailing dot. Noting 400 afterwards returns the
    // earlier 500 and keeps 500, the later time.
    EXPECT_EQ(m_store->note_dns_change("Web.Example.com.", 500), std::nullopt);
    EXPECT_EQ(m_store->note_dns_change("web.example.com", 400), 500);
    EXPECT_THAT(dns_change_texts(*m_store), ElementsAre("web.example.com 500"));
    m_store->restore_dns_change("web.example.com", 500);
    // A time of 499 is before the noted 500, so the entry stays. Forgetting at 500 removes it.
    m_store->forget_dns_change("web.example.com", 499);
    EXPECT_THAT(dns_change_texts(*m_store), ElementsAre("web.example.com 500"));
    m_store->forget_dns_change("web.example.com", 500);
    EXPECT_THAT(dns_change_texts(*m_store), IsEmpty());

    EXPECT_EQ(m_store->note_dns_change("api.example.com", 700), std::nullopt);
    // Restoring nullopt, meaning nothing was noted before, removes the note for that host.
    m_store->restore_dns_change("api.example.com", std::nullopt);
    EXPECT_THAT(dns_change_texts(*m_store), IsEmpty());
}

}
}
