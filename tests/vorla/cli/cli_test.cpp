/*
 * Tests the vorla command line in two ways. parse() sets or clears the four VORLA_ variables in
 * this process, calls cli_from_arg_matches directly and returns the Cli for inspection. run()
 * starts the built executable through run_vorla and checks its exit status, standard output and
 * standard error. Defaults, option placement, variable fallback and subcommand arguments are
 * checked in-process. Usage errors, control-character refusals, help, version, gen-token and the
 * final error report are checked on the running executable. Both helpers build their variables
 * from with_variables, so every case names all four, with the ones it leaves out marked as
 * nullopt.
 */
#include "vorla/cli/cli.hpp"

#include <test_support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace vorla::node;
using vorla::test::ProcessOptions;
using vorla::test::run_vorla;

namespace {

using Variables = std::map<std::string, std::optional<std::string>>;

// The variables every case controls: with_variables marks each one not given as unset, and parse()
// clears each after parsing so no case leaks into the next one in this process.
char const* const VARIABLES[] = { "VORLA_FILE", "VORLA_ENROLLMENT_TOKEN", "VORLA_STATE", "VORLA_CONFIG" };

// The four variables of the command line, unset unless the case sets them.
Variables with_variables(Variables const& set = {})
{
    Variables variables;
    for (char const* name : VARIABLES)
        variables[name] = std::nullopt;
    // The case's values are applied after the defaults, so an empty string stays a set value
    // distinct from nullopt. A name outside VARIABLES is added too, which is how the refusal cases
    // reach VORLA_RELEASES_URL and the other service variables.
    for (auto const& [name, value] : set)
        variables[name] = value;
    return variables;
}

// Parses in this process; only for command lines that parse.
Cli parse(std::vector<std::string> arguments, Variables const& set = {})
{
    // The environment of this process is changed because the parse reads these variables, as the
    // fallback cases show. setenv's last argument 1 overwrites any earlier value.
    for (auto const& [name, value] : with_variables(set)) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // The program name becomes argv[0], so the case's arguments start at index 1 as they would in
    // main.
    arguments.insert(arguments.begin(), "vorla");
    std::vector<char*> argv;
    // argv points into the strings held by arguments. Taking arguments by value keeps them alive
    // until the parse returns.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    // argv ends in a null pointer as main's does, while argc counts only the strings: { "up" }
    // gives argc 2.
    argv.push_back(nullptr);
    Cli cli = cli_from_arg_matches(static_cast<int>(arguments.size()), argv.data());
    // Cleared again so the next parse in this process starts with none of them set.
    for (char const* name : VARIABLES)
        unsetenv(name);
    return cli;
}

// Runs the executable as its own process, needed wherever the code under test prints and exits, as
// with usage errors, help and version.
vorla::test::ProcessResult run(std::vector<std::string> arguments, Variables const& set = {})
{
    ProcessOptions options;
    options.env = with_variables(set);
    return run_vorla(std::move(arguments), options);
}

}

// With only a subcommand, each global option takes its default, the optional ones stay empty, and
// up's detach flag is false.
TEST(CommandLine, DefaultsWhenNothingIsGiven)
{
    Cli cli = parse({ "up" });
    EXPECT_EQ(cli.file, "vorla.yml");
    EXPECT_EQ(cli.server, std::nullopt);
    EXPECT_EQ(cli.token, std::nullopt);
    EXPECT_EQ(cli.state, std::nullopt);
    EXPECT_EQ(cli.interface, "wg0");
    EXPECT_EQ(cli.config, "/etc/vorla/vorlad.toml");
    EXPECT_EQ(cli.heartbeat_secs, 20u);
    ASSERT_TRUE(std::holds_alternative<command::Up>(cli.command));
    EXPECT_FALSE(std::get<command::Up>(cli.command).detach);
}

// Cli::command is a variant whose alternatives must follow the order of this list, so the i-th
// name has to select index i. node-rm needs its required ID, hence n1.
TEST(CommandLine, SubcommandNamesSelectTheirVariantInDeclarationOrder)
{
    std::vector<std::vector<std::string>> const lines = {
        { "auth" },
        { "check" },
        { "up" },
        { "down" },
        { "ps" },
        { "ls" },
        { "diagnose" },
        { "mcp" },
        { "install" },
        { "upgrade" },
        { "enable" },
        { "disable" },
        { "serve" },
        { "reconcile" },
        { "nodes" },
        { "node-rm", "n1" },
        { "services" },
        { "wg-show" },
        { "gen-token" },
    };
    // For example, "up" is third in the list, so it must give index 2; the subcommand name labels
    // a failure.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(parse(lines[i]).command.index(), i) << lines[i][0];
}

TEST(CommandLine, GlobalOptionsBeforeOrAfterTheSubcommand)
{
    struct Case {
        std::vector<std::string> arguments;
        Variables variables;
        std::string file;
        std::optional<std::string> server, token, state;
        std::string interface, config;
        std::uint64_t heartbeat_secs;
    };
    // A global option is accepted on either side of the subcommand, and the later side wins:
    // --file a before up and --file b after gives b, and --interface wg9 beats --interface=wg7.
    // The same option twice on one side is a usage error, as the usage test shows.
    // --heartbeat-secs accepts a leading plus and the full unsigned 64-bit range up to
    // 18446744073709551615. --file= and --server= give empty strings rather than defaults.
    Case const cases[] = {
        { { "up", "--file", "p.yml" }, {}, "p.yml", {}, {}, {}, "wg0", "/etc/vorla/vorlad.toml", 20 },
        { { "--file", "a", "up", "--file", "b" }, {}, "b", {}, {}, {}, "wg0", "/etc/vorla/vorlad.toml", 20 },
        { { "--interface=wg7", "up", "--file=x", "--interface", "wg9" }, {}, "x", {}, {}, {}, "wg9",
            "/etc/vorla/vorlad.toml", 20 },
        { { "--server", "s", "--token", "t", "--state", "st", "--config", "c", "gen-token" }, {}, "vorla.yml", "s", "t",
            "st", "wg0", "c", 20 },
        { { "--heartbeat-secs", "5", "up" }, {}, "vorla.yml", {}, {}, {}, "wg0", "/etc/vorla/vorlad.toml", 5 },
        { { "--heartbeat-secs=+7", "up" }, {}, "vorla.yml", {}, {}, {}, "wg0", "/etc/vorla/vorlad.toml", 7 },
        { { "--heartbeat-secs", "18446744073709551615", "up" }, {}, "vorla.yml", {}, {}, {}, "wg0",
            "/etc/vorla/vorlad.toml", 18446744073709551615u },
        // Variables fill in what the command line leaves out, and lose to it.
        { { "up" }, { { "VORLA_FILE", "f.yml" }, { "VORLA_ENROLLMENT_TOKEN", "tok" }, { "VORLA_STATE", "s.json" }, { "VORLA_CONFIG", "e.toml" } },
            "f.yml", {}, "tok", "s.json", "wg0", "e.toml", 20 },
        { { "--file", "cli.yml", "up", "--token", "cli-token" }, { { "VORLA_FILE", "f.yml" }, { "VORLA_ENROLLMENT_TOKEN", "tok" } },
            "cli.yml", {}, "cli-token", {}, "wg0", "/etc/vorla/vorlad.toml", 20 },
        { { "up", "--config", "cli.toml" }, { { "VORLA_CONFIG", "e.toml" } }, "vorla.yml", {}, {}, {}, "wg0", "cli.toml",
            20 },
        { { "--file=", "up", "--server=" }, {}, "", "", {}, {}, "wg0", "/etc/vorla/vorlad.toml", 20 },
        // A variable that is set but empty still counts.
        { { "up" }, { { "VORLA_FILE", "" }, { "VORLA_ENROLLMENT_TOKEN", "" }, { "VORLA_STATE", "" }, { "VORLA_CONFIG", "" } },
            "", {}, "", "", "wg0", "", 20 },
    };
    // line joins the arguments with spaces only to label a failing case.
    for (auto const& c : cases) {
        std::string line;
        for (auto const& argument : c.arguments)
            line += argument + " ";
        Cli cli = parse(c.arguments, c.variables);
        EXPECT_EQ(cli.file, c.file) << line;
        EXPECT_EQ(cli.server, c.server) << line;
        EXPECT_EQ(cli.token, c.token) << line;
        EXPECT_EQ(cli.state, c.state) << line;
        EXPECT_EQ(cli.interface, c.interface) << line;
        EXPECT_EQ(cli.config, c.config) << line;
        EXPECT_EQ(cli.heartbeat_secs, c.heartbeat_secs) << line;
    }
}

// Each value is read back through std::get, which throws if the parse chose a different
// alternative.
TEST(CommandLine, SubcommandArguments)
{
    EXPECT_TRUE(std::get<command::Up>(parse({ "up", "-d" }).command).detach);
    EXPECT_TRUE(std::get<command::Up>(parse({ "up", "--detach", "--file", "x" }).command).detach);
    EXPECT_EQ(std::get<command::Down>(parse({ "down" }).command).service, std::nullopt);
    EXPECT_EQ(std::get<command::Down>(parse({ "down", "web" }).command).service, "web");
    // A subcommand's name is an ordinary value once the subcommand is chosen.
    EXPECT_EQ(std::get<command::Down>(parse({ "down", "up" }).command).service, "up");
    EXPECT_FALSE(std::get<command::Diagnose>(parse({ "diagnose" }).command).json);
    EXPECT_TRUE(std::get<command::Diagnose>(parse({ "diagnose", "--json" }).command).json);
    // --server is global yet placed after node-rm, and the positional abc still becomes the id.
    EXPECT_EQ(std::get<command::NodeRm>(parse({ "node-rm", "--server", "s", "abc" }).command).id, "abc");

    // Bare upgrade: version is the string latest, there is no source URL, and force is off.
    auto plain = std::get<command::Upgrade>(parse({ "upgrade" }).command);
    EXPECT_EQ(plain.version, "latest");
    EXPECT_EQ(plain.from, std::nullopt);
    EXPECT_FALSE(plain.force);
    auto full = std::get<command::Upgrade>(parse({ "upgrade", "0.1.0", "--from", "http://h/r", "--force" }).command);
    EXPECT_EQ(full.version, "0.1.0");
    EXPECT_EQ(full.from, "http://h/r");
    EXPECT_TRUE(full.force);
}

// Each usage error must exit with status 2, print nothing on standard output, and name the
// offending part along with a Usage: section on standard error.
TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatus2)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string mentioned; // in the message on standard error
    };
    // The rejects cover these inputs: no subcommand or an unknown one, and --version or -V after a
    // subcommand. For --heartbeat-secs: after the subcommand, zero, a minus sign, a fraction,
    // text, a lone plus, an empty value, or one past the 64-bit maximum. Also any option repeated
    // on one side, a missing or extra positional, and a subcommand's flag placed before it or on
    // another subcommand. Arguments that are not valid UTF-8 are refused as well.
    Case const cases[] = {
        { { "--file", "x" }, "subcommand" },
        { { "status" }, "status" },
        { { "--nope", "up" }, "--nope" },
        { { "up", "--version" }, "--version" },
        { { "up", "-V" }, "-V" },
        { { "up", "--heartbeat-secs", "5" }, "--heartbeat-secs" },
        { { "--heartbeat-secs", "0", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs", "-1", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs=-1", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs", "2.5", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs", "ten", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs", "+", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs=", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs", "18446744073709551616", "up" }, "--heartbeat-secs" },
        { { "--heartbeat-secs", "5", "--heartbeat-secs", "6", "up" }, "--heartbeat-secs" },
        { { "--file", "a", "--file", "b", "up" }, "--file" },
        { { "up", "--file", "a", "--file", "b" }, "--file" },
        { { "up", "-d", "--detach" }, "--detach" },
        { { "up", "--file" }, "--file" },
        { { "down", "a", "b" }, "b" },
        { { "upgrade", "1", "2" }, "2" },
        { { "node-rm" }, "ID" },
        { { "node-rm", "a", "b" }, "b" },
        { { "--json", "diagnose" }, "--json" },
        { { "up", "--json" }, "--json" },
        { { "--detach", "up" }, "--detach" },
        { { "help", "status" }, "status" },
        { { "up\xff" }, "UTF-8" },
        { { "up", "--file", "a\xc3" }, "UTF-8" },
    };
    for (auto const& c : cases) {
        auto result = run(c.arguments);
        // The first argument and the captured error text label a failure.
        EXPECT_EQ(result.status, 2) << c.arguments[0] << "\n"
                                    << result.err;
        EXPECT_EQ(result.out, "") << c.arguments[0];
        EXPECT_NE(result.err.find(c.mentioned), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    }
}

// A value with a control character in it (a path, an interface name, the
// edge URL, the token, a subcommand's argument) is refused, by the name it
// came through, with the value escaped and the token unshown; none is passed
// over for the default, cut short nor printed raw. The ASCII blanks around a
// state path or a token, trimmed anyway, are no refusal.
TEST(CommandLine, AControlCharacterInAnyValueIsRefusedByItsName)
{
    // error holds the exact start of the expected message; an empty one marks a case that must get
    // past the check.
    struct Case {
        std::vector<std::string> arguments;
        Variables variables;
        std::string error; // empty: no refusal
    };
    std::vector<Case> const cases {
        { { "down" }, { { "VORLA_STATE", "/s/a\x01"
                                         "b.json" } },
            "error: VORLA_STATE holds a control character: /s/a\\x01b.json\n" },
        { { "--state", "/s/a\x1b[31mb.json", "down" }, {}, "error: --state holds a control character: /s/a\\x1b[31mb.json\n" },
        { { "down", "--state", "/s/\xc2\x9b.json" }, { { "VORLA_STATE", "/s/ok.json" } }, "error: --state holds a control character: /s/\\u009b.json\n" },
        { { "check" }, { { "VORLA_FILE", "vorla\n.yml" } }, "error: VORLA_FILE holds a control character: vorla\\x0a.yml\n" },
        { { "check", "--file", "vorla.yml\x7f" }, {}, "error: --file holds a control character: vorla.yml\\x7f\n" },
        { { "check" }, { { "VORLA_ENROLLMENT_TOKEN", "secret\x01token" } }, "error: VORLA_ENROLLMENT_TOKEN holds a control character, which no token has\n" },
        { { "--token", "secret\x1b[2Jtoken", "check" }, {}, "error: --token holds a control character, which no token has\n" },
        { { "up", "--interface", "wg\xc2\x85x" }, {}, "error: --interface holds a control character: wg\\u0085x\n" },
        { { "--interface", "wg\x1b[31m", "down" }, {}, "error: --interface holds a control character: wg\\x1b[31m\n" },
        // Characters that show nothing, or break a line, are no blanks to trim:
        // the value is refused whole, never cut short at them.
        { { "--token", "tok-ga\u2028", "check" }, {}, "error: --token holds a control character, which no token has\n" },
        { { "check", "--token", "\u2028tok-ga" }, {}, "error: --token holds a control character, which no token has\n" },
        { { "--server", "http://127.0.0.1:9/\u2028", "ls" }, {},
            "error: --server holds a control character: http://127.0.0.1:9/\\u2028\n" },
        { { "ls", "--server", "http://127.0.0.1:9/\u0085" }, {},
            "error: --server holds a control character: http://127.0.0.1:9/\\u0085\n" },
        { { "--server", "http://127.0.0.1:9/\x1b[2J", "ls" }, {},
            "error: --server holds a control character: http://127.0.0.1:9/\\x1b[2J\n" },
        { { "up", "--interface", "ga\u2028" }, {}, "error: --interface holds a control character: ga\\u2028\n" },
        { { "down", "--state", "/s/agent\u200b.json" }, {}, "error: --state holds a control character: /s/agent\\u200b.json\n" },
        { { "nodes" }, { { "VORLA_CONFIG", "/etc/vorla/vorlad\U000E0074.toml" } },
            "error: VORLA_CONFIG holds a control character: /etc/vorla/vorlad\\U000e0074.toml\n" },
        { { "--config", "/etc/vorla\u00ad/vorlad.toml", "nodes" }, {},
            "error: --config holds a control character: /etc/vorla\\u00ad/vorlad.toml\n" },
        { { "check", "--file", "vorla.yml\uFE0F" }, {}, "error: --file holds a control character: vorla.yml\\ufe0f\n" },
        // A subcommand's own arguments as well.
        { { "down", "web\u2060" }, {}, "error: SERVICE holds a control character: web\\u2060\n" },
        { { "node-rm", "id\x1b[2J" }, {}, "error: ID holds a control character: id\\x1b[2J\n" },
        { { "upgrade", "--from", "https://releases.example\u2029/" }, {},
            "error: --from holds a control character: https://releases.example\\u2029/\n" },
        // And the variables that name the outside services.
        { { "upgrade" }, { { "VORLA_RELEASES_URL", "https://releases.example/\u2028" } },
            "error: VORLA_RELEASES_URL holds a control character: https://releases.example/\\u2028\n" },
        { { "diagnose" }, { { "VORLA_DOH_URL", "https://doh.example/\U000E0041" } },
            "error: VORLA_DOH_URL holds a control character: https://doh.example/\\U000e0041\n" },
        { { "serve" }, { { "VORLA_CLOUDFLARE_API", "https://api.example/\x1b[2J" } },
            "error: VORLA_CLOUDFLARE_API holds a control character: https://api.example/\\x1b[2J\n" },
        // The value taken is the one checked.
        { { "check", "--file", "missing.yml" }, { { "VORLA_FILE", "x\x01" } }, "" },
        { { "--state", " \t/s/agent.json\n", "down" }, { { "VORLA_ENROLLMENT_TOKEN", " token\r\n" } }, "" },
    };
    // A case with no error must fail later, with status 1 and no mention of control characters.
    // The missing file and the trimmed blanks show that an overridden variable is not checked and
    // that leading and trailing ASCII blanks are no refusal.
    for (auto const& c : cases) {
        auto result = run(c.arguments, c.variables);
        if (c.error.empty()) {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(result.err.find("control character"), std::string::npos) << result.err;
            continue;
        }
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.out, "");
        // rfind at position 0 checks that standard error begins with the expected message; more
        // text may follow it.
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        // The token values contain secret, so this catches a token echoed back in any case.
        EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
    }
}

TEST(CommandLine, HelpGoesToStandardOutputAndABareRunToStandardError)
{
    auto help = run({ "--help" });
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Fragments of the top-level help: the about line, a global option, an option's description, a
    // subcommand with its description, and the token variable's name.
    for (char const* text : { "vorla — self-hosted ingress control plane (edge + node, one binary)", "--heartbeat-secs",
             "Path to vorla.yml (node name + services to expose)", "gen-token",
             "Print a fresh random token (for use as an enrollment secret)", "VORLA_ENROLLMENT_TOKEN" })
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // Subcommands are listed in declaration order, so the first auth listing comes before the
    // first wg-show one.
    EXPECT_LT(help.out.find("auth "), help.out.find("wg-show "));

    // -h and help must print exactly the --help text.
    for (std::vector<std::string> same : { std::vector<std::string> { "-h" }, { "help" } }) {
        auto result = run(same);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, help.out) << same[0];
    }

    // With no arguments at all, the same help text goes to standard error with status 2 instead of
    // 0.
    auto bare = run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, help.out);

    // With a variable supplying an option the run is no longer bare: it lacks a subcommand.
    auto with_file = run({}, { { "VORLA_FILE", "x.yml" } });
    EXPECT_EQ(with_file.status, 2);
    EXPECT_NE(with_file.err.find("subcommand"), std::string::npos) << with_file.err;

    // Subcommand help is reached both as help up and as up --help.
    for (std::vector<std::string> up_help : { std::vector<std::string> { "help", "up" }, { "up", "--help" } }) {
        auto result = run(up_help);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("--detach"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Run in the background (detached) instead of in the foreground"), std::string::npos);
    }
    auto upgrade_help = run({ "help", "upgrade" });
    EXPECT_NE(upgrade_help.out.find("Release to install — \"latest\" (default) or a version like 0.1.0"),
        std::string::npos)
        << upgrade_help.out;
}

// The token comes from the variable in every case and from --token in some, always with the same
// value. No help text and no missing-subcommand error may contain it.
TEST(CommandLine, NoHelpShowsTheEnrollmentToken)
{
    std::string const secret = "s3cr3t-enrollment-value";
    std::vector<std::vector<std::string>> const lines = {
        { "--help" },
        { "help" },
        { "help", "up" },
        { "up", "--help" },
        { "--token", secret, "up", "--help" },
        { "up", "--token", secret, "--help" },
        { "--token", secret },
        {},
    };
    for (auto const& line : lines) {
        auto result = run(line, { { "VORLA_ENROLLMENT_TOKEN", secret } });
        EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
}

// Both spellings print the version line with status 0 when given alone; after a subcommand they
// are usage errors.
TEST(CommandLine, VersionLine)
{
    for (char const* flag : { "--version", "-V" }) {
        auto result = run({ flag });
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "vorla 0.2.1\n");
        EXPECT_EQ(result.err, "");
    }
}

// VORLA_CONFIG names a file that does not exist, so success shows gen-token needs no
// configuration. The output is 65 characters: 64 lowercase hex digits and a newline.
// find_first_not_of returning 64 means every earlier character is a hex digit.
TEST(GenToken, PrintsOneLineOf64HexCharactersWithoutAnyConfiguration)
{
    auto result = run({ "gen-token" }, { { "VORLA_CONFIG", "/nonexistent/vorlad.toml" } });
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.out.size(), 65u) << result.out;
    EXPECT_EQ(result.out.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.err, "");
}

// sh runs the executable with standard output on /dev/full, whose writes fail with no space left;
// $0 is VORLA_EXECUTABLE, passed after the script. The expected text shows the report's form:
// Error: with the outer context, a blank line, Caused by:, and each cause indented by four spaces.
TEST(FinalReport, AFailedCommandReportsItsChainWithStatus1)
{
    // Standard output that cannot be written makes gen-token fail with one cause.
    auto result = vorla::test::run_process({ "sh", "-c", "exec \"$0\" gen-token >/dev/full", VORLA_EXECUTABLE });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: write token to standard output\n\nCaused by:\n    No space left on device\n");
}
