#include "vorla-core/own_files.hpp"

#include <test_support.hpp>
#include <vorla-core/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace vorla::core;
using namespace vorla::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr uid_t OTHER_USER = 65534;

std::string refusal_of(std::function<void()> const& attempt)
{
    try {
        attempt();
    } catch (Error const& error) {
        return error.one_line();
    }
    return "";
}

unsigned mode_of(std::filesystem::path const& path)
{
    struct stat status { };
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777u;
}

}

// Which folders count as one's own: the folder itself takes no write bit for
// others, sticky or not, and no other owner; a folder above it may be sticky
// (as /tmp) but no more; SUDO_UID lends root the folder of whoever ran sudo.
TEST(OpenOwnFolder, RefusesWhatAnotherUserCouldChangeAndSaysWhatToRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    TempDir dir;
    auto const above = dir / "above";
    auto const folder = above / "folder";
    struct Case {
        std::string what;
        mode_t above_mode;
        mode_t folder_mode;
        uid_t folder_owner;
        std::optional<char const*> sudo_uid;
        std::string refusal; // empty: taken
    };
    auto const refused = "refusing state folder " + folder.string() + ": ";
    std::vector<Case> const cases {
        { "0700", 0755, 0700, 0, std::nullopt, "" },
        { "0755 under a sticky 1777", 01777, 0755, 0, std::nullopt, "" },
        { "group-writable", 0755, 0770, 0, std::nullopt,
            refused + "it can be written by others (mode 0770), owned by user 0 (root); run `chmod 700 " + folder.string() + "`" },
        { "setgid group-writable", 0755, 02775, 0, std::nullopt, refused + "it can be written by others (mode 2775)" },
        { "sticky and world-writable", 0755, 01777, 0, std::nullopt, refused + "it can be written by others (mode 1777)" },
        { "world-writable above", 0777, 0700, 0, std::nullopt,
            refused + above.string() + ", a folder above it, can be written by others (mode 0777), owned by user 0 (root); "
                                       "run `chmod go-w "
                + above.string() + "`" },
        { "another user's", 0755, 0700, OTHER_USER, std::nullopt, refused + "it belongs to user 65534" },
        { "the sudo user's", 0755, 0700, OTHER_USER, "65534", "" },
        { "the sudo user's, group-writable", 0755, 0770, OTHER_USER, "65534", refused + "it can be written by others" },
        { "not the sudo user's", 0755, 0700, OTHER_USER, "1000", refused + "it belongs to user 65534" },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.what);
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chmod(above.c_str(), tried.above_mode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), tried.folder_mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), tried.folder_owner, tried.folder_owner), 0);
        ScopedEnv sudo("SUDO_UID", tried.sudo_uid.value_or(nullptr));
        auto const refusal = refusal_of([&] { open_own_folder(folder, "state folder"); });
        if (tried.refusal.empty())
            EXPECT_EQ(refusal, "");
        else
            EXPECT_THAT(refusal, StartsWith(tried.refusal));
    }
}

// A file is taken as one's own only as a regular file of an own user with
// one link; a symbolic link is not followed. Nothing is changed through
// what is refused.
TEST(OpenOwnFile, TakesOnlyARegularFileOfItsOwnWithOneLink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    TempDir dir;
    auto const outside = dir / "outside";
    struct Case {
        std::string what;
        std::function<void(std::filesystem::path const&)> make;
        std::string refusal; // empty: taken
    };
    std::vector<Case> const cases {
        { "a file of its own", [](auto const& at) { write_file(at, "x"); }, "" },
        { "a hard link", [&](auto const& at) { std::filesystem::create_hard_link(outside, at); },
            "it has 2 links, and what is written to it would reach the others; remove it" },
        { "another user's", [](auto const& at) {
             write_file(at, "x");
             ASSERT_EQ(::chown(at.c_str(), OTHER_USER, OTHER_USER), 0);
         },
            "it belongs to user 65534" },
        { "a FIFO", [](auto const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "it is a FIFO, not a regular file" },
        { "a symbolic link", [&](auto const& at) { std::filesystem::create_symlink(outside, at); }, "is a symbolic link, which is not followed; remove it" },
    };
    auto const folder = open_own_folder(dir.path(), "state folder");
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.what);
        write_file(outside, "outside\n");
        ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
        auto const at = dir / "file";
        tried.make(at);
        for (int flags : { O_RDONLY, O_RDWR | O_CREAT }) {
            auto const refusal = refusal_of([&] { open_own_file(folder.descriptor.get(), "file", at, flags); });
            if (tried.refusal.empty())
                EXPECT_EQ(refusal, "");
            else
                EXPECT_THAT(refusal, HasSubstr(tried.refusal));
        }
        EXPECT_EQ(read_file(outside), "outside\n");
        EXPECT_EQ(mode_of(outside), 0644u);
        std::filesystem::remove(at);
    }
    // Missing: nothing without O_CREAT, a new 0600 file with it.
    EXPECT_FALSE(open_own_file(folder.descriptor.get(), "new", dir / "new", O_RDONLY));
    EXPECT_TRUE(open_own_file(folder.descriptor.get(), "new", dir / "new", O_RDWR | O_CREAT));
    EXPECT_EQ(mode_of(dir / "new") & 0077u, 0u);
}

TEST(CreatePrivateDirectories, MakesEachMissingFolder0700WhateverTheUmask)
{
    TempDir dir;
    for (mode_t mask : { 0000, 0022, 0777 }) {
        SCOPED_TRACE(mask);
        std::filesystem::remove_all(dir / "a");
        auto const previous = ::umask(mask);
        create_private_directories(dir / "a" / "b");
        ::umask(previous);
        EXPECT_EQ(mode_of(dir / "a"), 0700u);
        EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    }
}

// A file renamed over (as the atomic writer replaces the agent state) or
// removed after it was opened has no link left: no other name reaches it,
// and a reader that opened it just before takes it, as `down` reading the
// state while the agent saves it must.
TEST(WhyNotOwnFile, TakesAFileReplacedSinceItWasOpened)
{
    TempDir dir;
    auto const path = dir / "agent.json";
    write_file(path, "old");
    UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    write_file(dir / "agent.json.new", "new");
    std::filesystem::rename(dir / "agent.json.new", path);
    struct stat status { };
    ASSERT_EQ(::fstat(opened.get(), &status), 0);
    ASSERT_EQ(status.st_nlink, 0u);
    EXPECT_EQ(why_not_own_file(status), std::nullopt);
}
