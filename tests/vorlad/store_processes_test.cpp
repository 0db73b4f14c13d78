/*
 * Runs the store in separate processes working on one database file. Child forks a process whose
 * body is held back by a pipe: the child reads until end of file, which comes only when the parent
 * closes its write end in start() or the destructor. wait() turns the child's exit into a code.
 * The tests check that two concurrent first opens keep both inserts and agree on one hub key pair,
 * and that a writer blocked by another connection's open transaction waits and then succeeds.
 */
#include "vorlad/store.hpp"

#include "../../vorlad/src/sqlite.hpp"
#include "test_support.hpp"

#include <vorla-core/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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
            // The child drops its copy of the write end, so the parent's close is the only one
            // left to signal end of file.
            close(fds[1]);
            char ignored;
            // read returns 0 at end of file and -1 on error; either ends the wait.
            while (read(fds[0], &ignored, 1) > 0) {
            }
            try {
                body();
            } catch (std::exception const& error) {
                std::fprintf(stderr, "child: %s\n", error.what());
                // _exit skips the destructors and exit handlers copied from the parent, so test
                // state is not torn down twice.
                _exit(1);
            }
            _exit(0);
        }
        close(fds[0]);
        m_start = fds[1];
    }

    ~Child()
    {
        // A child never started is released here, so it runs its body and is reaped rather than
        // left blocked.
        if (m_start >= 0)
            close(m_start);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }

    void start()
    {
        close(m_start);
        m_start = -1;
    }

    int wait()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        // Keeps the destructor from waiting on the same child again.
        m_pid = -1;
        // An exit code, or 128 plus the signal number when the child was killed.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_start = -1;
};

NodeRow node(std::string name, std::string tunnel_ip)
{
    // Every unique field comes from the name, e.g. "alpha" gives "id-alpha" and "key-alpha".
    return NodeRow { .id = "id-" + name, .name = name, .public_key = "key-" + name,
        .tunnel_ip = std::move(tunnel_ip), .status = NodeStatus::Active, .last_seen = 1, .created_at = 1 };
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
            // The child records the hub public key it was given, for the parent to compare.
            test::write_file(dir / ("public-key-" + name), store->server_keypair().public_key);
        };
    };
    // Both children are forked before the parent opens the store.
    Child first(run("alpha", "10.100.0.2"));
    Child second(run("beta", "10.100.0.3"));
    first.start();
    // Started back to back so that the two opens of the fresh file overlap.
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
    // Forked before the parent opens anything.
    Child writer([&] { Store::open(path)->insert_node(node("beta", "10.100.0.3"), "hash"); });

    auto store = Store::open(path);
    auto connection = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock at once and holds it with the uncommitted alpha row.
    connection.execute_batch("BEGIN IMMEDIATE;"
                             "INSERT INTO nodes VALUES ('id-alpha', 'alpha', 'key-alpha', '10.100.0.2', 'h', 'active', 1, 1);");
    writer.start();
    // Long enough for the child to reach its insert and find the file locked;
    // far inside its five-second busy timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Releases the lock; the waiting child's insert can now go through.
    connection.execute_batch("COMMIT");

    EXPECT_EQ(writer.wait(), 0);
    // Both the parent's committed row and the child's row are present.
    EXPECT_THAT(node_names(*store), UnorderedElementsAre("alpha", "beta"));
}

}
}
