/*
 * Exercises the child-process layer. run_child, awaited on a Runtime, gives a ChildExit with the
 * exit code or signal and any captured output. spawn_child throws a core Error carrying errno when
 * the program cannot start. A command also sets where each stream goes, changes the inherited
 * environment and chooses whether secret variables pass to the child. current_executable and
 * decode_output, which turns bytes into UTF-8 text, are also covered.
 */
#include "vorla-core/child_process.hpp"

#include "test_support.hpp"

#include <vorla-core/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace vorla::core;

namespace {

// Runs the command to its end on a fresh Runtime. An Error thrown by run_child reaches the caller,
// and the NUL test relies on this.
ChildExit run(ChildCommand const& command)
{
    Runtime runtime;
    ChildExit exit;
    runtime.block_on([&]() -> Task<> { exit = co_await run_child(command); });
    return exit;
}

// Runs the script under sh -c and captures standard output and standard error for comparison;
// input is not set.
ChildCommand shell(std::string script)
{
    ChildCommand command;
    command.program = "sh";
    command.arguments = { "-c", std::move(script) };
    command.output = ChildStream::capture();
    command.error = ChildStream::capture();
    return command;
}

}

TEST(ChildProcess, CapturesBothStreamsAndTheExitStatus)
{
    auto exit = run(shell("printf 'out\\n'; printf 'err\\n' >&2; exit 3"));
    EXPECT_EQ(exit.code, 3);
    EXPECT_FALSE(exit.signal);
    EXPECT_FALSE(exit.success());
    EXPECT_EQ(exit.output, "out\n");
    EXPECT_EQ(exit.error, "err\n");
}

TEST(ChildProcess, ReportsTheSignalThatEndedTheChild)
{
    // The shell kills itself with SIGTERM, so there is an exit signal but no exit code.
    auto exit = run(shell("kill -TERM $$"));
    EXPECT_FALSE(exit.code);
    EXPECT_EQ(exit.signal, SIGTERM);
    EXPECT_FALSE(exit.success());
}

TEST(ChildProcess, ReadsLargeOutputOnBothStreamsWhileWaiting)
{
    // Far more than a pipe holds: a child blocked on a full pipe would never exit.
    auto exit = run(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"));
    // Success shows that both pipes were drained while waiting; the sizes show that no byte was
    // lost.
    EXPECT_TRUE(exit.success());
    EXPECT_EQ(exit.output.size(), 3000000u);
    EXPECT_EQ(exit.error.size(), 2000000u);
}

TEST(ChildProcess, AProgramThatCannotStartIsAnErrorNotAnExit)
{
    vorla::test::TempDir dir;
    vorla::test::write_file(dir / "not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        int errno_value;
    };
    // A name found nowhere on the path and an absolute path that does not exist give ENOENT. A
    // file without the execute bit gives EACCES. Each must throw rather than yield an exit.
    for (auto const& [program, errno_value] : std::vector<Case> {
             { "vorla-no-such-program-anywhere", ENOENT },
             { (dir / "missing").string(), ENOENT },
             { (dir / "not-executable").string(), EACCES },
         }) {
        ChildCommand command { .program = program };
        try {
            spawn_child(command);
            ADD_FAILURE() << program << " started";
        } catch (Error const& error) {
            EXPECT_EQ(error.os_error(), errno_value) << program << ": " << error.one_line();
        }
    }
}

// execve would end each text at its NUL: "made\0-not-this" would touch "made".
TEST(ChildProcess, RefusesATextWithANulAndStartsNothing)
{
    vorla::test::TempDir dir;
    auto const made = (dir / "made").string();
    std::string const cut = made + std::string(1, '\0') + "-not-this";
    struct Case {
        char const* what;
        ChildCommand command;
        std::string message;
    };
    // Arguments are numbered from 1, so cut, which comes after "--", is argument 2.
    Case const cases[] = {
        { "argument", { .program = "touch", .arguments = { "--", cut } },
            "argument 2 of touch holds a NUL byte, which a command line cannot carry" },
        { "program", { .program = std::string("touch") + std::string(1, '\0') + "x", .arguments = { made } },
            "the program name holds a NUL byte, which a command line cannot carry" },
        { "variable", { .program = "touch", .arguments = { made }, .environment = { { "VORLA_X", cut } } },
            "the environment variable VORLA_X holds a NUL byte, which an environment cannot carry" },
    };
    for (auto const& c : cases) {
        try {
            run(c.command);
            ADD_FAILURE() << "started the child with a NUL in its " << c.what;
        } catch (Error const& error) {
            // A chain of one message shows that the refusal carries no added context.
            EXPECT_EQ(error.chain(), std::vector<std::string> { c.message }) << c.what;
        }
        // The file is absent after every case, so each refusal came before any child ran.
        EXPECT_FALSE(std::filesystem::exists(made)) << c.what;
    }
}

TEST(ChildProcess, AppliesEnvironmentChangesOverTheInheritedOnes)
{
    ::setenv("VORLA_CHILD_TEST_KEPT", "kept", 1);
    ::setenv("VORLA_CHILD_TEST_REMOVED", "present", 1);
    // ${VAR-unset} prints "unset" only when the variable is absent, which tells an unset variable
    // from an empty one.
    auto command = shell("printf '%s|%s|%s' \"$VORLA_CHILD_TEST_KEPT\" \"${VORLA_CHILD_TEST_REMOVED-unset}\" \"$VORLA_CHILD_TEST_SET\"");
    // Mapping a name to std::nullopt removes an inherited variable. A value is passed as it is,
    // even with "=" and a space.
    command.environment = { { "VORLA_CHILD_TEST_REMOVED", std::nullopt }, { "VORLA_CHILD_TEST_SET", "a=b c" } };
    EXPECT_EQ(run(command).output, "kept|unset|a=b c");
}

// Outside programs (and the daemons they leave) never see the program's
// secrets; the program's own executable, and a secret handed over on purpose,
// still do.
TEST(ChildProcess, StartsChildrenWithoutTheSecretVariablesUnlessTheyAreInheritedOrSet)
{
    ::setenv("VORLA_ENROLLMENT_TOKEN", "enrol-secret", 1);
    ::setenv("VORLA_DNS_TOKEN", "dns-secret", 1);
    ::setenv("VORLA_CHILD_TEST_PLAIN", "plain", 1);
    struct Case {
        bool inherit_secrets;
        std::map<std::string, std::optional<std::string>> environment;
        std::string seen;
    };
    // Secrets are dropped by default and passed when inherit_secrets is true. A secret set
    // explicitly in environment reaches the child even without inheritance. The plain variable
    // passes every time.
    Case const cases[] = {
        { false, {}, "unset|unset|plain" },
        { true, {}, "enrol-secret|dns-secret|plain" },
        { false, { { "VORLA_ENROLLMENT_TOKEN", "handed-over" } }, "handed-over|unset|plain" },
    };
    for (auto const& c : cases) {
        auto command = shell("printf '%s|%s|%s' \"${VORLA_ENROLLMENT_TOKEN-unset}\" \"${VORLA_DNS_TOKEN-unset}\" "
                             "\"$VORLA_CHILD_TEST_PLAIN\"");
        command.inherit_secrets = c.inherit_secrets;
        command.environment = c.environment;
        EXPECT_EQ(run(command).output, c.seen);
    }
    ::unsetenv("VORLA_ENROLLMENT_TOKEN");
    ::unsetenv("VORLA_DNS_TOKEN");
}

TEST(ChildProcess, RoutesStreamsToTheNullDeviceOrAGivenDescriptor)
{
    vorla::test::TempDir dir;
    auto log = dir / "log";
    // Both streams are duplicates of this one descriptor, opened for append, so the log holds both
    // lines in the order they were written.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // With standard input at the null device, cat ends at once.
    auto command = shell("cat; echo to-log; echo to-log-too >&2");
    command.input = ChildStream::null();
    command.output = ChildStream::duplicate_of(fd);
    command.error = ChildStream::duplicate_of(fd);
    auto exit = run(command);
    ::close(fd);
    EXPECT_TRUE(exit.success());
    EXPECT_EQ(exit.output, "");
    EXPECT_EQ(vorla::test::read_file(log), "to-log\nto-log-too\n");
}

TEST(ChildProcess, CurrentExecutableIsThisProgram)
{
    // /proc/self/exe is the kernel's link to the running binary; equivalent compares the files the
    // two paths resolve to.
    EXPECT_TRUE(std::filesystem::equivalent(current_executable(), "/proc/self/exe"));
    EXPECT_TRUE(current_executable().is_absolute());
}

TEST(ChildProcess, DecodesOutputReplacingEachIllFormedSequence)
{
    std::string const replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // A cut-short sequence gives one U+FFFD. A byte that cannot start or continue a valid sequence
    // at its place gives one each: an overlong lead, a surrogate, or a value above U+10FFFF. A NUL
    // is valid and kept.
    for (auto const& [bytes, text] : std::vector<Case> {
             { "plain ascii\n", "plain ascii\n" },
             { "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\x8D", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\x8D" },
             { "a\xFF"
               "b",
                 "a" + replacement + "b" },
             { "\xE2\x82", replacement }, // cut short: one replacement
             { "\xE2\x82"
               "x",
                 replacement + "x" },
             { "\xC0\xAF", replacement + replacement },                                     // overlong form
             { "\xED\xA0\x80", replacement + replacement + replacement },                   // surrogate
             { "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement }, // above U+10FFFF
             { std::string("nul\0byte", 8), std::string("nul\0byte", 8) },
         })
        EXPECT_EQ(decode_output(bytes), text) << bytes;
}
