// The node's own files (its private key, the lock that says which agent
// runs, the record and pid files that say where to look, its log and its
// credentials) are taken only from a folder that no other user can change,
// and only as files of this user's own with one link. The real executable
// against a fake edge, with user 65534 as the other user.
#include "vorla/agent/agent_state.hpp"

#include "fake_edge.hpp"
#include "lock_holder.hpp"
#include "node_user.hpp"

#include <matchers.hpp>
#include <netns.hpp>
#include <test_support.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorla::test {
namespace {

constexpr uid_t OTHER_USER = 65534;

struct Owner {
    uid_t user = 0;
    unsigned mode = 0;
};

Owner owner_of(std::filesystem::path const& path)
{
    struct stat status { };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return { status.st_uid, status.st_mode & 07777u };
}

void set_mode(std::filesystem::path const& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

void give_away(std::filesystem::path const& path) { ASSERT_EQ(::lchown(path.c_str(), OTHER_USER, OTHER_USER), 0) << path; }

class StateFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_root())
            GTEST_SKIP() << "needs root to give files and folders to another user";
        m_user.write_node_file("node: home\n");
        std::filesystem::create_directories(dot_vorla());
        set_mode(dot_vorla(), 0700);
    }

    std::filesystem::path home() const { return m_user.home.path(); }
    std::filesystem::path dot_vorla() const { return home() / ".vorla"; }

    ProcessResult vorla(std::vector<std::string> arguments, ProcessOptions options) const
    {
        options.timeout = std::chrono::seconds(30);
        return run_vorla(std::move(arguments), options);
    }

    ProcessResult up(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> arguments { "--server", m_edge.url(), "--token", "t", "--interface",
            unique_name("vtown") };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return vorla(arguments, m_user.options());
    }

    bool edge_was_asked() const { return !m_edge.requests().empty(); }
    bool registered() const
    {
        auto const requests = m_edge.requests();
        return std::any_of(requests.begin(), requests.end(),
            [](RecordedRequest const& request) { return request.target == "/v1/register"; });
    }

    void save_registered_state() const
    {
        node::AgentState state;
        state.private_key = "private";
        state.public_key = "public";
        state.node_id = "n1";
        state.token = "node-token";
        state.server_url = m_edge.url();
        state.save(dot_vorla() / "agent.json");
    }

    FakeEdge m_edge;
    NodeUser m_user;
};

// A folder that another user could change is refused before any request,
// naming the folder, its mode and owner and what to run; nothing is made in
// it. A sticky folder above (as /tmp) is no reason to refuse.
TEST_F(StateFolder, AFolderAnotherUserCouldChangeIsRefusedBeforeAnyRequest)
{
    auto const other_state = home() / "shared" / "agent.json";
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::vector<std::string> command;
        std::string refusal; // empty: taken, and the edge is asked
    };
    auto const folder_refusal = [](std::filesystem::path const& folder, std::string const& rest) {
        return "refusing state folder " + folder.string() + ": " + rest;
    };
    std::vector<Case> const cases {
        { "~/.vorla group-writable with setgid", [&] { set_mode(dot_vorla(), 02775); }, { "up" },
            folder_refusal(dot_vorla(), "it can be written by others (mode 2775), owned by user 0") },
        { "~/.vorla as /tmp", [&] { set_mode(dot_vorla(), 01777); }, { "up", "-d" },
            folder_refusal(dot_vorla(), "it can be written by others (mode 1777), owned by user 0") },
        { "~/.vorla of another user", [&] { give_away(dot_vorla()); }, { "up" },
            folder_refusal(dot_vorla(), "it belongs to user 65534") },
        { "the folder of --state, writable by all",
            [&] {
                std::filesystem::create_directories(other_state.parent_path());
                set_mode(other_state.parent_path(), 0777);
            },
            { "--state", other_state.string(), "up" },
            folder_refusal(other_state.parent_path(), "it can be written by others (mode 0777), owned by user 0") },
        { "HOME writable by all", [&] { set_mode(home(), 0777); }, { "up" },
            folder_refusal(dot_vorla(), home().string() + ", a folder above it, can be written by others (mode 0777)") },
        { "HOME writable by all but sticky", [&] { set_mode(home(), 01777); }, { "up" }, "" },
        { "a registered node's ~/.vorla, group-writable, at down",
            [&] {
                save_registered_state();
                set_mode(dot_vorla(), 0770);
            },
            { "down" }, folder_refusal(dot_vorla(), "it can be written by others (mode 0770)") },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.what);
        set_mode(home(), 0700);
        std::filesystem::remove_all(dot_vorla());
        std::filesystem::remove_all(other_state.parent_path());
        ASSERT_EQ(::mkdir(dot_vorla().c_str(), 0700), 0);
        tried.arrange();
        auto const before = std::vector<std::filesystem::path>(
            std::filesystem::directory_iterator(dot_vorla()), std::filesystem::directory_iterator());
        auto const asked_before = m_edge.requests().size();

        auto result = up(tried.command);
        if (tried.refusal.empty()) {
            EXPECT_THAT(result.err, Not(HasSubstr("refusing state folder"))) << result.err;
            EXPECT_GT(m_edge.requests().size(), asked_before);
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err, HasSubstr(tried.refusal)) << result.err;
        EXPECT_EQ(m_edge.requests().size(), asked_before) << "the edge was asked";
        EXPECT_EQ(std::vector<std::filesystem::path>(
                      std::filesystem::directory_iterator(dot_vorla()), std::filesystem::directory_iterator()),
            before);
    }
}

// A file of the state folder that another user made, or that another name
// also reaches (a hard link), is refused by name and left as it is: never
// taken for the node's own key, lock, log or agent, and no registration
// follows.
TEST_F(StateFolder, AFileOfAnotherUserOrWithAnotherLinkIsRefusedNamedAndLeftAsItIs)
{
    auto const outside = home() / "outside";
    struct Case {
        std::string name;
        bool hard_link; // else another user's file
        std::vector<std::string> command;
        std::string refusal;
    };
    auto const in_folder = [&](std::string const& name) { return (dot_vorla() / name).string(); };
    std::vector<Case> const cases {
        { "agent.json", false, { "up" }, "refusing " + in_folder("agent.json") + ": it belongs to user 65534" },
        { "agent.json", true, { "up", "-d" }, "refusing " + in_folder("agent.json") + ": it has 2 links" },
        { "agent.json.lock", false, { "up" },
            "refusing lock " + in_folder("agent.json.lock") + ": it belongs to user 65534" },
        { "agent.json.lock", true, { "up", "-d" },
            "refusing lock " + in_folder("agent.json.lock") + ": it has 2 links" },
        { "up.log", false, { "up", "-d" }, "refusing " + in_folder("up.log") + ": it belongs to user 65534" },
        { "up.pid", true, { "down" }, "WARN vorla: stop background agent: refusing " + in_folder("up.pid") + ": it has 2 links" },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.name + (tried.hard_link ? " (hard link)" : " (another user's)"));
        std::filesystem::remove_all(dot_vorla());
        ASSERT_EQ(::mkdir(dot_vorla().c_str(), 0700), 0);
        auto const planted = dot_vorla() / tried.name;
        // The state another user planted would give the node their key.
        std::string const content = tried.name == "agent.json"
            ? "{\"private_key\":\"cGxhbnRlZC1wbGFudGVkLXBsYW50ZWQtcGxhbnRlZC0=\",\"public_key\":\"x\"}\n"
            : "planted\n";
        if (tried.hard_link) {
            write_file(outside, content);
            set_mode(outside, 0644);
            std::filesystem::create_hard_link(outside, planted);
        } else {
            write_file(planted, content);
            set_mode(planted, 0666);
            give_away(planted);
        }
        auto const owner = owner_of(planted);
        if (tried.name == "up.pid")
            save_registered_state();

        auto result = up(tried.command);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err, HasSubstr(tried.refusal)) << result.err;
        EXPECT_FALSE(registered()) << result.err;
        EXPECT_EQ(read_file(planted), content);
        EXPECT_EQ(owner_of(planted).user, owner.user);
        EXPECT_EQ(owner_of(planted).mode, owner.mode);
        std::filesystem::remove(outside);
    }
}

// Credentials another user planted name an edge and a token of theirs:
// they are never taken, so no request goes to that edge.
TEST_F(StateFolder, CredentialsOfAnotherUserAreNotTaken)
{
    m_user.save_credentials(m_edge.url(), "planted-token");
    give_away(m_user.credentials());
    auto result = vorla({ "ls" }, m_user.options());
    EXPECT_NE(result.status, 0);
    EXPECT_FALSE(edge_was_asked()) << result.out << result.err;
}

// Whatever the umask, ~/.vorla and a state folder that vorla makes are the
// user's only.
TEST_F(StateFolder, FoldersThatVorlaMakesAre0700WhateverTheUmask)
{
    std::filesystem::remove_all(dot_vorla());
    auto const made = home() / "made" / "deeper";
    for (auto const* mask : { "0", "0777" }) {
        SCOPED_TRACE(mask);
        std::filesystem::remove_all(dot_vorla());
        std::filesystem::remove_all(home() / "made");
        auto options = m_user.options();
        options.timeout = std::chrono::seconds(30);
        auto script = std::string("umask ") + mask + "; \"$0\" \"$@\"";
        auto detached = run_process({ "sh", "-c", script, VORLA_EXECUTABLE, "--server", m_edge.url(), "--token", "t",
                                        "--interface", unique_name("vtmask"), "up", "-d" },
            options);
        EXPECT_EQ(owner_of(dot_vorla()).mode, 0700u) << detached.err;
        auto state = run_process({ "sh", "-c", script, VORLA_EXECUTABLE, "--server", m_edge.url(), "--token", "t",
                                     "--interface", unique_name("vtmask"), "--state", (made / "agent.json").string(), "up" },
            options);
        EXPECT_EQ(owner_of(home() / "made").mode, 0700u) << state.err;
        EXPECT_EQ(owner_of(made).mode, 0700u) << state.err;
    }
}

// `sudo vorla …` from a user's shell keeps the user's HOME: root takes the
// folder of the user who ran sudo as its own, and no other user's.
TEST_F(StateFolder, RootUnderSudoTakesTheFolderOfTheUserWhoRanIt)
{
    give_away(dot_vorla());
    for (auto const& [sudo_uid, taken] : { std::pair { "65534", true }, { "1234", false } }) {
        SCOPED_TRACE(sudo_uid);
        auto const asked_before = m_edge.requests().size();
        auto options = m_user.options();
        options.env["SUDO_UID"] = sudo_uid;
        auto result = vorla({ "--server", m_edge.url(), "--token", "t", "--interface", unique_name("vtsudo"), "up" },
            options);
        EXPECT_EQ(result.status, 1) << result.err;
        if (taken) {
            EXPECT_THAT(result.err, Not(HasSubstr("refusing state folder"))) << result.err;
            EXPECT_GT(m_edge.requests().size(), asked_before) << result.err;
        } else {
            EXPECT_THAT(result.err, HasSubstr("refusing state folder " + dot_vorla().string() + ": it belongs to user 65534"));
            EXPECT_EQ(m_edge.requests().size(), asked_before);
        }
    }
}

// A lock that a process which is no agent holds (a read lock, or a lock
// that no record names) refuses `up`, `up -d` and `down` naming that
// process, rather than being waited on as an agent that is starting.
TEST_F(StateFolder, ALockHeldByAProcessThatIsNoAgentIsRefusedNamingItsPid)
{
    auto const lock = dot_vorla() / "agent.json.lock";
    write_file(lock, "");
    set_mode(lock, 0600);
    struct Case {
        std::string what;
        short type;
        int command; // F_OFD_SETLK or F_SETLK
        std::string refusal;
    };
    std::vector<Case> const cases {
        { "an open file description read lock", F_RDLCK, F_OFD_SETLK, "holds a read lock on it, which no vorla agent takes" },
        { "a POSIX read lock", F_RDLCK, F_SETLK, "holds a read lock on it, which no vorla agent takes" },
        { "a POSIX write lock that no record names", F_WRLCK, F_SETLK, "holds it, but no record names it" },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.what);
        LockHolderProcess holder(lock, tried.command, tried.type);
        ASSERT_TRUE(holder.held());
        auto const refusal = "refusing lock " + lock.string() + ": pid " + std::to_string(holder.pid()) + " " + tried.refusal;
        for (std::vector<std::string> const& command :
            { std::vector<std::string> { "up" }, { "up", "-d" }, { "down" } }) {
            auto result = up(command);
            EXPECT_EQ(result.status, 1) << command.back();
            EXPECT_THAT(result.err, HasSubstr(refusal)) << result.err;
            EXPECT_THAT(result.err, Not(HasSubstr("already starting"))) << result.err;
        }
        EXPECT_FALSE(edge_was_asked());
    }
}

}
}
