// `vorla auth` and `vorla check` as a user runs them, against a fake edge on
// loopback that speaks the edge's JSON.
#include "fake_edge.hpp"
#include "node_user.hpp"
#include "process_expectations.hpp"
#include "matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace vorla::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using api::CheckResp;
using api::Problem;
using api::Severity;

std::string saved_text(std::string const& server, std::string const& token)
{
    return fmt::format("[default]\nserver = \"{}\"\ntoken = \"{}\"\n", server, token);
}

// Auth with a padded URL that ends in a slash. The credentials file keeps the trimmed text, slash
// included, and the old saved values are replaced. The edge sees a single bearer-token GET of the
// node listing, which is the verification.
TEST(Auth, VerifiesTheTokenThenSavesAndSaysWhere)
{
    FakeEdge edge("enrol-token");
    NodeUser user;
    // Credentials saved beforehand make the test prove that auth overwrites an existing file, not
    // only that it creates one.
    user.save_credentials("http://old", "old-token");
    // Saved as given but trimmed; only the requests drop the trailing slash.
    auto const result = user.run({ "auth", "--server", " " + edge.url() + "/\n", "--token", "enrol-token" });
    EXPECT_TRUE(test::succeeded_with(result,
        fmt::format("✓ authenticated to {}/\n  credentials saved to {}\n", edge.url(), user.credentials().string())));
    EXPECT_EQ(read_file(user.credentials()), saved_text(edge.url() + "/", "enrol-token"));

    auto const requests = edge.requests();
    // Exactly one request: verifying the token takes one listing call and nothing else is sent.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/nodes");
    EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer enrol-token");
}

// A token the fake edge rejects gives status 1, no stdout and an error chain that ends with the
// edge's 401 body. The saved file stays byte-for-byte the same, so verification has to finish
// before anything is written.
TEST(Auth, RejectedTokenLeavesTheSavedCredentialsAsTheyWere)
{
    FakeEdge edge("right");
    NodeUser user;
    user.save_credentials("http://old", "old-token");
    auto const result = user.run({ "auth", "--server", edge.url(), "--token", "wrong" });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
        fmt::format("Error: verify token against {}\n\nCaused by:\n    server returned 401 Unauthorized: "
                    "{{\"error\":\"invalid token\"}}\n",
            edge.url()));
    EXPECT_EQ(read_file(user.credentials()), saved_text("http://old", "old-token"));
}

// Each case puts the live edge only in the source that should win and the dead URL in every other
// one, so a wrong choice fails the run. The order is a non-blank option, then the node file, then
// the saved credentials.
TEST(Auth, PicksTheUrlFromItsOwnOrderOfSources)
{
    FakeEdge edge;
    // Nothing listens here: a command that picked it would fail.
    std::string const wrong = "http://127.0.0.1:9";
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::optional<std::string> node_file;
        std::optional<std::string> saved_server;
    };
    // In the third case the extra colour key makes the node file unusable. auth then falls through
    // to the saved server without printing an error, as the empty stderr check requires.
    std::vector<Case> const cases {
        { "blank option skipped", { "--server", "  " }, "server: " + edge.url() + "\n", wrong },
        { "node file before credentials", {}, "server: " + edge.url() + "\n", wrong },
        { "unparsable node file ignored", {}, "server: " + wrong + "\ncolour: blue\n", edge.url() },
        { "option first", { "--server", edge.url() }, "server: " + wrong + "\n", wrong },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        NodeUser user;
        if (one.node_file)
            user.write_node_file(*one.node_file);
        if (one.saved_server)
            user.save_credentials(*one.saved_server, "old");
        // Each run is "auth", then the case's options, then "--token t".
        auto arguments = one.arguments;
        arguments.insert(arguments.begin(), "auth");
        arguments.insert(arguments.end(), { "--token", "t" });
        auto const result = user.run(arguments);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        // Whichever source supplied it, the saved server is the live edge and the token "t"
        // replaces "old".
        EXPECT_EQ(read_file(user.credentials()), saved_text(edge.url(), "t"));
    }
}

// Each case must fail with status 1 and leave the saved credentials untouched, so none of them may
// write.
TEST(Auth, RefusesMissingValuesBeforeContactingAnything)
{
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    // The first case proves that auth never takes the saved token. The second shows that a
    // whitespace-only VORLA_ENROLLMENT_TOKEN counts as missing. In the third, HOME points nowhere,
    // so no credentials are found, and the URL error is reported before the missing token.
    std::vector<Case> const cases {
        { "saved token is not used", { "auth", "--server", "http://127.0.0.1:9" }, {},
            "Error: --token <token> is required\n" },
        { "blank token", { "auth", "--server", "http://127.0.0.1:9" }, { { "VORLA_ENROLLMENT_TOKEN", " \t" } },
            "Error: --token <token> is required\n" },
        { "url missed first", { "auth" }, { { "HOME", "/nonexistent-home" } },
            "Error: --server <url> is required (or set `server:` in vorla.yml)\n" },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        // A host edge URL file would supply a server, so the missing-URL case cannot be observed
        // on such a host. The test records a failure rather than passing silently.
        if (one.arguments.size() == 1 && test::host_has_server_file()) {
            ADD_FAILURE() << "this host has /etc/vorla/server; a missing URL cannot be seen here";
            continue;
        }
        NodeUser user;
        user.save_credentials("http://127.0.0.1:9", "saved-token");
        auto options = user.options();
        // The environment overrides are laid over the user's own options, and run_vorla is called
        // directly so that they take effect.
        for (auto const& [name, value] : one.env)
            options.env[name] = value;
        auto const result = test::run_vorla(one.arguments, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, one.error);
        EXPECT_EQ(read_file(user.credentials()), saved_text("http://127.0.0.1:9", "saved-token"));
    }
}

// Every path under a HOME with a control character in it would reach the
// terminal with it: the node commands refuse it as the command line refuses
// such a path, before the edge is asked or anything is written.
TEST(NodeCommands, RefuseAHomeHoldingAControlCharacter)
{
    FakeEdge edge("enrol-token");
    edge.reply_nodes({});
    // Each pair is a HOME name holding a raw character and the escaped form the error must print.
    // The check covers both the refusal and that the raw character never reaches stderr.
    for (auto const& [name, shown] : { std::pair { "a\x1b[31mb", "a\\x1b[31mb" }, { "a\u2028b", "a\\u2028b" },
             { "a\U000E0041b", "a\\U000e0041b" } })
        for (std::vector<std::string> const command : { std::vector<std::string> { "auth" }, { "check" }, { "up" }, { "down" } }) {
            SCOPED_TRACE(command.front());
            TempDir dir;
            auto const home = dir / name;
            std::filesystem::create_directories(home);
            write_file(home / "vorla.yml", "node: home\n");
            test::ProcessOptions options;
            options.cwd = home;
            options.env = { { "HOME", home.string() }, { "NO_COLOR", "1" }, { "VORLA_ENROLLMENT_TOKEN", std::nullopt } };
            // Server and token come before the subcommand, so the refusal cannot be blamed on a
            // missing value.
            std::vector<std::string> arguments { "--server", edge.url(), "--token", "enrol-token" };
            arguments.insert(arguments.end(), command.begin(), command.end());
            auto const result = run_vorla(arguments, options);
            // Status 2 sets this refusal apart from the ordinary failures, which exit with 1.
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, fmt::format("Error: HOME holds a control character: {}/{}\n", dir.path().string(), shown));
            // No request has reached the edge and no .vorla directory was created, so the refusal
            // happens before any contact or write.
            EXPECT_TRUE(edge.requests().empty());
            EXPECT_FALSE(std::filesystem::exists(home / ".vorla"));
        }
}

// The host's edge URL file is the only source here, and its padded content is saved trimmed. The
// helper returns nothing when it cannot build the private mount namespace, so the test is skipped.
TEST(Auth, TakesTheHostsEdgeUrlFileLast)
{
    FakeEdge edge;
    NodeUser user;
    auto const result = test::run_with_server_file(user, "  " + edge.url() + "\n", R"("$VORLA" auth --token t)");
    if (!result)
        GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(result->err, "");
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(read_file(user.credentials()), saved_text(edge.url(), "t"));
}

// Three services are defined. One has a path prefix written as "api/" and two basic-auth users,
// and another has an empty basic list.
constexpr char const* node_file = R"(node: home
services:
  web:
    host: app.example.com
    port: 8080
    path-prefix: api/
    auth:
      basic:
        - user: ann
          password: one
        - user: bob
          password: two
  a-very-long-service-name:
    host: long.example.com
    port: 9000
  open:
    host: open.example.com
    port: 80
    auth:
      basic: []
)";

// The expected table lists rows sorted by name, with names padded to a common column and a name
// too long for it followed by one space. The prefix "api/" shows as "/api", and only a non-empty
// basic list adds a user count. The table ends with a blank line.
constexpr char const* local_table = "services:\n"
                                    "  a-very-long-service-name long.example.com → :9000\n"
                                    "  open           open.example.com → :80\n"
                                    "  web            app.example.com/api → :8080  [basic auth: 2 user(s)]\n"
                                    "\n";

// check prints the local table, fetches the node listing and then posts the proposed services.
TEST(Check, ShowsTheLocalTableAndSendsTheProposedServices)
{
    FakeEdge edge("t");
    edge.reply_check({ true, {} });
    NodeUser user;
    user.write_node_file(node_file);
    auto const result = user.run({ "check", "--server", edge.url(), "--token", "t" });
    EXPECT_TRUE(test::succeeded_with(result, std::string(local_table) + "✓ config looks good — no problems found\n"));

    // The listing first, which finds the node's own row on the edge.
    auto const requests = edge.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/nodes");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v1/check");
    // The posted services are sorted by name and carry only name, host, path_prefix and port, so
    // no auth data is sent. "api/" becomes "/api", and an absent prefix is null.
    EXPECT_EQ(requests[1].body,
        R"({"node":"home","services":[{"name":"a-very-long-service-name","host":"long.example.com","path_prefix":null,"port":9000},)"
        R"({"name":"open","host":"open.example.com","path_prefix":null,"port":80},)"
        R"({"name":"web","host":"app.example.com","path_prefix":"/api","port":8080}]})");
}

// The exit status follows the edge's ok flag, not the problem list. Warnings with ok exit 0, while
// not ok with an empty list still exits 1 under the "looks good" line.
TEST(Check, ReportsTheEdgesVerdictAndExitsByOk)
{
    struct Case {
        std::string name;
        CheckResp report;
        std::string out;
        int status;
    };
    // Only errors are counted: one error plus one warning gives "1 problem(s)". A problem with an
    // empty service name is printed without a bracket.
    std::vector<Case> const cases {
        { "warnings only", { true, { { Severity::Warning, "web", "host is outside the zone" }, { Severity::Warning, "", "old edge" } } },
            "  ! warn   [web] host is outside the zone\n  ! warn   old edge\n\n✓ ok — warnings only\n", 0 },
        { "an error and a warning", { false, { { Severity::Error, "web", "route taken" }, { Severity::Warning, "", "w" } } },
            "  ✗ error  [web] route taken\n  ! warn   w\n\n✗ 1 problem(s) — fix these before `vorla up`\n", 1 },
        { "not ok without problems", { false, {} }, "✓ config looks good — no problems found\n", 1 },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        FakeEdge edge;
        edge.reply_check(one.report);
        NodeUser user;
        user.write_node_file("node: home\n");
        auto const result = user.run({ "check", "--server", edge.url(), "--token", "t" });
        EXPECT_EQ(result.out, one.out); // no services: no table
        EXPECT_EQ(result.err, "");      // no "Error:" line, whatever the status
        EXPECT_EQ(result.status, one.status);
        auto const requests = edge.requests();
        ASSERT_EQ(requests.size(), 2u);
        // With no services the body still carries an empty array.
        EXPECT_EQ(requests[1].body, R"({"node":"home","services":[]})");
    }
}

// The check request carries no passwords, so the node applies the edge's
// rules for users itself; an edge that finds nothing still fails the check.
TEST(Check, ReportsTheUsersThatExposureWouldRefuse)
{
    // The edge says ok with one warning, and the node adds its own errors. The duplicate alice and
    // the colon in "bad:user" are each reported. bob on open is valid and produces nothing.
    FakeEdge edge;
    edge.reply_check({ true, { { Severity::Warning, "api", "w" } } });
    NodeUser user;
    user.write_node_file(R"(node: home
services:
  web:
    host: app.example.com
    port: 80
    auth:
      basic:
        - { user: "bad:user", password: s3cret }
  api:
    host: api.example.com
    port: 81
    auth:
      basic:
        - { user: alice, password: one }
        - { user: alice, password: two }
  open:
    host: open.example.com
    port: 82
    auth:
      basic:
        - { user: bob, password: fine }
)");
    auto const result = user.run({ "check", "--server", edge.url(), "--token", "t" });
    EXPECT_EQ(result.status, 1);
    // The edge's problems come first. Local errors follow in service-name order, api before web,
    // even though web is declared first. The count of 2 leaves out the warning, and status 1
    // overrides the edge's ok.
    EXPECT_THAT(result.out,
        HasSubstr("  ! warn   [api] w\n"
                  "  ✗ error  [api] basic-auth user alice is listed twice\n"
                  "  ✗ error  [web] basic-auth user bad:user must not hold a colon, double quote, backslash or "
                  "control character\n"
                  "\n✗ 2 problem(s) — fix these before `vorla up`\n"));
    // The node listing, then the check: neither carries a password.
    auto const requests = edge.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Neither the listing nor the check request carries a password.
    for (auto const& request : requests)
        EXPECT_THAT(request.body, Not(HasSubstr("s3cret")));
}

// The local table reaches stdout before the edge is contacted, so it is still printed when the
// token is rejected or absent.
TEST(Check, FailuresAfterTheLocalTableAreReported)
{
    FakeEdge edge("right");
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string error;
    };
    // A fresh user has no saved token, so the second case reaches the hint that names every token
    // source.
    std::vector<Case> const cases {
        { "rejected token", { "--server", edge.url(), "--token", "wrong" },
            "Error: check with edge\n\nCaused by:\n    server returned 401 Unauthorized: {\"error\":\"invalid token\"}\n" },
        { "no token", { "--server", edge.url() },
            "Error: no token — run `vorla auth --token <token>` (or pass --token / VORLA_ENROLLMENT_TOKEN)\n" },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        NodeUser user;
        user.write_node_file(node_file);
        auto arguments = one.arguments;
        arguments.insert(arguments.begin(), "check");
        auto const result = user.run(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, local_table);
        EXPECT_EQ(result.err, one.error);
    }
}

// Without vorla.yml in the working directory, check fails while loading it and shows the system
// error, before any edge is contacted.
TEST(Check, NeedsTheNodeFile)
{
    NodeUser user;
    user.save_credentials("http://127.0.0.1:9", "t");
    auto const result = user.run({ "check" });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: load vorla.yml\n\nCaused by:\n    No such file or directory\n");
}

// A device would fill the memory and a FIFO hold the command for ever; the
// run's own time-out only guards against that here, it measures nothing.
TEST(Check, ANodeFileThatIsNoRegularFileFailsAtOnceNamingWhatItIs)
{
    FakeEdge edge("t");
    edge.reply_check({ true, {} });
    NodeUser user;
    user.save_credentials(edge.url(), "t");
    // The FIFO takes the name vorla.yml in the work directory and is also passed through --file
    // like the devices.
    auto const fifo = user.work / "vorla.yml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::string what;
    };
    Case const cases[] = {
        { "/dev/zero", "a character device" },
        { "/dev/urandom", "a character device" },
        { fifo.string(), "a FIFO" },
    };
    for (auto const& c : cases) {
        auto options = user.options();
        options.timeout = std::chrono::seconds(30);
        auto const result = run_vorla({ "--file", c.file, "check" }, options);
        EXPECT_EQ(result.status, 1) << c.file;
        EXPECT_EQ(result.out, "") << c.file;
        // The file path appears twice, once as the load context and once in the cause.
        EXPECT_EQ(result.err,
            fmt::format("Error: load {0}\n\nCaused by:\n    {0} is {1}, not a regular file\n", c.file, c.what))
            << c.file;
    }
    // Loading stops every case before the edge is asked.
    EXPECT_TRUE(edge.requests().empty());
}

// A value from a file reaches a request or the terminal as an option does:
// one holding a character that shows nothing or breaks a line is refused
// with status 2, by the file and the key it came from, before the edge is
// asked; never cut short at it, nor passed over for the next source.
TEST(Check, RefusesAValueWithAControlCharacterFromAnyFileByItsSource)
{
    FakeEdge edge("t");
    edge.reply_check({ true, {} });
    edge.reply_nodes({});
    auto const url = edge.url();
    struct Case {
        std::string name;
        // The C++ text holds a backslash escape, not the raw character. The file parser decodes
        // it, and the error must escape it again.
        std::optional<std::string> credentials; // TOML, whose "\u2028" is that character
        std::string node_file;                  // YAML, whose double-quoted "\u2028" is too
        std::vector<std::string> arguments;
        std::string error; // {0}: the credentials' path
    };
    // In the server cases the value is printed escaped. The token case prints no value at all and
    // states only the refusal.
    std::vector<Case> const cases {
        { "credentials' server", saved_text(url + "/\\u2028", "t"), "node: home\n", {},
            "server in {0} holds a control character: " + url + "/\\u2028" },
        { "credentials' token", saved_text(url, "t\\u2028"), "node: home\n", {},
            "token in {0} holds a control character, which no token has" },
        { "node file's server", std::nullopt, "server: \"" + url + "\\u0085\"\nnode: home\n", { "--token", "t" },
            "server in vorla.yml holds a control character: " + url + "\\u0085" },
        { "node file's name", std::nullopt, "node: \"gm-ok\\U000E0063\\U000E0061\"\n", { "--server", url, "--token", "t" },
            "node in the node file holds a control character: gm-ok\\U000e0063\\U000e0061" },
        { "node file's name, line break", std::nullopt, "node: \"gm\\u2028ok\"\n", { "--server", url, "--token", "t" },
            "node in the node file holds a control character: gm\\u2028ok" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        NodeUser user;
        // The file is written raw rather than through save_credentials, so the escape reaches the
        // file exactly as written.
        if (c.credentials) {
            std::filesystem::create_directories(user.credentials().parent_path());
            write_file(user.credentials(), *c.credentials);
        }
        user.write_node_file(c.node_file);
        auto arguments = c.arguments;
        arguments.push_back("check");
        auto const result = user.run(arguments);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.out, "");
        // fmt::runtime is needed because the format string comes from the case, and {0} becomes
        // the credentials path.
        EXPECT_EQ(result.err, "Error: " + fmt::format(fmt::runtime(c.error), user.credentials().string()) + "\n");
    }
    // Across all cases the fake edge received nothing.
    EXPECT_TRUE(edge.requests().empty());

    // The host's edge URL file and the host name, which root alone can set
    // in a namespace of their own.
    NodeUser user;
    user.write_node_file("node: home\n");
    // Here the C++ literal holds the raw character itself, and the error shows it escaped.
    auto const from_server_file = run_with_server_file(user, url + "/\u2028\n", R"("$VORLA" check --token t)");
    // The skip comes after the file-based cases have already run and been checked.
    if (!from_server_file)
        GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(from_server_file->status, 2) << from_server_file->err;
    EXPECT_EQ(from_server_file->err, "Error: /etc/vorla/server holds a control character: " + url + "/\\u2028\n");

    // With no node key, the name comes from the host name, which the error path below names.
    user.write_node_file("services: {}\n");
    auto options = user.options();
    options.env["VORLA"] = VORLA_EXECUTABLE;
    auto const from_host_name = run_process({ "unshare", "--uts", "sh", "-c",
                                                "printf 'gm\\342\\200\\250ok' > /proc/sys/kernel/hostname && \"$VORLA\" "
                                                "--server "
                                                    + url + " --token t check" },
        options);
    EXPECT_EQ(from_host_name.status, 2) << from_host_name.err;
    EXPECT_EQ(from_host_name.err, "Error: /proc/sys/kernel/hostname holds a control character: gm\\u2028ok\n");
    EXPECT_TRUE(edge.requests().empty());
}

// A credentials file that cannot be taken is no silent absence: where no
// other source gives the edge, the error says why the file was not taken.
TEST(Check, NamesTheCredentialsFileThatCouldNotBeTakenWhenNoOtherSourceGivesTheEdge)
{
    // A host edge URL file would give the edge, so the credentials file's failure would not be
    // reported.
    if (host_has_server_file())
        GTEST_SKIP() << "this host has /etc/vorla/server";
    NodeUser user;
    std::filesystem::create_directories(user.credentials().parent_path());
    // The raw ESC inside a TOML basic string makes parsing fail. Because the file is not taken at
    // all, the status is 1, unlike the status 2 given to a decoded value that is refused.
    write_file(user.credentials(), "[default]\nserver = \"http://edge\x1b[2J\"\ntoken = \"t\"\n");
    user.write_node_file("node: home\n");
    auto const result = user.run({ "check" });
    EXPECT_EQ(result.status, 1);
    // The error explains the missing edge URL, then names the file and the parser's line and
    // column.
    EXPECT_THAT(result.err,
        StartsWith("Error: no edge URL — run `vorla auth --server <url> --token <token>`, or set `server:` in "
                   "vorla.yml\n\nCaused by:\n    0: parse "
            + user.credentials().string() + "\n    1: TOML parse error at line 2, column 22\n"));
    EXPECT_THAT(result.err, HasSubstr("server = \"http://edge\\x1b[2J\""));
    // The offending line is echoed with ESC escaped, and no raw ESC byte reaches stderr.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
}

// `check` passes no node name that the edge's registration would refuse,
// also when it asks under the name the edge already keeps for this node; a
// problem that the edge found as well is shown once.
TEST(Check, RefusesTheNodeNameTheEdgeWouldRefuse)
{
    // The name is 65 characters long, one over the limit stated in the fault.
    std::string const long_name(65, 'n');
    std::string const fault = "node name must be at most 64 characters (it has 65)";
    // One run has the edge saying ok with nothing, the other has it reporting the same fault.
    // Either way the node reports the fault itself and shows it only once.
    for (auto const& edge_says : { CheckResp { true, {} }, CheckResp { false, { Problem { Severity::Error, "", fault } } } }) {
        // The ok flag labels each of the two runs.
        SCOPED_TRACE(edge_says.ok);
        FakeEdge edge("t");
        edge.reply_check(edge_says);
        edge.reply_nodes({});
        NodeUser user;
        user.write_node_file("node: " + long_name + "\n");
        auto const result = user.run({ "--server", edge.url(), "--token", "t", "check" });
        // Status 1 holds even when the edge says ok.
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "  ✗ error  " + fault + "\n\n✗ 1 problem(s) — fix these before `vorla up`\n");
    }
}

// The credentials file is not TOML, but the server comes from the node file and the token from the
// option. check neither needs the file nor stops on it.
TEST(Check, DamagedCredentialsDoNotStopIt)
{
    FakeEdge edge("t");
    edge.reply_check({ true, {} });
    NodeUser user;
    std::filesystem::create_directories(user.credentials().parent_path());
    test::write_file(user.credentials(), "this is [ not toml");
    user.write_node_file(fmt::format("server: {}\nnode: home\n", edge.url()));
    auto const result = user.run({ "check", "--token", "t" });
    EXPECT_TRUE(test::succeeded_with(result, "✓ config looks good — no problems found\n"));
}

}
}
