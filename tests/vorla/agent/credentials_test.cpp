/*
 * Tests locating the state directory ~/.vorla from HOME, and loading and saving the credentials
 * file in it: a TOML file whose [default] table holds server and token. Fixture tests point HOME
 * at a fresh temporary directory, write the file as needed, and compare load results or error
 * chains. A failure chain's first message names the action and file path, and its second gives the
 * cause.
 */
#include "vorla/agent/credentials.hpp"

#include "vorla/agent/state_dir.hpp"

#include "test_support.hpp"

#include <vorla-core/error.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace vorla::node {

using core::Error;
using test::ScopedEnv;

namespace {

// Calls fn and returns the chain of the core::Error it throws. If nothing is thrown, it records a
// test failure and returns an empty list.
template <typename F>
std::vector<std::string> failure_of(F&& fn)
{
    try {
        fn();
    } catch (Error const& error) {
        return error.chain();
    }
    ADD_FAILURE() << "no error";
    return {};
}

std::filesystem::perms mode_of(std::filesystem::path const& path)
{
    return std::filesystem::status(path).permissions();
}

// A trailing slash on HOME does not double the separator, and an empty HOME gives the relative
// path ".vorla".
TEST(StateDir, JoinsHomeWithDotVorla)
{
    struct Case {
        char const* home;
        std::string dir;
    };
    Case const cases[] = {
        { "/home/ada", "/home/ada/.vorla" },
        { "/home/ada/", "/home/ada/.vorla" },
        { "/", "/.vorla" },
        { "", ".vorla" },
    };
    for (auto const& c : cases) {
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(state_dir(), std::filesystem::path(c.dir)) << c.home;
    }
}

// An unset HOME and one with a non-UTF-8 byte give the same message, through state_dir directly
// and through load and save alike.
TEST(StateDir, RefusesAMissingOrNonUtf8Home)
{
    std::vector<std::string> const expected { "HOME is not set; cannot locate ~/.vorla" };
    for (char const* value : { static_cast<char const*>(nullptr), "/home/\xff" }) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(failure_of([] { state_dir(); }), expected);
        EXPECT_EQ(failure_of([] { Credentials::load(); }), expected);
        EXPECT_EQ(failure_of([] { Credentials {}.save(); }), expected);
    }
}

// m_env is declared after m_home, so the temporary directory exists before HOME points at it.
// Members are destroyed in reverse order, so HOME is restored before the directory is removed.
class CredentialsFile : public ::testing::Test {
protected:
    std::filesystem::path dir() const { return m_home.path() / ".vorla"; }
    std::filesystem::path file() const { return dir() / "credentials"; }

    // Creates ~/.vorla if needed and replaces the file's contents.
    void write(std::string const& text)
    {
        std::filesystem::create_directories(dir());
        test::write_file(file(), text);
    }

    test::TempDir m_home;
    ScopedEnv m_env { "HOME", m_home.path().c_str() };
};

// A missing file, an empty file and a file without [default] all load as empty. Other tables and
// unknown keys are ignored, and an inline table with a literal string is accepted.
TEST_F(CredentialsFile, LoadsWhatIsThereAndEmptyForTheRest)
{
    EXPECT_EQ(Credentials::load(), Credentials {}); // no ~/.vorla at all

    struct Case {
        std::string text;
        Profile profile;
    };
    Case const cases[] = {
        { "", {} },
        { "[other]\nserver = \"x\"\n", {} },
        { "[default]\nserver = \"https://edge\"\n", { "https://edge", "" } },
        { "colour = 1\n[default]\nserver = \"s\"\ntoken = \"t\"\nextra = [1]\n[more]\nx = 1\n", { "s", "t" } },
        { "default = { token = 'lit\"eral' }\n", { "", "lit\"eral" } },
    };
    for (auto const& c : cases) {
        write(c.text);
        EXPECT_EQ(Credentials::load().default_profile, c.profile) << c.text;
    }
}

// Type errors carry the TOML position with a caret line, under "parse <path>". Duplicate keys and
// an unclosed header are checked only by that prefix.
TEST_F(CredentialsFile, RefusesWrongTypesUnderTheFilePath)
{
    struct Case {
        std::string text;
        std::string cause;
    };
    Case const cases[] = {
        { "[default]\nserver = \"s\"\ntoken = 5\n",
            "TOML parse error at line 3, column 9\n  |\n3 | token = 5\n  |         ^\n"
            "invalid type: integer `5`, expected a string" },
        { "default = \"s\"\n", "TOML parse error at line 1, column 11\n  |\n1 | default = \"s\"\n"
                               "  |           ^^^\ninvalid type: string \"s\", expected struct Profile" },
    };
    for (auto const& c : cases) {
        write(c.text);
        EXPECT_EQ(failure_of([] { Credentials::load(); }),
            (std::vector<std::string> { "parse " + file().string(), c.cause }))
            << c.text;
    }

    for (std::string const text : { "[default]\ntoken = \"a\"\ntoken = \"b\"\n", "[default\n" }) {
        write(text);
        auto const chain = failure_of([] { Credentials::load(); });
        ASSERT_EQ(chain.size(), 2u) << text;
        EXPECT_EQ(chain[0], "parse " + file().string());
        EXPECT_TRUE(chain[1].starts_with("TOML parse error at line ")) << chain[1];
    }
}

// A directory in the file's place and a non-UTF-8 byte both fail as read errors, before any
// parsing.
TEST_F(CredentialsFile, ReportsOtherReadFailuresUnderTheFilePath)
{
    std::filesystem::create_directories(file());
    EXPECT_EQ(failure_of([] { Credentials::load(); }),
        (std::vector<std::string> { "read " + file().string(), "Is a directory" }));

    std::filesystem::remove(file());
    write("[default]\nserver = \"caf\xe9\"\n");
    EXPECT_EQ(failure_of([] { Credentials::load(); }),
        (std::vector<std::string> { "read " + file().string(), "stream did not contain valid UTF-8" }));
}

// The link is refused even though its target is a valid credentials file.
TEST_F(CredentialsFile, RefusesALinkOrAFifoInItsPlaceNamingIt)
{
    auto const elsewhere = m_home.path() / "elsewhere";
    test::write_file(elsewhere, "[default]\nserver = \"https://elsewhere\"\n");
    std::filesystem::create_directories(dir());
    std::filesystem::create_symlink(elsewhere, file());
    EXPECT_EQ(failure_of([] { Credentials::load(); }),
        (std::vector<std::string> {
            "read " + file().string(), file().string() + " is a symbolic link, which is not followed; remove it" }));

    std::filesystem::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Opening a FIFO for reading can block until a writer appears, so the load runs inside
    // test::expect_read_without_waiting.
    test::expect_read_without_waiting(file(), [&] {
        EXPECT_EQ(failure_of([] { Credentials::load(); }),
            (std::vector<std::string> { "read " + file().string(), file().string() + " is a FIFO, not a regular file" }));
    });
}

TEST_F(CredentialsFile, SavesExactlyThreeLinesReadableByTheOwnerOnly)
{
    EXPECT_EQ(Credentials {}.save(), file());
    EXPECT_EQ(test::read_file(file()), "[default]\nserver = \"\"\ntoken = \"\"\n");
    EXPECT_EQ(mode_of(file()), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    Credentials const odd { { "https://edge/\"x\"\\y", "t\tok\n\x01\x7f" } };
    odd.save();
    EXPECT_EQ(test::read_file(file()),
        "[default]\nserver = \"https://edge/\\\"x\\\"\\\\y\"\ntoken = \"t\\tok\\n\\u0001\\u007F\"\n");
    EXPECT_EQ(Credentials::load(), odd);
}

// A 0644 file with extra keys is replaced: the mode returns to 0600, the unknown keys and tables
// are gone, and the directory holds one entry, so no temporary file is left.
TEST_F(CredentialsFile, SaveReplacesAWiderFileAndDropsUnknownKeys)
{
    write("[default]\nserver = \"old\"\nextra = \"gone\"\n[other]\nx = 1\n");
    ::chmod(file().c_str(), 0644);

    Credentials const saved { { "https://edge", "tok" } };
    EXPECT_EQ(saved.save(), file());
    EXPECT_EQ(mode_of(file()), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(test::read_file(file()), "[default]\nserver = \"https://edge\"\ntoken = \"tok\"\n");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1);
}

TEST_F(CredentialsFile, ReportsAFailedWriteAndKeepsTheOldFile)
{
    // ~/.vorla is a plain file, so nothing can be written below it.
    test::write_file(dir(), "not a directory");
    // The failure names the write and the credentials path, and the plain file blocking the
    // directory stays unchanged.
    EXPECT_EQ(failure_of([] { Credentials {}.save(); }),
        (std::vector<std::string> { "write " + file().string(), "Not a directory" }));
    EXPECT_EQ(test::read_file(dir()), "not a directory");
}

}

}
