#include "vorlad/store/store.hpp"

#include "../../../vorlad/src/store/sqlite.hpp"
#include "test_support.hpp"
#include "vorlad/api/api_error.hpp"
#include "vorlad/api/api_nodes.hpp"
#include "vorlad/config/config.hpp"

#include <vorla-core/error.hpp>
#include <vorla-wg/keys.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>

namespace vorla::edge {
namespace {

using test::TempDir;
using testing::UnorderedElementsAre;

// Another process working on the same database file. It is forked before this
// process opens anything with SQLite, so it shares none of the parent's
// connections or file locks, and it waits for start() before running body.
class Child {
public:
    explicit Child(std::function<void()> const& body)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            close(fds[1]);
            // The start pipes of children forked earlier: holding one open
            // would keep that child waiting until this one ends, and the two
            // would run one after the other instead of at once.
            for (int earlier : start_pipes())
                close(earlier);
            char ignored;
            while (read(fds[0], &ignored, 1) > 0) {
            }
            try {
                body();
            } catch (std::exception const& error) {
                std::fprintf(stderr, "child: %s\n", error.what());
                _exit(1);
            }
            _exit(0);
        }
        close(fds[0]);
        m_start = fds[1];
        start_pipes().push_back(m_start);
    }

    ~Child()
    {
        if (m_start >= 0) {
            forget_start_pipe();
            close(m_start);
        }
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }

    void start()
    {
        forget_start_pipe();
        close(m_start);
        m_start = -1;
    }

    int wait()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static std::vector<int>& start_pipes()
    {
        static std::vector<int> pipes;
        return pipes;
    }
    void forget_start_pipe() { std::erase(start_pipes(), m_start); }

    pid_t m_pid = -1;
    int m_start = -1;
};

NodeRow node(std::string name, std::string tunnel_ip)
{
    return NodeRow { .id = "id-" + name, .name = name, .public_key = "key-" + name, .tunnel_ip = std::move(tunnel_ip), .status = NodeStatus::Active, .last_seen = 1, .created_at = 1 };
}

std::vector<std::string> node_names(Store& store)
{
    std::vector<std::string> names;
    for (auto const& row : store.list_nodes())
        names.push_back(row.name);
    return names;
}

TEST(StoreProcesses, TwoProcessesOpeningOneFreshFileAtOnceLoseNothing)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    auto run = [&](std::string name, std::string tunnel_ip) {
        return [=, &dir] {
            auto store = Store::open(path);
            store->insert_node(node(name, tunnel_ip), "hash");
            test::write_file(dir / ("public-key-" + name), store->server_keypair().public_key);
        };
    };
    Child first(run("alpha", "10.100.0.2"));
    Child second(run("beta", "10.100.0.3"));
    first.start();
    second.start();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    auto store = Store::open(path);
    EXPECT_THAT(node_names(*store), UnorderedElementsAre("alpha", "beta"));
    // Whichever created the hub key pair, both were handed the one that stayed.
    auto public_key = store->server_keypair().public_key;
    EXPECT_EQ(test::read_file(dir / "public-key-alpha"), public_key);
    EXPECT_EQ(test::read_file(dir / "public-key-beta"), public_key);
}

TEST(StoreProcesses, AWriterWaitsWhileAnotherProcessHoldsTheFile)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    Child writer([&] { Store::open(path)->insert_node(node("beta", "10.100.0.3"), "hash"); });

    auto store = Store::open(path);
    auto connection = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    connection.execute_batch("BEGIN IMMEDIATE;"
                             "INSERT INTO nodes VALUES ('id-alpha', 'alpha', 'key-alpha', '10.100.0.2', 'h', 'active', 1, 1);");
    writer.start();
    // Long enough for the child to reach its insert and find the file locked;
    // far inside its five-second busy timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    connection.execute_batch("COMMIT");

    EXPECT_EQ(writer.wait(), 0);
    EXPECT_THAT(node_names(*store), UnorderedElementsAre("alpha", "beta"));
}

// Two processes registering on one database file at once, each wanting
// the same names with keys of its own, one in ascending order and the other
// in descending, so that they keep choosing addresses at the same moments
// and meet on the names in the middle. Each registration is one transaction,
// so no two nodes get one address, and of the two that want a name one
// registers it and the other is answered 409, never the store's error.
TEST(StoreProcesses, RegistrationsFromTwoProcessesSharingOneDatabaseNeitherCollideNorFail)
{
    TempDir dir;
    auto path = dir / "vorla.db";
    constexpr int NAMES = 150;
    auto registrar = [&](std::string who, bool descending) {
        return [=, &dir] {
            VorladConfig config;
            config.database = path.string();
            config.overlay.cidr = "10.100.0.0/16";
            AppState state;
            state.store = Store::open(path);
            state.config = std::make_shared<VorladConfig const>(config);
            int refused = 0;
            for (int i = 0; i < NAMES; ++i) {
                int n = descending ? NAMES - 1 - i : i;
                try {
                    register_blocking(state, api::RegisterReq { fmt::format("node-{}", n), wg::generate_keypair().public_key, std::nullopt }, 1);
                } catch (ApiError const& error) {
                    if (error.status() != 409)
                        throw;
                    ++refused;
                }
            }
            test::write_file(dir / ("refused-" + who), std::to_string(refused));
        };
    };
    Child first(registrar("alpha", false));
    Child second(registrar("beta", true));
    first.start();
    second.start();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    auto nodes = Store::open(path)->list_nodes();
    EXPECT_EQ(nodes.size(), std::size_t(NAMES));
    std::set<std::string> addresses;
    for (auto const& row : nodes)
        addresses.insert(row.tunnel_ip);
    EXPECT_EQ(addresses.size(), nodes.size());
    auto refused = std::stoi(test::read_file(dir / "refused-alpha")) + std::stoi(test::read_file(dir / "refused-beta"));
    EXPECT_EQ(refused, NAMES);
}

}
}
