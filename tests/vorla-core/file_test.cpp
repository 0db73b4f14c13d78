/*
 * Tests the file helpers. write_file_atomically replaces a file with a new one of a given mode and
 * returns an error code instead of throwing. read_whole_file and read_file_tail throw FileRefused
 * for a non-regular file, a final symbolic link when told to refuse it, or content beyond a byte
 * bound, and std::system_error for other failures. file_holds compares a file's bytes with a text,
 * and UniqueFd owns one descriptor.
 */
#include "vorla-core/file.hpp"

#include <test_support.hpp>
#include <vorla-core/error.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorla::core;
using namespace vorla::test;

namespace {

// Keeps the permission bits, including setuid, setgid and sticky, and masks off the file type.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

std::size_t entries_in(std::filesystem::path const& dir)
{
    // A temporary file left beside the target after a write would show up here as an extra entry.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// F_GETFD fails on a descriptor that is not open, so it can test whether one is open without
// changing it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}

TEST(WriteFileAtomically, ReplacesTheFileWithANewOneOfTheGivenModeAndLeavesNothingBeside)
{
    TempDir dir;
    auto const path = dir / "secret";
    write_file(path, "old content that is longer");
    // The old file is 0644 and longer than the new text, so checking for mode 0600 and content
    // "new" catches a kept mode or leftover bytes.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_FALSE(write_file_atomically(path, "new", 0600));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomically, AnExactModeHoldsWhateverTheUmaskWhileTheUmaskRuleNarrowsIt)
{
    struct Case {
        mode_t umask;
        mode_t mode;
        NewFileMode rule;
        mode_t expected;
    };
    // Exact ignores the umask, so umask 077 still yields 0644. Umask lets it narrow the mode: 0666
    // under umask 022 gives 0644.
    Case const cases[] = {
        { 0, 0644, NewFileMode::Exact, 0644 },
        { 0, 0700, NewFileMode::Exact, 0700 },
        { 077, 0644, NewFileMode::Exact, 0644 },
        { 0, 0666, NewFileMode::Umask, 0666 },
        { 022, 0666, NewFileMode::Umask, 0644 },
    };
    TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
        // The umask is process-wide, so it is restored right after the call to keep it out of
        // later cases.
        auto const saved = ::umask(c.umask);
        auto const error = write_file_atomically(dir / "file", "text", c.mode, c.rule);
        ::umask(saved);
        EXPECT_FALSE(error);
        EXPECT_EQ(mode_of(dir / "file"), c.expected);
    }
}
TEST(WriteFileAtomically, AFailedReplaceKeepsTheOldTargetAndRemovesTheNewFile)
{
    TempDir dir;
    // A non-empty directory cannot be replaced by a file.
    std::filesystem::create_directory(dir / "target");
    write_file(dir / "target" / "keep", "old");
    // A non-empty directory cannot be replaced, so its file stays. A single entry in dir shows the
    // new temporary file was removed.
    auto const error = write_file_atomically(dir / "target", "new", 0644);
    EXPECT_TRUE(error);
    EXPECT_EQ(read_file(dir / "target" / "keep"), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    EXPECT_EQ(write_file_atomically(dir / "missing" / "file", "x", 0644), std::errc::no_such_file_or_directory);
}

TEST(ReadWholeFile, ThrowsTheSystemErrorOfAMissingFile)
{
    TempDir dir;
    try {
        read_whole_file(dir / "missing");
        FAIL() << "read a missing file";
    } catch (std::system_error const& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(FileHolds, MatchesOnlyTheExactBytesAcrossManyReads)
{
    TempDir dir;
    // Longer than one read, so a difference in a later piece counts too.
    std::string const text(200000, 'x');
    auto edited = [&](std::size_t at) {
        auto copy = text;
        copy[at] = 'y';
        return copy;
    };
    struct Case {
        char const* what;
        std::string on_disk;
        std::string_view text;
        bool holds;
    };
    // The cases change the first byte, the last byte and the length at either end. An empty text
    // matches only an empty file.
    Case const cases[] = {
        { "same", text, text, true },
        { "first byte differs", edited(0), text, false },
        { "last byte differs", edited(text.size() - 1), text, false },
        { "file shorter", text.substr(1), text, false },
        { "file longer", text + "x", text, false },
        { "both empty", "", "", true },
        { "empty text", "x", "", false },
    };
    for (auto const& c : cases) {
        write_file(dir / "file", c.on_disk);
        EXPECT_EQ(file_holds(dir / "file", c.text), c.holds) << c.what;
    }
    EXPECT_FALSE(file_holds(dir / "missing", ""));
    EXPECT_FALSE(file_holds(dir.path(), ""));
}

// A pipe reports no size, so only its bytes decide.
TEST(FileHolds, ReadsAFileWithoutASizeToItsEnd)
{
    // Each pass uses a fresh pipe that holds "abc" and is closed for writing, reached through
    // /proc/self/fd, so the read meets end-of-file after three bytes.
    for (auto [text, holds] : { std::pair { "abc", true }, { "abcd", false }, { "ab", false } }) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ASSERT_EQ(::write(ends[1], "abc", 3), 3);
        ::close(ends[1]);
        EXPECT_EQ(file_holds(fmt::format("/proc/self/fd/{}", ends[0]), text), holds) << text;
        ::close(ends[0]);
    }
}

TEST(UniqueFd, ClosesItsDescriptorWhenItGoesAndHandsItOverOnMove)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    {
        UniqueFd read_end(ends[0]);
        UniqueFd moved(std::move(read_end));
        // A moved-from UniqueFd tests false. The descriptor stays open until the UniqueFd that
        // received it goes out of scope.
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.get(), ends[0]);
        EXPECT_TRUE(is_open(ends[0]));
    }
    EXPECT_FALSE(is_open(ends[0]));

    UniqueFd write_end(ends[1]);
    // After release the UniqueFd no longer owns the descriptor, so assigning an empty one over it
    // leaves it open for the caller to close.
    int const released = write_end.release();
    write_end = UniqueFd();
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

namespace {

// The refusal that read throws for path, as an Error's text.
template <typename Read>
std::optional<std::string> refusal_of(std::filesystem::path const& path, Read read)
{
    std::optional<std::string> refusal;
    expect_read_without_waiting(path, [&] {
        try {
            read(path);
        } catch (FileRefused const& refused) {
            // A refusal becomes its one-line text through file_error. A system error gets its own
            // text, so a case that failed the wrong way shows it. A read that throws nothing gives
            // std::nullopt.
            refusal = file_error(refused).one_line();
        } catch (std::system_error const& error) {
            refusal = std::string("not refused but failed: ") + error.what();
        }
    });
    return refusal;
}

}

TEST(ReadWholeFile, RefusesAtOnceWhatIsNoRegularFileOrLargerThanTheBound)
{
    TempDir dir;
    auto const fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(dir / "large", std::string(100, 'x'));
    std::filesystem::create_symlink(dir / "large", dir / "link");
    struct Case {
        std::filesystem::path path;
        FinalLink link;
        std::string refusal;
    };
    // With a bound of 99, the 100-byte file is refused. FinalLink::Refuse turns down the final
    // link even though it points at a regular file.
    Case const cases[] = {
        { fifo, FinalLink::Follow, fifo.string() + " is a FIFO, not a regular file" },
        { "/dev/zero", FinalLink::Follow, "/dev/zero is a character device, not a regular file" },
        { "/dev/null", FinalLink::Refuse, "/dev/null is a character device, not a regular file" },
        { dir / "large", FinalLink::Follow, (dir / "large").string() + " is larger than 99 bytes" },
        { dir / "link", FinalLink::Refuse,
            (dir / "link").string() + " is a symbolic link, which is not followed; remove it" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal_of(c.path, [&](auto const& path) { read_whole_file(path, c.link, 99); }), c.refusal)
            << c.path;
}

TEST(ReadWholeFile, ReadsUpToTheBoundAndKeepsTheSystemErrorsOfOtherFailures)
{
    TempDir dir;
    write_file(dir / "file", std::string(99, 'x'));
    std::filesystem::create_symlink(dir / "file", dir / "link");
    // A file of exactly the bound is read whole, and with FinalLink::Follow the read goes through
    // the link.
    EXPECT_EQ(read_whole_file(dir / "file", FinalLink::Refuse, 99), std::string(99, 'x'));
    EXPECT_EQ(read_whole_file(dir / "link", FinalLink::Follow, 99), std::string(99, 'x'));
    // procfs gives no size: the bound holds on what is read.
    EXPECT_FALSE(read_whole_file("/proc/self/status").empty());
    EXPECT_THROW(read_whole_file("/proc/self/status", FinalLink::Follow, 10), FileRefused);

    // A directory, a missing file and a name with an embedded NUL must each fail with
    // std::system_error and the system's text, not with a refusal.
    for (auto [path, message] : { std::pair { dir.path(), "Is a directory" },
             { dir / "missing", "No such file or directory" },
             { dir / ("file" + std::string(1, '\0') + "x"), "file name contained an unexpected NUL byte" } }) {
        try {
            read_whole_file(path);
            ADD_FAILURE() << "read " << path;
        } catch (FileRefused const&) {
            ADD_FAILURE() << "refused " << path << " instead of failing with the system's error";
        } catch (std::system_error const& error) {
            EXPECT_EQ(error.code().message(), message) << path;
        }
    }
}

TEST(ReadFileTail, TakesWholeLinesOfTheEndOfALongerFileAndRefusesAsTheWholeReadDoes)
{
    TempDir dir;
    auto const path = dir / "log";
    write_file(path, "first\nsecond\nthird\n");
    struct Case {
        std::size_t bound;
        std::string tail;
    };
    // The file is 19 bytes (6+7+6). A bound of 18 drops the partial first line and keeps 13 bytes,
    // and 12 keeps only "third\n". The tail always ends at the file's end.
    Case const cases[] = {
        { 100, "first\nsecond\nthird\n" },
        { 19, "first\nsecond\nthird\n" },
        { 18, "second\nthird\n" },
        { 13, "second\nthird\n" },
        { 12, "third\n" },
        // The last line alone is longer than the bound: its end, not nothing.
        { 5, "hird\n" },
        { 1, "\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_file_tail(path, FinalLink::Refuse, c.bound), c.tail) << c.bound;

    auto const fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal_of(fifo, [](auto const& p) { read_file_tail(p, FinalLink::Refuse, 100); }),
        fifo.string() + " is a FIFO, not a regular file");
    EXPECT_EQ(refusal_of("/dev/urandom", [](auto const& p) { read_file_tail(p, FinalLink::Follow, 100); }),
        "/dev/urandom is a character device, not a regular file");
}
