#include "private_files.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/own_files.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorla::edge {

namespace {

constexpr mode_t group_and_other = S_IRWXG | S_IRWXO;

// Opened in the folder without following a link and without blocking on a
// FIFO; a regular file is taken only as the edge's own, with one link, and
// only then touched, through the descriptor. What is no regular file is left
// to SQLite, whose open says what it is.
void tighten(int folder, std::string const& name, std::filesystem::path const& shown, int create_flags)
{
    core::UniqueFd file(
        ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | create_flags, 0600));
    if (!file) {
        if (errno == ELOOP)
            throw core::Error(core::link_not_followed(shown));
        return; // missing, or nothing SQLite can open either: its open says so
    }
    struct stat status { };
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    if (auto why = core::why_not_own_file(status))
        throw core::Error::format("refusing {}: {}", shown.string(), *why);
    if ((status.st_mode & group_and_other) != 0)
        ::fchmod(file.get(), status.st_mode & ~group_and_other & 07777);
}

}

void check_database_private(std::filesystem::path const& database)
{
    auto const& name = database.native();
    if (name.empty() || name == ":memory:" || name.starts_with("file:"))
        return;
    auto const file = database.filename().string();
    if (file.empty() || file == "." || file == "..")
        return;
    auto const folder
        = core::open_own_folder(database.has_parent_path() ? database.parent_path() : ".", "database folder");
    // Looked at, never opened: closing a descriptor of a file lets go of
    // every POSIX lock this process holds on it, SQLite's among them.
    for (char const* suffix : { "", "-wal", "-shm", "-journal", ".lock" }) {
        struct stat status { };
        if (::fstatat(folder.descriptor.get(), (file + suffix).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        auto const shown = name + suffix;
        if (S_ISLNK(status.st_mode))
            throw core::Error(core::link_not_followed(shown));
        if (!S_ISREG(status.st_mode))
            continue;
        if (auto why = core::why_not_own_file(status))
            throw core::Error::format("refusing {}: {}", shown, *why);
    }
}

std::optional<std::filesystem::path> keep_database_private(std::filesystem::path const& database, CreateDatabase create)
{
    auto const& name = database.native();
    if (name.empty() || name == ":memory:" || name.starts_with("file:"))
        return std::nullopt;
    auto const file = database.filename().string();
    if (file.empty() || file == "." || file == "..")
        return std::nullopt; // a folder, which SQLite refuses to open as a database
    auto const folder
        = core::open_own_folder(database.has_parent_path() ? database.parent_path() : ".", "database folder");
    tighten(folder.descriptor.get(), file, database, create == CreateDatabase::Yes ? O_CREAT : 0);
    for (char const* suffix : { "-wal", "-shm", "-journal", ".lock" })
        tighten(folder.descriptor.get(), file + suffix, name + suffix, 0);
    return folder.path / file;
}

}
