// `vorla ps` and `vorla ls` as a user runs them, against a fake edge on
// loopback that speaks the edge's JSON; and the age they print.
#include "vorla/agent/status_listing.hpp"

#include "fake_edge.hpp"
#include "node_user.hpp"
#include "process_expectations.hpp"

#include <vorla-core/text.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace vorla {
namespace {

using api::NodesResp;
using api::NodeView;
using api::ServiceView;
using test::FakeEdge;
using test::NodeUser;

// A time in the future reads "0s ago", so listings print the same at any moment.
std::int64_t const soon = std::time(nullptr) + 3600;

// Only trailing newlines are cut; leading or inner blanks are kept, so the name matches what `ps`
// is expected to compare against the node list.
std::string host_name()
{
    auto host = test::read_file("/proc/sys/kernel/hostname");
    while (!host.empty() && host.back() == '\n')
        host.pop_back();
    return host;
}

TEST(FormatAge, SwitchesUnitAtNinetySecondsAndNinetyMinutes)
{
    std::pair<std::int64_t, char const*> const cases[] = {
        { 0, "0s ago" },
        { 89, "89s ago" },
        { 90, "1m ago" },
        { 5399, "89m ago" },
        { 5400, "1h ago" },
        { 7199, "1h ago" },
        { 86400, "24h ago" },
        { -30, "0s ago" },
    };
    for (auto const& [seconds, text] : cases)
        EXPECT_EQ(node::format_age(seconds), text) << seconds;
}

TEST(FormatAgo, ReadsTheAgeAgainstTheWallClock)
{
    EXPECT_EQ(node::format_ago(soon), "0s ago");
    // Three days and a minute back is 259260 s, and 259260 / 3600 = 72.02, which is printed as
    // "72h".
    EXPECT_EQ(node::format_ago(std::time(nullptr) - 3 * 86400 - 60), "72h ago");
    EXPECT_EQ(node::format_ago(std::numeric_limits<std::int64_t>::max()), "0s ago");
    // Now minus the lowest int64 does not fit in an int64, so only the hour unit is checked here,
    // not a number.
    EXPECT_TRUE(node::format_ago(std::numeric_limits<std::int64_t>::min()).ends_with("h ago"));
}

NodesResp listing_with_home(std::string const& name)
{
    return { {
        { "id-0", "other", "10.99.0.3", "dead", 0, {} },
        { "id-1", name, "10.99.0.2", "active", soon,
            { { "web", "app.example.com", "/p", 8080, true }, { "a-long-service", "x.example.com", std::nullopt, 80, false } } },
        { "id-2", name, "10.99.0.9", "dead", soon, {} },
    } };
}

TEST(Ps, ShowsThisNodesFirstEntryWithItsServices)
{
    FakeEdge edge("t");
    edge.reply_nodes(listing_with_home("home"));
    NodeUser user;
    user.write_node_file("node: home\n");
    auto const result = user.run({ "ps", "--server", edge.url(), "--token", "t" });
    // Service names are padded to 12 and followed by one space: "web" gets 10 spaces in all.
    // "a-long-service" is 14 characters, so it gets a single space. The path "/p" is appended to
    // the https URL.
    EXPECT_TRUE(test::succeeded_with(result,
        "node home — 10.99.0.2 (active, 0s ago)\n"
        "    web          https://app.example.com/p  →  :8080  [auth]\n"
        "    a-long-service https://x.example.com  →  :80\n"));
    // `ps` makes exactly one request, the node list, and picks its node from that list itself.
    auto const requests = edge.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/nodes");
}

// The node name is only blanks, so it counts as unset and the kernel host name is used. The edge
// comes from saved credentials rather than flags, and an empty service list prints "(no
// services)".
TEST(Ps, MatchesTheHostNameWhenTheNodeFileNamesNoNode)
{
    FakeEdge edge;
    edge.reply_nodes({ { { "id-1", host_name(), "10.99.0.2", "active", soon, {} } } });
    NodeUser user;
    user.write_node_file("node: '  '\n");
    user.save_credentials(edge.url(), "t");
    auto const result = user.run({ "ps" });
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, fmt::format("node {} — 10.99.0.2 (active, 0s ago)\n    (no services)\n", host_name()));
}

TEST(Ps, SaysSoWhenTheEdgeDoesNotKnowThisNode)
{
    FakeEdge edge;
    edge.reply_nodes(listing_with_home("Home")); // names match exactly, case included
    NodeUser user;
    user.write_node_file("node: home\n");
    // The trailing slash on the server URL is echoed unchanged in the message.
    auto const result = user.run({ "ps", "--server", edge.url() + "/", "--token", "t" });
    EXPECT_TRUE(test::succeeded_with(result, fmt::format("node 'home' is not registered on {}/ — run `vorla up`\n", edge.url())));
}

// When the node file names no node and the host name is blank or not text, the fixed name
// 'vorla-node' is used. It is absent from the empty list, so the not-registered message names it.
TEST(Ps, FallsBackToAFixedNameWithoutAUsableHostName)
{
    FakeEdge edge;
    edge.reply_nodes({});
    std::pair<char const*, std::string> const cases[] = {
        { "blank", " \n" },
        { "not text", "caf\xE9\n" },
    };
    for (auto const& [name, content] : cases) {
        SCOPED_TRACE(name);
        NodeUser user;
        user.write_node_file("node: ''\n");
        test::write_file(user.work / "hostname", content);
        // The bind mount over /proc/sys/kernel/hostname exists only in a private mount namespace.
        // An empty result means that namespace could not be made. GTEST_SKIP then leaves the whole
        // test, not just this case.
        auto const result = test::run_in_mount_namespace(user,
            R"(mount --bind "$PWD/hostname" /proc/sys/kernel/hostname && "$VORLA" ps --server "$EDGE" --token t)",
            { { "EDGE", edge.url() } });
        if (!result)
            GTEST_SKIP() << "needs root for a private mount namespace";
        EXPECT_EQ(result->err, "");
        EXPECT_EQ(result->out, fmt::format("node 'vorla-node' is not registered on {} — run `vorla up`\n", edge.url()));
    }
}

// Saved credentials alone are not enough: the missing vorla.yml fails the command before any
// request reaches the edge.
TEST(Ps, NeedsTheNodeFileEvenWithSavedCredentials)
{
    FakeEdge edge;
    NodeUser user;
    user.save_credentials(edge.url(), "t");
    auto const result = user.run({ "ps" });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: load vorla.yml\n\nCaused by:\n    No such file or directory\n");
    EXPECT_TRUE(edge.requests().empty());
}

TEST(PsAndLs, FailedListingIsReportedUnderQueryEdge)
{
    // The edge accepts only token "right", so "wrong" draws a 401. Its JSON body is quoted
    // verbatim under the "query edge" context for both commands.
    FakeEdge edge("right");
    for (auto command : { "ps", "ls" }) {
        SCOPED_TRACE(command);
        NodeUser user;
        user.write_node_file("node: home\n");
        auto const result = user.run({ command, "--server", edge.url(), "--token", "wrong" });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
            "Error: query edge\n\nCaused by:\n    server returned 401 Unauthorized: {\"error\":\"invalid token\"}\n");
    }
}

TEST(Ls, ListsEveryNodeWithItsServices)
{
    FakeEdge edge("t");
    edge.reply_nodes({ {
        { "id-1", "home", "10.99.0.2", "active", soon, { { "web", "app.example.com", "/p", 8080, true } } },
        { "id-2", "a-twenty-char-name-x", "10.99.100.200", "expired", soon, {} },
    } });
    NodeUser user;
    auto const result = user.run({ "ls", "--server", edge.url(), "--token", "t" });
    EXPECT_TRUE(test::succeeded_with(result,
        "● home             10.99.0.2    active  0s ago\n"
        "    web          https://app.example.com/p  →  :8080  [auth]\n"
        "● a-twenty-char-name-x 10.99.100.200 expired 0s ago\n"
        "    (no services)\n"));
}

// Names from the edge may hold terminal escapes (rows stored before the
// edge checked them, or a hostile edge): they are shown escaped.
TEST(Ls, EscapesControlCharactersInWhatTheEdgeSends)
{
    FakeEdge edge;
    edge.reply_nodes({ {
        { "id-1", "\x1b]0;pwned\x07", "10.99.0.2", "active", soon,
            { { "we\nb", "app.example.com", "/\x1b[2J", 80, false },
                { "evil\u202egnp", "b.example.com", std::nullopt, 81, false } } },
    } });
    NodeUser user;
    auto const result = user.run({ "ls", "--server", edge.url(), "--token", "t" });
    // Padding is measured on the escaped text. "we\x0ab" is 7 characters, so it gets 6 spaces to
    // reach 13. The escaped node name is exactly 16 characters, so it gets one space.
    EXPECT_TRUE(test::succeeded_with(result,
        "● \\x1b]0;pwned\\x07 10.99.0.2    active  0s ago\n"
        "    we\\x0ab      https://app.example.com/\\x1b[2J  →  :80\n"
        "    evil\\u202egnp https://b.example.com  →  :81\n"));
}

// Nor does any character that shows nothing, breaks a line or hides text
// (a node name of tag characters reads "gm-ok" while it spells something
// else) reach the terminal raw, in any field of either listing.
TEST(PsAndLs, ShowEveryCharacterThatShowsNothingEscapedInWhatTheEdgeSends)
{
    struct Case {
        std::string character;
        std::string shown;
    };
    std::vector<Case> const cases {
        { "\u2028", "\\u2028" },
        { "\u2029", "\\u2029" },
        { "\xC2\x85", "\\u0085" },
        { "\U000E0067", "\\U000e0067" },
        { "\u200B", "\\u200b" },
        { "\u2060", "\\u2060" },
        { "\u00AD", "\\u00ad" },
        { "\uFE0F", "\\ufe0f" },
        { "\u180E", "\\u180e" },
        { "\u3164", "\\u3164" },
        { "\u034F", "\\u034f" },
        { "\U0001D173", "\\U0001d173" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shown);
        // The same character is appended to every field of both nodes, so each column's escaping
        // is tested on its own.
        auto const x = c.character;
        FakeEdge edge;
        edge.reply_nodes({ {
            { "id-1", "home", "10.99.0.2" + x, "active" + x, soon,
                { { "web" + x, "app" + x + ".example.com", "/p" + x, 8080, false } } },
            { "id-2", "gm-ok" + x, "10.99.0.3", "dead", soon, {} },
        } });
        NodeUser user;
        user.write_node_file("node: home\n");
        for (auto const* command : { "ls", "ps" }) {
            SCOPED_TRACE(command);
            auto const result = user.run({ command, "--server", edge.url(), "--token", "t" });
            EXPECT_EQ(result.status, 0) << result.err;
            // Line feeds are allowed because the listing itself is made of lines. Any other
            // control character in the output means a raw one leaked through.
            EXPECT_FALSE(core::has_control_character(result.out, core::LineFeeds::Kept)) << result.out;
            for (auto const& shown : { "10.99.0.2" + c.shown, "active" + c.shown, "web" + c.shown,
                     "https://app" + c.shown + ".example.com/p" + c.shown })
                EXPECT_NE(result.out.find(shown), std::string::npos) << result.out;
        }
        // The "gm-ok" node is checked only under `ls`, because `ps` prints just the node named in
        // the node file.
        auto const listed = user.run({ "ls", "--server", edge.url(), "--token", "t" });
        EXPECT_NE(listed.out.find("● gm-ok" + c.shown + " "), std::string::npos) << listed.out;
    }
}

TEST(Ls, SaysSoWhenTheEdgeHasNoNodes)
{
    FakeEdge edge;
    // A bare "{}" body, with no node list in it, is read as no nodes.
    edge.reply("GET /v1/nodes", { 200, "{}" });
    NodeUser user;
    // A node file that does not load is only one source the less.
    user.write_node_file("server: http://127.0.0.1:9\ncolour: blue\n");
    user.save_credentials(edge.url(), "t");
    auto const result = user.run({ "ls" });
    EXPECT_TRUE(test::succeeded_with(result, fmt::format("no nodes registered on {}\n", edge.url())));
}

// Credentials are only one source of the edge: a FIFO in their place is
// passed over at once, as a damaged file is, and never waited on.
TEST(Ls, AFifoInPlaceOfTheCredentialsOrTheNodeFileIsPassedOver)
{
    // Both the credentials file and vorla.yml are FIFOs with no writer.
    FakeEdge edge;
    edge.reply_nodes({});
    NodeUser user;
    std::filesystem::create_directories(user.credentials().parent_path());
    ASSERT_EQ(::mkfifo(user.credentials().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((user.work / "vorla.yml").c_str(), 0600), 0);
    auto options = user.options();
    // The timeout bounds the run, so an open that blocked on a FIFO would fail the test instead of
    // hanging it.
    options.timeout = std::chrono::seconds(30);
    auto const result = test::run_vorla({ "ls", "--server", edge.url(), "--token", "t" }, options);
    EXPECT_TRUE(test::succeeded_with(result, fmt::format("no nodes registered on {}\n", edge.url())));
}

TEST(Ls, ReadsTheHostsEdgeUrlFileTrimmed)
{
    FakeEdge edge;
    edge.reply_nodes({});
    NodeUser user;
    // The file holds the URL with a leading space and tab and two trailing newlines, so the
    // listing reaches the edge only if the command trims them.
    auto const result = test::run_with_server_file(user, " \t" + edge.url() + "\n\n", R"("$VORLA" ls --token t)");
    if (!result)
        GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_TRUE(test::succeeded_with(*result, fmt::format("no nodes registered on {}\n", edge.url())));
}

TEST(Ls, WithoutAnyEdgeUrlSaysHowToGiveOne)
{
    // A server file on this host would supply the URL, and the "no edge URL" error could not
    // occur.
    if (test::host_has_server_file())
        GTEST_SKIP() << "this host has /etc/vorla/server";
    NodeUser user;
    auto const result = user.run({ "ls", "--token", "t" });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
        "Error: no edge URL — run `vorla auth --server <url> --token <token>`, or set `server:` in vorla.yml\n");
}

}
}
