// The detached agent and `down` around it, on this machine alone: what `up
// -d` hands to setsid, how `down` reads up.pid, and `down` without a
// registration or without its edge.
#include "vorla/agent/node_agent.hpp"

#include "vorla/agent/agent_state.hpp"

#include <e2e_road.hpp>
#include <test_support.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace vorla {
namespace {

using ::testing::HasSubstr;
using test::read_file;
using test::run_vorla;
using test::TempDir;
using test::write_file;

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A setsid that records what it was given instead of starting anything.
struct RecordingSetsid {
    TempDir dir;

    RecordingSetsid()
    {
        // The token file is written last, under another name first, so that
        // its appearance means the record is complete.
        write_file(dir / "setsid",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\nprintf '%s' \"${VORLA_ENROLLMENT_TOKEN-unset}\" > \""
                + (dir / "token.part").string() + "\"\nmv \"" + (dir / "token.part").string() + "\" \"" + (dir / "token").string()
                + "\"\n");
        std::filesystem::permissions(dir / "setsid", std::filesystem::perms::owner_all);
    }

    std::string path_variable() const { return dir.path().string() + ":/usr/bin:/bin"; }
    std::vector<std::string> arguments() const { return lines_of(read_file(dir / "args")); }
    std::string token() const { return read_file(dir / "token"); }
};

TEST(DetachedUp, HandsTheOptionsToSetsidAndTheTokenOnlyThroughTheEnvironment)
{
    TempDir home;
    RecordingSetsid setsid;
    write_file(home / "vorla.yml", "node: home\n");
    auto const executable = std::filesystem::canonical(VORLA_EXECUTABLE).string();
    auto const node_file = std::filesystem::canonical(home / "vorla.yml").string();

    struct Case {
        std::vector<std::string> arguments;
        test::Environment env;
        std::vector<std::string> handed_over;
        std::string token;
    };
    std::vector<Case> const cases {
        { { "--token", "secret-token", "--server", "  ", "--state", "/tmp/st.json", "up", "-d", "--file", "vorla.yml" },
            {},
            { "--fork", executable, "--file", node_file, "--interface", "wg0", "--heartbeat-secs", "20", "--server",
                "  ", "--state", "/tmp/st.json", "up" },
            "secret-token" },
        { { "--heartbeat-secs", "5", "up", "--detach", "--file", "missing.yml", "--interface", "wgx" },
            {},
            { "--fork", executable, "--file", "missing.yml", "--interface", "wgx", "--heartbeat-secs", "5", "up" },
            "unset" },
        { { "up", "-d", "--server", "http://edge:8443/" },
            { { "VORLA_ENROLLMENT_TOKEN", "from-environment" } },
            { "--fork", executable, "--file", node_file, "--interface", "wg0", "--heartbeat-secs", "20", "--server",
                "http://edge:8443/", "up" },
            "from-environment" },
    };
    for (auto const& c : cases) {
        test::ProcessOptions options;
        options.cwd = home.path();
        options.env = c.env;
        options.env.emplace("VORLA_ENROLLMENT_TOKEN", std::nullopt);
        options.env["HOME"] = home.path().string();
        options.env["PATH"] = setsid.path_variable();
        std::filesystem::remove(setsid.dir / "token");
        auto result = run_vorla(c.arguments, options);
        ASSERT_EQ(result.status, 0) << result.err;
        // up -d does not wait for setsid.
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(setsid.dir / "token"); }));
        EXPECT_EQ(result.out,
            "✓ vorla up started in the background\n  logs:  " + (home / ".vorla" / "up.log").string()
                + "\n  stop:  vorla down\n");
        EXPECT_EQ(setsid.arguments(), c.handed_over);
        EXPECT_EQ(setsid.token(), c.token);
        EXPECT_TRUE(std::filesystem::exists(home / ".vorla" / "up.log"));
        // The starting process loads nothing and records no pid.
        EXPECT_FALSE(std::filesystem::exists(home / ".vorla" / "up.pid"));
    }
}

TEST(DetachedUp, FailsClearlyWithoutSetsid)
{
    TempDir home, empty;
    test::ProcessOptions options;
    options.env = { { "HOME", home.path().string() }, { "PATH", empty.path().string() } };
    auto result = run_vorla({ "up", "-d" }, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error: spawn detached `vorla up` (needs `setsid` from util-linux)\n\nCaused by:\n", 0), 0u)
        << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(DetachedUp, TheBackgroundAgentsFailuresAreAppendedToTheLog)
{
    TempDir home;
    test::ProcessOptions options;
    options.cwd = home.path();
    options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
    auto const log = home / ".vorla" / "up.log";
    for (int run = 1; run <= 2; ++run) {
        auto result = run_vorla({ "up", "-d", "--file", "missing.yml" }, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(test::eventually([&] {
            return std::filesystem::exists(log)
                && lines_of(read_file(log)).size() >= static_cast<std::size_t>(4 * run);
        })) << read_file(log);
    }
    auto const text = read_file(log);
    EXPECT_EQ(test::count_of(text, "Error: load missing.yml\n"), 2u) << text;
}

TEST(PidToStop, OnlyAPositiveDecimalProcessIdThatIsNotOurOwn)
{
    struct Case {
        std::string content;
        std::optional<pid_t> pid;
    };
    std::vector<Case> const cases {
        { "4242", 4242 },
        { " 4242\n", 4242 },
        { "0004242", 4242 },
        { "", std::nullopt },
        { " \n\t", std::nullopt },
        { "-1", std::nullopt },
        { "0", std::nullopt },
        { "+5", std::nullopt },
        { "12abc", std::nullopt },
        { "12 34", std::nullopt },
        { std::to_string(static_cast<long long>(INT_MAX) + 1), std::nullopt },
        { "100", std::nullopt }, // our own
    };
    for (auto const& c : cases)
        EXPECT_EQ(node::pid_to_stop(c.content, 100), c.pid) << "'" << c.content << "'";
}

// `down` on a node whose edge and interface are gone: only up.pid decides
// what is printed before the two warnings.
class DownWithoutItsEdge : public ::testing::Test {
protected:
    void SetUp() override
    {
        node::AgentState state;
        state.private_key = "private";
        state.public_key = "public";
        state.node_id = "n1";
        state.token = "node-token";
        state.server_url = "http://127.0.0.1:1//";
        state.save(m_home / ".vorla" / "agent.json");
    }

    std::filesystem::path pid_file() const { return m_home / ".vorla" / "up.pid"; }

    test::ProcessResult down(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> arguments { "--interface", m_interface, "down" };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        test::ProcessOptions options;
        options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
        return run_vorla(arguments, options);
    }

    TempDir m_home;
    std::string m_interface = test::unique_name("vtnone");
};

TEST_F(DownWithoutItsEdge, ContentThatNamesNoProcessIsRemovedWithoutASignal)
{
    for (std::string content : { "", "  \n", "-1", "0", "12abc", "99999999999" }) {
        write_file(pid_file(), content);
        auto result = down();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "") << "'" << content << "'";
        EXPECT_FALSE(std::filesystem::exists(pid_file())) << "'" << content << "'";
        EXPECT_THAT(result.err, HasSubstr("WARN vorla: deregister failed: error sending request for url "
                                          "(http://127.0.0.1:1/v1/nodes/n1)"));
        EXPECT_THAT(result.err, HasSubstr("WARN vorla: remove wg interface: remove_interface"));
    }
}

TEST_F(DownWithoutItsEdge, ARunningAgentIsSentSigtermAndAStaleNumberStillReported)
{
    test::BackgroundProcess agent({ "sleep", "600" }, {}, m_home / "sleep.log");
    write_file(pid_file(), std::to_string(agent.pid()) + "\n");
    auto result = down();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "✓ stopped background vorla up (pid " + std::to_string(agent.pid()) + ")\n");
    EXPECT_TRUE(agent.wait_for_exit());
    EXPECT_EQ(agent.exit_status(), 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(pid_file()));

    // The agent is gone now and its number names nothing.
    write_file(pid_file(), std::to_string(agent.pid()));
    auto stale = down();
    EXPECT_EQ(stale.status, 0) << stale.err;
    EXPECT_EQ(stale.out, "✓ stopped background vorla up (pid " + std::to_string(agent.pid()) + ")\n");
    EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

TEST_F(DownWithoutItsEdge, NoPidFileMeansNothingToStop)
{
    auto result = down();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(DownWithoutItsEdge, AWithdrawalThatCannotReachTheEdgeFailsAndTouchesNothingElse)
{
    write_file(pid_file(), "4242");
    auto result = down({ "blog" });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: withdraw blog\n\nCaused by:\n    0: error sending request for url "
                               "(http://127.0.0.1:1/v1/nodes/n1/services/blog)",
                  0),
        0u)
        << result.err;
    EXPECT_EQ(read_file(pid_file()), "4242");
}

TEST(Down, ANodeThatNeverRegisteredHasNothingToBringDown)
{
    TempDir home;
    node::AgentState keys_only;
    keys_only.private_key = "private";
    keys_only.public_key = "public";
    for (bool with_keys : { false, true }) {
        if (with_keys)
            keys_only.save(home / ".vorla" / "agent.json");
        for (std::vector<std::string> arguments : { std::vector<std::string> { "down" }, { "down", "blog" } }) {
            test::ProcessOptions options;
            options.env = { { "HOME", home.path().string() } };
            auto result = run_vorla(arguments, options);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "Error: this node is not up (no local state) — nothing to bring down\n");
        }
    }
}

}
}
