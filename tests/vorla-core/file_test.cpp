#include "vorla-core/file.hpp"

#include <test_support.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorla::core;
using namespace vorla::test;

namespace {

unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

std::size_t entries_in(std::filesystem::path const& dir)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}

TEST(WriteFileAtomically, ReplacesTheFileWithANewOneOfTheGivenModeAndLeavesNothingBeside)
{
    TempDir dir;
    auto const path = dir / "secret";
    write_file(path, "old content that is longer");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_FALSE(write_file_atomically(path, "new", 0600));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomically, AFailedReplaceKeepsTheOldTargetAndRemovesTheNewFile)
{
    TempDir dir;
    // A non-empty directory cannot be replaced by a file.
    std::filesystem::create_directory(dir / "target");
    write_file(dir / "target" / "keep", "old");
    auto const error = write_file_atomically(dir / "target", "new", 0644);
    EXPECT_TRUE(error);
    EXPECT_EQ(read_file(dir / "target" / "keep"), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    EXPECT_EQ(write_file_atomically(dir / "missing" / "file", "x", 0644), std::errc::no_such_file_or_directory);
}

TEST(WriteWholeFile, WritesInPlaceAndReportsTheSystemError)
{
    TempDir dir;
    auto const path = dir / "file";
    write_file(path, "a longer old text");
    EXPECT_FALSE(write_whole_file(path, "short", 0644));
    EXPECT_EQ(read_whole_file(path), "short");
    EXPECT_EQ(write_whole_file(dir / "missing" / "file", "x", 0644), std::errc::no_such_file_or_directory);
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
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.get(), ends[0]);
        EXPECT_TRUE(is_open(ends[0]));
    }
    EXPECT_FALSE(is_open(ends[0]));

    UniqueFd write_end(ends[1]);
    int const released = write_end.release();
    write_end = UniqueFd();
    EXPECT_TRUE(is_open(released));
    ::close(released);
}
