/*
 * Tests how the node agent works out its edge URL and token, its node name, its node file and its
 * state path. Each `resolve_edge` case runs under a fresh temporary HOME, so
 * `~/.vorla/credentials` holds exactly what the case writes. The `outcome` helper turns a result
 * or an error into one string, so a single table can state both. The `given_value` table fixes
 * which values are trimmed, taken as blank or refused, and how a refusal shows the value. The last
 * tests cover loading the node file and the state path.
 */
#include "vorla/agent/node_context.hpp"
#include "vorla/cli/exit_status.hpp"
#include "vorla/cli/given_value.hpp"

#include "test_support.hpp"

#include <vorla-core/error.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorla {
namespace {

using node::Cli;
using node::EdgeTarget;
using node::VorlaFile;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The test counts this file's presence as making the missing-URL case impossible to see on this
// host, so it records a failure instead of a wrong result.
bool host_has_server_file()
{
    return std::filesystem::exists("/etc/vorla/server");
}

// Flattens the result into "url | token" or the error message. A resolve failure must carry a
// chain of exactly one entry, so no context is layered above the message.
std::string outcome(Cli const& cli, VorlaFile const* node_file)
{
    try {
        auto const target = node::resolve_edge(cli, node_file);
        return target.url + " | " + target.token;
    } catch (core::Error const& error) {
        EXPECT_EQ(error.chain().size(), 1u);
        return error.message();
    }
}

// When neither URL nor token is found, this message is expected, not `no_token`: the URL is missed
// first.
constexpr char const* no_url
    = "no edge URL — run `vorla auth --server <url> --token <token>`, or set `server:` in vorla.yml";
constexpr char const* no_token
    = "no token — run `vorla auth --token <token>` (or pass --token / VORLA_ENROLLMENT_TOKEN)";

TEST(ResolveEdge, TakesTheFirstGivenSourceInItsOrder)
{
    struct Case {
        std::string name;
        std::optional<std::string> server;
        std::optional<std::string> token;
        std::optional<std::string> credentials; // text of ~/.vorla/credentials
        std::optional<std::string> file_server; // a node file with this server
        std::string expected;
    };
    // A credentials file whose `[default]` section gives both a server and a token.
    std::string const saved = "[default]\nserver = \"http://saved\"\ntoken = \"saved-token\"\n";
    std::vector<Case> const cases {
        { "option wins", "http://option", "option-token", saved, "http://file", "http://option | option-token" },
        { "blank option is not given", "  \t", std::nullopt, saved, std::nullopt, "http://saved | saved-token" },
        { "credentials before node file", std::nullopt, std::nullopt, saved, "http://file", "http://saved | saved-token" },
        { "node file without credentials", std::nullopt, "t", std::nullopt, "http://file", "http://file | t" },
        { "blank token option falls back", "http://option", " \n", saved, std::nullopt, "http://option | saved-token" },
        { "only ascii blanks trimmed", " http://option\t", "\xC2\xA0t\r\n", std::nullopt, std::nullopt,
            "http://option | \xC2\xA0t" },
        { "damaged credentials ignored", std::nullopt, "t", "not = [toml", "http://file", "http://file | t" },
        { "url found, no token", std::nullopt, std::nullopt, std::nullopt, "http://file", no_token },
        { "node file gives no token", std::nullopt, std::nullopt, "[default]\nserver = \"http://saved\"\n", std::nullopt,
            no_token },
        { "neither: the url is missed first", std::nullopt, std::nullopt, std::nullopt, std::nullopt, no_url },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        // Skipped with a recorded failure, since on such a host a URL would be found and the case
        // would read wrong.
        if (one.expected == no_url && host_has_server_file()) {
            ADD_FAILURE() << "this host has /etc/vorla/server; the missing-URL case cannot be seen here";
            continue;
        }
        // Each case gets its own HOME, so credentials from an earlier case cannot leak into the
        // next.
        TempDir home;
        ScopedEnv home_env("HOME", home.path().c_str());
        if (one.credentials) {
            std::filesystem::create_directories(home / ".vorla");
            write_file(home / ".vorla" / "credentials", *one.credentials);
        }
        Cli cli;
        cli.server = one.server;
        cli.token = one.token;
        VorlaFile node_file;
        // The node file is passed only when the case names a server; otherwise `resolve_edge` gets
        // a null pointer.
        if (one.file_server)
            node_file.server = *one.file_server;
        EXPECT_EQ(outcome(cli, one.file_server ? &node_file : nullptr), one.expected);
    }
}

TEST(ResolveEdge, WorksWithoutHomeFromTheOtherSources)
{
    // With no HOME, the option token and the node file's server still resolve.
    ScopedEnv home_env("HOME", nullptr);
    Cli cli;
    cli.token = "t";
    VorlaFile node_file;
    node_file.server = "http://file";
    EXPECT_EQ(node::resolve_edge(cli, &node_file), (EdgeTarget { "http://file", "t" }));
}

// Only ASCII blanks are trimmed: a value is never cut short at a character
// that shows nothing, and one holding such a character is refused whole,
// naming where it came from.
TEST(GivenValue, TrimsAsciiBlanksOnlyAndRefusesAControlCharacterByItsSource)
{
    // An empty `taken` means the value trims to nothing; an empty `refusal` means the value is
    // accepted.
    struct Case {
        std::string value;
        std::optional<std::string> taken; // nothing: blank
        std::string refusal;              // empty: taken
    };
    std::vector<Case> const cases {
        { " \t a b \r\n", "a b", "" },
        { "\u00A0a\u3000", "\u00A0a\u3000", "" },
        { " \t\v\f", std::nullopt, "" },
        { "", std::nullopt, "" },
        { "tok-ga\xE2\x80\xA8", {}, "src holds a control character: tok-ga\\u2028" },
        { "\xC2\x85http://edge", {}, "src holds a control character: \\u0085http://edge" },
        { "gm-ok\xF3\xA0\x81\xA3", {}, "src holds a control character: gm-ok\\U000e0063" },
        { "a\u200Bb", {}, "src holds a control character: a\\u200bb" },
        { "a\u00ADb ", {}, "src holds a control character: a\\u00adb" },
        { "a\x1b[2J", {}, "src holds a control character: a\\x1b[2J" },
        { "a\nb", {}, "src holds a control character: a\\x0ab" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        // A call either returns, in which case no refusal may be expected, or throws with the
        // usage exit status and exactly the expected one-line text.
        try {
            EXPECT_EQ(node::given_value("src", c.value), c.taken);
            EXPECT_EQ(c.refusal, "");
        } catch (node::ErrorWithStatus const& error) {
            EXPECT_EQ(error.status(), node::USAGE_STATUS);
            EXPECT_EQ(error.one_line(), c.refusal);
        }
    }
    try {
        // With `Shown::Nothing`, the refusal names only the source and leaves the value out.
        node::given_value("--token", "tok\xE2\x80\xA8", node::Shown::Nothing);
        ADD_FAILURE() << "taken";
    } catch (node::ErrorWithStatus const& error) {
        EXPECT_EQ(error.one_line(), "--token holds a control character, which no token has");
    }
}

TEST(NodeName, PrefersTheNodeFileThenTheHostName)
{
    VorlaFile named;
    named.node = "  home\n";
    EXPECT_EQ(node::node_name(named), "home");

    VorlaFile blank;
    blank.node = " \t";
    // The fallback is compared against the kernel's host name, minus the newline that the proc
    // file ends with.
    auto host = test::read_file("/proc/sys/kernel/hostname");
    ASSERT_TRUE(host.ends_with('\n'));
    host.pop_back();
    EXPECT_EQ(node::node_name(blank), host);
}

// Any failure (missing file, unknown key, bad YAML, a directory) yields nullopt and is never
// thrown.
TEST(LoadNodeFileIfPresent, GivesTheFileOnlyWhenItLoads)
{
    TempDir dir;
    write_file(dir / "good.yml", "node: home\nserver: http://edge\n");
    write_file(dir / "unknown-key.yml", "node: home\ncolour: blue\n");
    write_file(dir / "not-yaml.yml", "node: [\n");
    std::filesystem::create_directory(dir / "a-directory");

    auto const good = node::load_node_file_if_present((dir / "good.yml").string());
    ASSERT_TRUE(good);
    EXPECT_EQ(good->node, "home");
    EXPECT_EQ(good->server, "http://edge");
    for (auto name : { "missing.yml", "unknown-key.yml", "not-yaml.yml", "a-directory" })
        EXPECT_EQ(node::load_node_file_if_present((dir / name).string()), std::nullopt) << name;
}

// The failure is wrapped: the first chain entry names the path as given, and the second is the
// system's message.
TEST(LoadNodeFile, PutsTheGivenPathOverTheFailure)
{
    try {
        node::load_node_file("no/such/vorla.yml");
        FAIL() << "loaded";
    } catch (core::Error const& error) {
        ASSERT_EQ(error.chain().size(), 2u);
        EXPECT_EQ(error.chain()[0], "load no/such/vorla.yml");
        EXPECT_EQ(error.chain()[1], "No such file or directory");
    }
}

// A blank option counts as absent, and a given one is trimmed.
TEST(StatePath, TakesTheOptionTrimmedElseTheUserDirectory)
{
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    Cli cli;
    EXPECT_EQ(node::state_path(cli), (home / ".vorla" / "agent.json").string());
    cli.state = "  ";
    EXPECT_EQ(node::state_path(cli), (home / ".vorla" / "agent.json").string());
    cli.state = " relative/agent.json\n";
    EXPECT_EQ(node::state_path(cli), "relative/agent.json");
    // Working out the default path must not create `~/.vorla`.
    EXPECT_FALSE(std::filesystem::exists(home / ".vorla")); // nothing created
}

TEST(StatePath, NeedsHomeOnlyWithoutTheOption)
{
    // HOME is needed only for the default path; once `--state` is given, its absence no longer
    // matters.
    ScopedEnv home_env("HOME", nullptr);
    Cli cli;
    try {
        node::state_path(cli);
        ADD_FAILURE() << "no failure";
    } catch (core::Error const& error) {
        EXPECT_EQ(error.one_line(), "HOME is not set; cannot locate ~/.vorla");
    }
    cli.state = "/var/lib/agent.json";
    EXPECT_EQ(node::state_path(cli), "/var/lib/agent.json");
}

}
}
