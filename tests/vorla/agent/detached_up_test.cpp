// The detached agent and `down` around it, on this machine alone: what `up
// -d` hands to setsid, how `down` reads up.pid, and `down` without a
// registration or without its edge.
#include "vorla/agent/node_agent.hpp"
#include "vorla/agent/up_pid_file.hpp"

#include "vorla/agent/agent_state.hpp"

#include "fake_edge.hpp"
#include "lock_holder.hpp"

#include <e2e_road.hpp>
#include <matchers.hpp>
#include <test_support.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorla::test {
namespace {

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

// A setsid that records what it was given instead of starting anything, and
// says on the hand-over what it is told to say (nothing when empty).
struct RecordingSetsid {
    TempDir dir;

    explicit RecordingSetsid(std::string const& word = "ready\\n")
    {
        // The token file is written last, under another name first, so that
        // its appearance means the record is complete.
        write_file(dir / "setsid",
            "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\nprintf '%s' \"${VORLA_ENROLLMENT_TOKEN-unset}\" > \""
                + (dir / "token.part").string() + "\"\nmv \"" + (dir / "token.part").string() + "\" \"" + (dir / "token").string()
                + "\"\n" + (word.empty() ? "" : "printf '" + word + "' >&\"$VORLA_READY_FD\"\n"));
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
    // up -d checks before it detaches that an edge URL and a token resolve:
    // the node file names the edge, the saved credentials hold a token.
    write_file(home / "vorla.yml", "node: home\nserver: http://edge.example:8443\n");
    std::filesystem::create_directories(home / ".vorla");
    write_file(home / ".vorla" / "credentials", "[default]\nserver = \"\"\ntoken = \"saved-token\"\n");
    auto const executable = std::filesystem::canonical(VORLA_EXECUTABLE).string();
    auto const node_file = std::filesystem::canonical(home / "vorla.yml").string();
    // In a folder of the user's own: one that others can write, as /tmp, is refused.
    auto const state = (home / "st.json").string();

    struct Case {
        std::vector<std::string> arguments;
        test::Environment env;
        std::vector<std::string> handed_over;
        std::string token;
    };
    std::vector<Case> const cases {
        { { "--token", "secret-token", "--server", "  ", "--state", state, "up", "-d", "--file", "vorla.yml" },
            {},
            { "--fork", executable, "--file", node_file, "--interface", "wg0", "--heartbeat-secs", "20", "--server",
                "  ", "--state", state, "up" },
            "secret-token" },
        { { "--heartbeat-secs", "5", "up", "--detach", "--file", "./vorla.yml", "--interface", "wgx" },
            {},
            { "--fork", executable, "--file", node_file, "--interface", "wgx", "--heartbeat-secs", "5", "up" },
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
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(setsid.dir / "token"); }));
        bool const own_state = std::find(c.arguments.begin(), c.arguments.end(), "--state") != c.arguments.end();
        auto const stop = own_state ? "vorla --state " + state + " down" : std::string("vorla down");
        EXPECT_EQ(result.out,
            "✓ vorla up started in the background\n  logs:  " + (home / ".vorla" / "up.log").string()
                + "\n  stop:  " + stop + "\n");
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
    write_file(home / "vorla.yml", "node: home\n");
    test::ProcessOptions options;
    options.cwd = home.path();
    options.env = { { "HOME", home.path().string() }, { "PATH", empty.path().string() } };
    auto result = run_vorla({ "--server", "http://edge.example:8443", "--token", "t", "up", "-d" }, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error: spawn detached `vorla up` (needs `setsid` from util-linux)\n\nCaused by:\n", 0), 0u)
        << result.err;
    EXPECT_EQ(result.out, "");
}

// What the agent would fail on at once fails `up -d` itself, before anything
// is started or logged.
TEST(DetachedUp, ChecksTheNodeFileTheEdgeTheTokenAndTheInterfaceBeforeDetaching)
{
    TempDir home;
    RecordingSetsid setsid;
    write_file(home / "vorla.yml", "node: home\n");
    write_file(home / "broken.yml", "node: [home\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    std::vector<Case> const cases {
        { { "--server", "http://edge:8443", "--token", "t", "up", "-d", "--file", "missing.yml" },
            "Error: load missing.yml\n" },
        { { "--server", "http://edge:8443", "--token", "t", "up", "-d", "--file", "broken.yml" },
            "Error: load broken.yml\n" },
        { { "--token", "t", "up", "-d" }, "Error: no edge URL — run `vorla auth" },
        { { "--server", "http://edge:8443", "up", "-d" }, "Error: no token — run `vorla auth --token <token>`" },
        { { "--server", "http://edge:8443", "--token", "t", "--interface", "", "up", "-d" },
            "Error: invalid interface name \"\"\n" },
        { { "--server", "http://edge:8443", "--token", "t", "--interface", "sixteen-chars-xx", "up", "-d" },
            "Error: invalid interface name \"sixteen-chars-xx\"\n" },
    };
    for (auto const& c : cases) {
        test::ProcessOptions options;
        options.cwd = home.path();
        options.env = { { "HOME", home.path().string() }, { "PATH", setsid.path_variable() },
            { "VORLA_ENROLLMENT_TOKEN", std::nullopt } };
        auto result = run_vorla(c.arguments, options);
        EXPECT_EQ(result.status, 1) << c.error;
        EXPECT_EQ(result.out, "") << c.error;
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        EXPECT_FALSE(std::filesystem::exists(setsid.dir / "args")) << c.error;
        EXPECT_FALSE(std::filesystem::exists(home / ".vorla" / "up.log")) << c.error;
    }
}

// up -d waits for the agent's word: a failing agent's report is shown as the
// foreground `up` would show it, and is in the log too.
TEST(DetachedUp, TheBackgroundAgentsFailureIsShownAndFailsUpDetach)
{
    TempDir home;
    write_file(home / "vorla.yml", "node: home\n");
    test::ProcessOptions options;
    options.cwd = home.path();
    options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
    auto const log = home / ".vorla" / "up.log";
    for (int run = 1; run <= 2; ++run) {
        // Nothing listens there: only the agent, once detached, finds out.
        auto result = run_vorla({ "--server", "http://127.0.0.1:1", "--token", "t", "up", "-d" }, options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "✗ the background agent did not come up\n  logs:  " + log.string() + "\n");
        EXPECT_EQ(result.err, "Error: register with vorlad\n\nCaused by:\n    0: error sending request for url "
                              "(http://127.0.0.1:1/v1/register)\n    1: tcp connect error\n    2: Connection refused\n");
        // The agent tells `up -d` before its report reaches the log.
        std::string logged;
        EXPECT_TRUE(test::eventually([&] {
            logged = read_file(log);
            return logged.ends_with(result.err);
        })) << logged;
        EXPECT_EQ(test::count_of(logged, "Error: register with vorlad\n"), static_cast<std::size_t>(run));
    }
    // Each agent took its pid file with it when it failed.
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(home / ".vorla" / "up.pid"); }));

    // A child that ends without a word (killed before it could say one).
    RecordingSetsid silent("");
    options.env["PATH"] = silent.path_variable();
    auto result = run_vorla({ "--server", "http://127.0.0.1:1", "--token", "t", "up", "-d" }, options);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Error: the background agent ended before it came up, without a report"));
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

// An edge that takes connections and never answers: an `up` against it
// stays in its pre-flight check, pid file written, until it is stopped.
class SilentEdge {
public:
    SilentEdge()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 16) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("silent edge: cannot listen");
        m_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~SilentEdge() { ::close(m_fd); }
    SilentEdge(SilentEdge const&) = delete;
    SilentEdge& operator=(SilentEdge const&) = delete;

    std::string const& url() const { return m_url; }

private:
    int m_fd = -1;
    std::string m_url;
};

// `down` on a node whose edge and interface are gone: up.pid decides what is
// printed before the two warnings; the edge that could not be reached fails
// it, the interface that is not there is only said.
class DownWithoutItsEdge : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(m_home / "vorla.yml", "node: home\n");
        for (auto const& state : { m_home / ".vorla" / "agent.json", m_home / "alpha.json", m_home / "beta.json" })
            registered_state().save(state);
    }

    static node::AgentState registered_state()
    {
        node::AgentState state;
        state.private_key = "private";
        state.public_key = "public";
        state.node_id = "n1";
        state.token = "node-token";
        state.server_url = "http://127.0.0.1:1//";
        return state;
    }

    std::filesystem::path pid_file() const { return m_home / ".vorla" / "up.pid"; }

    test::ProcessResult down(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> arguments { "--interface", m_interface, "down" };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        test::ProcessOptions options;
        options.cwd = m_home.path();
        options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
        return run_vorla(arguments, options);
    }

    // A foreground `up` held in its pre-flight check by the silent edge.
    std::unique_ptr<test::BackgroundProcess> start_up(std::vector<std::string> options = {}) const
    {
        std::vector<std::string> argv { "env", "-C", m_home.path().string(), VORLA_EXECUTABLE, "--server",
            m_edge.url(), "--token", "t" };
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("up");
        return std::make_unique<test::BackgroundProcess>(argv,
            test::Environment { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } },
            m_home / ("up" + std::to_string(m_started++) + ".log"));
    }

    // The pid files in ~/.vorla.
    std::vector<std::string> pid_files() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(m_home / ".vorla")) {
            if (entry.path().extension() == ".pid")
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir m_home;
    SilentEdge m_edge;
    std::string m_interface = test::unique_name("vtnone");
    mutable int m_started = 0;
};

TEST_F(DownWithoutItsEdge, ContentThatNamesNoProcessIsRemovedWithoutASignal)
{
    for (std::string content : { "", "  \n", "-1", "0", "12abc", "99999999999", "4194305" }) {
        write_file(pid_file(), content);
        auto result = down();
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "no background agent running\n") << "'" << content << "'";
        EXPECT_FALSE(std::filesystem::exists(pid_file())) << "'" << content << "'";
        EXPECT_THAT(result.err, HasSubstr("WARN vorla: deregister failed: error sending request for url "
                                          "(http://127.0.0.1:1/v1/nodes/n1)"));
        EXPECT_THAT(result.err, HasSubstr("WARN vorla: wg interface " + m_interface + " is not there — tunnel already down"));
        EXPECT_THAT(result.err, HasSubstr("Error: node not fully down — failed: deregister (see the warnings above)\n"));
    }
}

// A number reused by a process that is no agent of this state, with or
// without a start record beside it: never signalled.
TEST_F(DownWithoutItsEdge, AnUnrelatedProcessUnderTheRecordedPidIsLeftRunning)
{
    test::BackgroundProcess unrelated({ "sleep", "600" }, {}, m_home / "sleep.log");
    auto const record = m_home / ".vorla" / "up.pid.start";
    for (std::optional<std::string> start : { std::optional<std::string>(), std::optional<std::string>("1 x\n") }) {
        write_file(pid_file(), std::to_string(unrelated.pid()));
        std::filesystem::remove(record);
        if (start)
            write_file(record, *start);
        auto result = down();
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "no background agent running\n");
        EXPECT_FALSE(std::filesystem::exists(pid_file()));
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_TRUE(unrelated.running());
    }
}

TEST_F(DownWithoutItsEdge, NoPidFileMeansNothingToStop)
{
    auto result = down();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "no background agent running\n");
}

// A link put in place of a file of the state folder is refused, named, and
// what it points at is left as it was.
TEST_F(DownWithoutItsEdge, LinksInPlaceOfTheLogAndThePidFileAreNotFollowed)
{
    auto const elsewhere = m_home / "elsewhere";
    write_file(elsewhere, "not the agent's\n");
    auto const log = m_home / ".vorla" / "up.log";
    std::filesystem::create_symlink(elsewhere, log);
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    auto started = run_vorla({ "--server", m_edge.url(), "--token", "t", "up", "-d" }, options);
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.err, "Error: open " + log.string() + ": it is a symbolic link, which is not followed; remove it\n");
    EXPECT_TRUE(std::filesystem::is_symlink(log));

    // A pid file that is a link names no agent `down` could trust.
    write_file(elsewhere, std::to_string(::getpid()));
    std::filesystem::create_symlink(elsewhere, pid_file());
    auto result = down();
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("WARN vorla: stop background agent: " + pid_file().string() + " is a symbolic link, which is not followed; remove it"));
    EXPECT_THAT(result.err, HasSubstr("Error: node not fully down — failed: stop background agent, deregister ("));
    EXPECT_TRUE(std::filesystem::is_symlink(pid_file()));
    EXPECT_EQ(read_file(elsewhere), std::to_string(::getpid()));
}

// A FIFO opens only once its other end does, and a read of it waits for a
// writer: neither may hold `up -d` or `down`. The runs' time-outs are only
// the guard against that.
TEST_F(DownWithoutItsEdge, FifosInPlaceOfTheLogAndThePidFileAreRefusedAtOnce)
{
    auto const log = m_home / ".vorla" / "up.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    options.timeout = std::chrono::seconds(30);
    auto started = run_vorla({ "--server", m_edge.url(), "--token", "t", "up", "-d" }, options);
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.err, "Error: open " + log.string() + ": it is a FIFO, not a regular file\n");

    ASSERT_EQ(::mkfifo(pid_file().c_str(), 0600), 0);
    auto result = down();
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
        HasSubstr("WARN vorla: stop background agent: " + pid_file().string() + " is a FIFO, not a regular file"));
    EXPECT_TRUE(std::filesystem::exists(pid_file()));
}

// The agent state and the credentials are read without waiting on a FIFO in
// their place: credentials that cannot be read are passed over, as damaged
// ones are; the state fails `up` and `up -d` with its name.
TEST(Up, AFifoInPlaceOfTheAgentStateOrTheCredentialsEndsUpWithAnError)
{
    FakeEdge edge;
    edge.reply_nodes({});
    edge.reply_check({ true, {} });
    TempDir home;
    write_file(home / "vorla.yml", "node: home\n");
    auto const state = home / ".vorla" / "agent.json";
    std::filesystem::create_directories(state.parent_path());
    ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((home / ".vorla" / "credentials").c_str(), 0600), 0);
    test::ProcessOptions options;
    options.cwd = home.path();
    options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
    options.timeout = std::chrono::seconds(60);
    auto const error = "Error: read " + state.string() + "\n\nCaused by:\n    " + state.string()
        + " is a FIFO, not a regular file\n";
    for (std::vector<std::string> const& up : { std::vector<std::string> { "up" }, { "up", "-d" } }) {
        std::vector<std::string> arguments { "--server", edge.url(), "--token", "t",
            "--interface", test::unique_name("vtfifo") };
        arguments.insert(arguments.end(), up.begin(), up.end());
        auto result = run_vorla(arguments, options);
        EXPECT_EQ(result.status, 1) << up.size();
        EXPECT_TRUE(result.err.ends_with(error)) << result.err;
    }
    for (auto const& request : edge.requests())
        EXPECT_NE(request.target, "/v1/register");
}

TEST_F(DownWithoutItsEdge, EachStatesAgentIsStoppedByTheDownOfThatStateOnly)
{
    auto default_agent = start_up();
    auto alpha = start_up({ "--state", "alpha.json" });
    auto beta = start_up({ "--state", (m_home / "beta.json").string() });
    ASSERT_TRUE(test::eventually([&] { return pid_files().size() == 3; })) << alpha->output() << beta->output();
    auto const names = pid_files();
    EXPECT_EQ(names[0].rfind("up-alpha-", 0), 0u) << names[0];
    EXPECT_EQ(names[1].rfind("up-beta-", 0), 0u) << names[1];
    EXPECT_EQ(names[2], "up.pid");
    EXPECT_EQ(read_file(m_home / ".vorla" / names[0]), std::to_string(alpha->pid()));

    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    auto stopped = run_vorla({ "--state", "alpha.json", "--interface", m_interface, "down" }, options);
    EXPECT_EQ(stopped.out, "✓ stopped background vorla up (pid " + std::to_string(alpha->pid()) + ")\n");
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    EXPECT_TRUE(alpha->wait_for_exit());
    EXPECT_EQ(alpha->exit_status(), 128 + SIGTERM);
    EXPECT_TRUE(beta->running());
    EXPECT_TRUE(default_agent->running());
    EXPECT_EQ(pid_files(), (std::vector<std::string> { names[1], "up.pid" }));

    // The same state under another spelling of its path.
    auto again = run_vorla({ "--state", m_home.path().string() + "/./beta.json", "--interface", m_interface, "down" },
        options);
    EXPECT_EQ(again.out, "✓ stopped background vorla up (pid " + std::to_string(beta->pid()) + ")\n");
    EXPECT_TRUE(beta->wait_for_exit());
    EXPECT_TRUE(default_agent->running());

    auto last = down();
    EXPECT_EQ(last.out, "✓ stopped background vorla up (pid " + std::to_string(default_agent->pid()) + ")\n");
    EXPECT_TRUE(default_agent->wait_for_exit());
    EXPECT_TRUE(pid_files().empty());
}

// An agent that has not registered yet, of a state that holds no
// registration or only its keys, is stopped by the `down` of that state from
// any HOME: left running, it would bring the node up behind it.
TEST_F(DownWithoutItsEdge, AnAgentThatHasNotRegisteredYetIsStoppedByDown)
{
    node::AgentState keys_only;
    keys_only.private_key = "private";
    keys_only.public_key = "public";
    TempDir elsewhere;
    for (bool with_keys : { false, true }) {
        auto const state = m_home / (with_keys ? "keys-only.json" : "fresh.json");
        if (with_keys)
            keys_only.save(state);
        auto up = start_up({ "--state", state.string() });
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(state.string() + ".agent"); }))
            << up->output();
        test::ProcessOptions options;
        options.env = { { "HOME", elsewhere.path().string() }, { "NO_COLOR", "1" } };
        auto result = run_vorla({ "--state", state.string(), "--interface", m_interface, "down" }, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "✓ stopped background vorla up (pid " + std::to_string(up->pid()) + ")\n");
        EXPECT_TRUE(up->wait_for_exit());
        EXPECT_EQ(up->exit_status(), 128 + SIGTERM);
    }
}

// A pid file written before start records were kept: the agent is known by
// its executable and its command line.
TEST_F(DownWithoutItsEdge, AnAgentWithoutAStartRecordIsKnownByItsExecutable)
{
    auto up = start_up();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file()); })) << up->output();
    std::filesystem::remove(m_home / ".vorla" / "up.pid.start");
    auto result = down();
    EXPECT_EQ(result.out, "✓ stopped background vorla up (pid " + std::to_string(up->pid()) + ")\n");
    EXPECT_TRUE(up->wait_for_exit());
    EXPECT_EQ(up->exit_status(), 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

// An agent that `down` may not look at nor signal (another user's): said,
// the pid file kept, the other steps still run, and `down` fails naming the
// step.
TEST_F(DownWithoutItsEdge, AnAgentThatCannotBeSignalledIsReportedAndItsPidFileKept)
{
    SKIP_UNLESS_ABLE(std::string(test::have_root() ? "" : "needs root to run down as another user"));
    auto up = start_up();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file()); })) << up->output();
    using std::filesystem::perms;
    for (auto const& path : { m_home.path(), m_home / ".vorla" })
        std::filesystem::permissions(path, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    // The state and its lock made readable to the other user, who then
    // finds the agent but may not stop it.
    for (auto const* name : { "agent.json", "agent.json.lock" })
        std::filesystem::permissions(m_home / ".vorla" / name, perms::owner_read | perms::owner_write | perms::others_read);

    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    auto result = test::run_process({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        VORLA_EXECUTABLE, "--interface", m_interface, "down" },
        options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("WARN vorla: stop background agent: look at the locks of pid " + std::to_string(up->pid()) + ": Permission denied\n"));
    EXPECT_THAT(result.err, HasSubstr("Error: node not fully down — failed: stop background agent, deregister ("));
    EXPECT_EQ(read_file(pid_file()), std::to_string(up->pid()));
    EXPECT_TRUE(up->running());
}

// A foreground `up` takes its pid file with it when it is stopped or fails,
// unless another agent has written the file since.
TEST_F(DownWithoutItsEdge, AForegroundUpRemovesItsOwnPidFileWhenItEnds)
{
    for (int signal : { SIGTERM, SIGINT }) {
        auto up = start_up();
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file()); })) << up->output();
        EXPECT_EQ(read_file(pid_file()), std::to_string(up->pid()));
        ::kill(up->pid(), signal);
        EXPECT_TRUE(up->wait_for_exit());
        EXPECT_EQ(up->exit_status(), 128 + signal);
        EXPECT_FALSE(std::filesystem::exists(pid_file())) << strsignal(signal);
        EXPECT_FALSE(std::filesystem::exists(m_home / ".vorla" / "up.pid.start"));
    }

    auto replaced = start_up();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file()); })) << replaced->output();
    write_file(pid_file(), "4242");
    replaced->stop();
    EXPECT_EQ(read_file(pid_file()), "4242");
    std::filesystem::remove(pid_file());

    // An edge where nothing listens: `up` fails at its registration.
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    auto failed = run_vorla({ "--server", "http://127.0.0.1:1", "--token", "t", "up" }, options);
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("Error: register with vorlad\n"));
    EXPECT_TRUE(pid_files().empty());
}

// Only a regular file beside the state is its lock: a link, a FIFO or a
// directory in its place refuses `up` and `up -d`, and `down`'s stop,
// named, and is left as it was; no agent runs unlocked.
TEST_F(DownWithoutItsEdge, ALockBesideTheStateOfAnotherKindRefusesUpAndDownNamed)
{
    auto const lock = m_home / ".vorla" / "agent.json.lock";
    auto const elsewhere = m_home / "elsewhere";
    write_file(elsewhere, "not a lock\n");
    struct Case {
        std::string kind;
        std::function<void()> make;
    };
    std::vector<Case> const cases {
        { "a symbolic link, which is not followed; remove it", [&] { std::filesystem::create_symlink(elsewhere, lock); } },
        { "a FIFO, not a regular file", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); } },
        { "a directory, not a regular file", [&] { std::filesystem::create_directory(lock); } },
    };
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    options.timeout = std::chrono::seconds(10);
    for (auto const& c : cases) {
        c.make();
        auto const error = "lock " + lock.string() + ": it is " + c.kind;
        for (std::vector<std::string> const& up : { std::vector<std::string> { "up" }, { "up", "-d" } }) {
            auto arguments = std::vector<std::string> { "--server", m_edge.url(), "--token", "t" };
            arguments.insert(arguments.end(), up.begin(), up.end());
            auto result = run_vorla(arguments, options);
            EXPECT_EQ(result.status, 1) << c.kind;
            EXPECT_EQ(result.out, "") << c.kind;
            EXPECT_TRUE(result.err.ends_with("Error: " + error + "\n")) << result.err;
        }
        auto result = down();
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr("WARN vorla: stop background agent: " + error));
        EXPECT_THAT(result.err, HasSubstr("Error: node not fully down — failed: stop background agent, deregister ("));
        EXPECT_EQ(read_file(elsewhere), "not a lock\n");
        std::filesystem::remove_all(lock);
    }
}

// A state in a folder that cannot be written into has no place for its lock
// (nor for its registration): `up` and `up -d` say so before anything else.
TEST_F(DownWithoutItsEdge, AStateFolderThatCannotBeWrittenIntoRefusesUpNamingTheLock)
{
    SKIP_UNLESS_ABLE(std::string(test::have_root() ? "" : "needs root to run up as another user"));
    using std::filesystem::perms;
    auto const folder = m_home / "read-only";
    std::filesystem::create_directories(folder);
    for (auto const& path : { m_home.path(), folder })
        std::filesystem::permissions(path, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    auto const state = folder / "agent.json";
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    options.timeout = std::chrono::seconds(30);
    for (std::vector<std::string> const& up : { std::vector<std::string> { "up" }, { "up", "-d" } }) {
        std::vector<std::string> arguments { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            VORLA_EXECUTABLE, "--server", m_edge.url(), "--token", "t", "--state", state.string() };
        arguments.insert(arguments.end(), up.begin(), up.end());
        auto result = test::run_process(arguments, options);
        EXPECT_EQ(result.status, 1) << up.size();
        EXPECT_TRUE(result.err.ends_with("Error: lock " + state.string() + ".lock\n\nCaused by:\n    Permission denied\n"))
            << result.err;
    }
}

// Only the lock file beside the state is its lock: one removed, or put back
// from a copy, while its agent runs leaves that agent holding the lock of no
// state. Its record then names a process that holds no lock of the state,
// which decides nothing: `up` takes the state, and `down` signals nothing.
TEST_F(DownWithoutItsEdge, AnAgentWhoseLockFileWasReplacedNoLongerHoldsTheState)
{
    auto const lock = m_home / ".vorla" / "agent.json.lock";
    TempDir elsewhere;
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", elsewhere.path().string() }, { "NO_COLOR", "1" } };
    auto const state = (m_home / ".vorla" / "agent.json").string();
    for (bool put_back : { false, true }) {
        auto up = start_up();
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(m_home / ".vorla" / "agent.json.agent"); }))
            << up->output();
        std::filesystem::remove(lock);
        if (put_back)
            write_file(lock, "");
        auto result = run_vorla({ "--state", state, "--interface", m_interface, "down" }, options);
        EXPECT_EQ(result.out, "no background agent running\n") << result.err;
        EXPECT_TRUE(up->running());
        // An edge where nothing listens: a second agent ends at its
        // registration, past the lock.
        auto second = run_vorla({ "--server", "http://127.0.0.1:1", "--token", "t", "--state", state, "up" }, options);
        EXPECT_EQ(second.status, 1);
        EXPECT_THAT(second.err, HasSubstr("Error: register with vorlad\n")) << second.err;
        up->stop();
    }
}

// The record beside the state removed under its agent: the `down` of that
// HOME, whose pid file names the agent, still stops it.
TEST_F(DownWithoutItsEdge, AnAgentWhoseRecordWasRemovedIsStoppedByItsPidFile)
{
    auto up = start_up();
    auto const record = m_home / ".vorla" / "agent.json.agent";
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record) && std::filesystem::exists(pid_file()); }))
        << up->output();
    std::filesystem::remove(record);
    auto result = down();
    EXPECT_EQ(result.out, "✓ stopped background vorla up (pid " + std::to_string(up->pid()) + ")\n") << result.err;
    EXPECT_TRUE(up->wait_for_exit());
    EXPECT_EQ(up->exit_status(), 128 + SIGTERM);
}

// The record an agent of an earlier build wrote, with a line of its start
// between the pid and the role: the lock decides, and that pid is where to
// look, for the `up` and the `down` of a HOME without a pid file.
TEST_F(DownWithoutItsEdge, AnAgentOfAnEarlierBuildIsFoundByItsRecord)
{
    auto const state = (m_home / ".vorla" / "agent.json").string();
    auto const record = state + ".agent";
    TempDir elsewhere;
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", elsewhere.path().string() }, { "NO_COLOR", "1" } };
    for (std::string const start : { "", "12345 0b7c1f6e-5d2a-4f0e-9a51-3c2d8e7f6a10" }) {
        auto up = start_up();
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record); })) << up->output();
        auto const pid = std::to_string(up->pid());
        write_file(record, pid + "\n" + start + "\nagent\n");

        auto second = run_vorla({ "--server", "http://127.0.0.1:1", "--token", "t", "--state", state, "up" }, options);
        EXPECT_EQ(second.status, 1);
        EXPECT_THAT(second.err, HasSubstr("vorla up is already running for " + state + " (pid " + pid + ")"))
            << second.err;
        auto result = run_vorla({ "--state", state, "--interface", m_interface, "down" }, options);
        EXPECT_EQ(result.out, "✓ stopped background vorla up (pid " + pid + ")\n") << result.err;
        EXPECT_TRUE(up->wait_for_exit());
    }
}

// The lock beside the state is its owner's only: another user who could
// read it could hold a read lock on it, and no agent of the state would
// start while it is held.
TEST_F(DownWithoutItsEdge, AnotherUserCannotHoldTheLockBesideTheState)
{
    SKIP_UNLESS_ABLE(std::string(test::have_root() ? "" : "needs root to lock as another user"));
    using std::filesystem::perms;
    for (auto const& path : { m_home.path(), m_home / ".vorla" })
        std::filesystem::permissions(path, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    options.timeout = std::chrono::seconds(30);
    // An edge where nothing listens: `up` ends at once, its lock made.
    std::vector<std::string> const up { "--server", "http://127.0.0.1:1", "--token", "t", "up" };
    ASSERT_EQ(run_vorla(up, options).status, 1);
    auto const lock = m_home / ".vorla" / "agent.json.lock";
    ASSERT_TRUE(std::filesystem::exists(lock));

    // Another user that opens the lock and tries to hold a read lock on it.
    LockHolderProcess other(lock, F_OFD_SETLK, F_RDLCK, 65534);
    EXPECT_FALSE(other.held()) << "another user holds a read lock on " << lock;
    auto result = run_vorla(up, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, Not(HasSubstr("already starting"))) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Error: register with vorlad\n")) << result.err;
}

// Field 22 of /proc/<pid>/stat and the boot id, which anyone can read.
std::string start_of(pid_t pid)
{
    auto const stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22; ++number)
        fields >> field;
    auto boot = read_file("/proc/sys/kernel/random/boot_id");
    return field + " " + boot.substr(0, boot.find('\n'));
}

// Another user who may write the state's folder forges the record beside
// the state, naming a process of root's whose command line holds `up`. That
// folder is not root's own: root's `up` and `down` refuse it, naming it,
// whatever lies in place of the lock, and nothing is signalled.
TEST_F(DownWithoutItsEdge, AForgedRecordNamingAnotherProcessGetsNothingSignalledAndItsFolderRefused)
{
    SKIP_UNLESS_ABLE(std::string(test::have_root() ? "" : "needs root to write the record as another user"));
    auto const folder = m_home / "shared";
    std::filesystem::create_directories(folder);
    using std::filesystem::perms;
    std::filesystem::permissions(m_home.path(), perms::owner_all | perms::others_exec);
    auto const state = folder / "agent.json";
    registered_state().save(state);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto const refusal = "refusing state folder " + folder.string() + ": it belongs to user 65534";
    struct Case {
        std::string name;
        bool empty_lock; // else no lock file
        bool with_start;
        std::string role;
    };
    for (auto const& c : { Case { "no lock, agent", false, true, "agent" }, Case { "empty lock, agent", true, true, "agent" },
             Case { "empty lock, starting", true, true, "starting" }, Case { "two lines", true, false, "agent" } }) {
        SCOPED_TRACE(c.name);
        test::BackgroundProcess victim({ "sh", "-c", "sleep 600; :", "up" }, {}, m_home / "victim.log");
        auto const record = std::to_string(victim.pid()) + "\n" + (c.with_start ? start_of(victim.pid()) + "\n" : "")
            + c.role + "\n";
        // The other user writes what it likes into the folder, before each
        // command of root's.
        auto forge = [&] {
            std::filesystem::remove(state.string() + ".lock");
            std::filesystem::remove(state.string() + ".agent");
            pid_t const other = ::fork();
            ASSERT_GE(other, 0);
            if (other == 0) {
                bool done = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0
                    && ::setresuid(65534, 65534, 65534) == 0;
                if (done && c.empty_lock)
                    done = ::close(::open((state.string() + ".lock").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) == 0;
                if (done) {
                    int const file = ::open((state.string() + ".agent").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    done = file >= 0
                        && ::write(file, record.data(), record.size()) == static_cast<ssize_t>(record.size());
                }
                ::_exit(done ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(other, &status, 0), other);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        };
        test::ProcessOptions options;
        options.cwd = m_home.path();
        options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
        options.timeout = std::chrono::seconds(60);

        forge();
        auto up = run_vorla({ "--server", "http://127.0.0.1:1", "--token", "t", "--state", state.string(), "up" }, options);
        EXPECT_EQ(up.status, 1);
        EXPECT_THAT(up.err, Not(HasSubstr("already")));
        EXPECT_THAT(up.err, HasSubstr(refusal)) << up.err;

        forge();
        auto down = run_vorla({ "--state", state.string(), "--interface", m_interface, "down" }, options);
        EXPECT_EQ(down.status, 1);
        EXPECT_THAT(down.err, HasSubstr(refusal)) << down.err;
        EXPECT_TRUE(victim.running());
    }
}

// A state folder renamed under its agent: the lock went with it, so the
// state at the old path has no agent, for `up` and `down` alike, whatever
// the pid file here says; the `down` of the new path stops the agent.
TEST_F(DownWithoutItsEdge, AStateFolderRenamedUnderItsAgentTakesItsAgentAlong)
{
    auto const old_state = m_home / "before" / "agent.json";
    auto const new_state = m_home / "after" / "agent.json";
    registered_state().save(old_state);
    auto up = start_up({ "--state", old_state.string() });
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(old_state.string() + ".agent"); }))
        << up->output();
    std::filesystem::rename(m_home / "before", m_home / "after");

    test::ProcessOptions options;
    options.cwd = m_home.path();
    options.env = { { "HOME", m_home.path().string() }, { "NO_COLOR", "1" } };
    auto down_old = run_vorla({ "--state", old_state.string(), "--interface", m_interface, "down" }, options);
    EXPECT_EQ(down_old.status, 1);
    EXPECT_THAT(down_old.err, HasSubstr("this node is not up (no local state)"));
    // An edge where nothing listens: `up` ends at its registration, past
    // the lock.
    auto second = run_vorla(
        { "--server", "http://127.0.0.1:1", "--token", "t", "--state", old_state.string(), "up" }, options);
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("Error: register with vorlad\n")) << second.err;
    EXPECT_TRUE(up->running());

    auto down_new = run_vorla({ "--state", new_state.string(), "--interface", m_interface, "down" }, options);
    EXPECT_EQ(down_new.out, "✓ stopped background vorla up (pid " + std::to_string(up->pid()) + ")\n")
        << down_new.err;
    EXPECT_TRUE(up->wait_for_exit());
    EXPECT_EQ(up->exit_status(), 128 + SIGTERM);
}

// An agent run by a user from an executable given the capability, as
// `vorla install` leaves it, is stopped by that user's `down`: the kernel
// shows its locks to the same executable, though the process would not be
// dumpable on its own.
TEST_F(DownWithoutItsEdge, AUsersCapableAgentIsStoppedByThatUsersDown)
{
    SKIP_UNLESS_ABLE(std::string(test::have_root() ? "" : "needs root to give the executable a capability"));
    TempDir installed;
    auto const vorla = installed / "vorla";
    std::filesystem::copy_file(VORLA_EXECUTABLE, vorla);
    ASSERT_EQ(test::run_process({ "setcap", "cap_net_admin+ep", vorla.string() }).status, 0);
    using std::filesystem::perms;
    std::filesystem::permissions(installed.path(), perms::owner_all | perms::others_read | perms::others_exec);
    auto const home = installed / "home";
    std::filesystem::create_directories(home);
    write_file(home / "vorla.yml", "node: home\n");
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((home / "vorla.yml").c_str(), 65534, 65534), 0);
    auto as_user = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-C",
            home.string(), vorla.string() };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    };
    test::BackgroundProcess up(as_user({ "--server", m_edge.url(), "--token", "t", "up" }),
        test::Environment { { "HOME", home.string() }, { "NO_COLOR", "1" } }, m_home / "capable-up.log");
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(home / ".vorla" / "agent.json.agent"); }))
        << up.output();

    test::ProcessOptions options;
    options.env = { { "HOME", home.string() }, { "NO_COLOR", "1" } };
    auto down = test::run_process(as_user({ "--interface", m_interface, "down" }), options);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "✓ stopped background vorla up (pid " + std::to_string(up.pid()) + ")\n") << down.err;
    EXPECT_TRUE(up.wait_for_exit());
}

// The lock held, as an `up -d` holds it while it starts its agent, and the
// record naming the holder as starting.
class StartingHolder {
public:
    explicit StartingHolder(std::filesystem::path const& state)
        : m_file(::open((state.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        struct flock lock { };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (m_file < 0 || ::fcntl(m_file, F_OFD_SETLK, &lock) != 0)
            throw std::runtime_error("cannot hold the lock of " + state.string());
        write_file(state.string() + ".agent", std::to_string(::getpid()) + "\nstarting\n");
    }
    ~StartingHolder() { ::close(m_file); }
    StartingHolder(StartingHolder const&) = delete;
    StartingHolder& operator=(StartingHolder const&) = delete;

private:
    int m_file = -1;
};

// A foreground `up` that waits for an `up -d` to hand over ends on SIGTERM
// then, as it would at any other moment, not once the wait is over.
TEST_F(DownWithoutItsEdge, SigtermDuringTheHandOverWaitEndsUpAtOnce)
{
    StartingHolder const holder(m_home / ".vorla" / "agent.json");
    auto up = start_up();
    // Past its start, into the wait (which lasts seconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(up->running()) << up->output();
    ::kill(up->pid(), SIGTERM);
    ASSERT_TRUE(up->wait_for_exit());
    EXPECT_EQ(up->exit_status(), 128 + SIGTERM) << up->output();
    EXPECT_THAT(up->output(), Not(HasSubstr("already starting")));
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
