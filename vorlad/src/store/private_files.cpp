#include "private_files.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>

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
constexpr mode_t written_by_others = S_IWGRP | S_IWOTH;

enum class Place { Folder,
    Above };

// What lets someone other than root and this user change what a folder holds,
// if anything. Above the database's folder a sticky folder (as /tmp) is
// enough: others may add names to it, but not move or replace ours. The
// database's own folder gets no such leave, since a name others add there
// (a -wal of their making) is one SQLite would take for the edge's.
std::optional<std::string> others_can_change(struct stat const& folder, Place place)
{
    if (folder.st_uid != 0 && folder.st_uid != ::geteuid())
        return fmt::format("belongs to user {}", folder.st_uid);
    bool const sticky_is_enough = place == Place::Above && (folder.st_mode & S_ISVTX) != 0;
    if ((folder.st_mode & written_by_others) != 0 && !sticky_is_enough)
        return fmt::format("can be written by others (mode {:04o})", folder.st_mode & 07777);
    return std::nullopt;
}

struct OwnFolder {
    core::UniqueFd descriptor;
    std::filesystem::path path; // real: no link, no "." or ".."
};

// The folder's real path, resolved a name at a time as realpath does. A
// link on the way decides which folder the next start uses, so it must be
// as much the edge's own as a folder: its owner root or this user, and the
// folder it lies in one that others cannot change.
std::filesystem::path resolve_folder(std::filesystem::path const& folder)
{
    auto const failed = [&](int error) {
        return core::Error::from_io(error).context(fmt::format("database folder {}", folder.string()));
    };
    std::error_code failure;
    auto const start = folder.is_absolute() ? folder : std::filesystem::current_path(failure) / folder;
    if (failure)
        throw failed(failure.value());
    std::vector<std::string> pending; // the names still to walk, the next last
    for (auto const& name : start.relative_path())
        pending.insert(pending.begin(), name.string());
    std::filesystem::path at = "/";
    int links = 0;
    while (!pending.empty()) {
        auto const name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        auto const next = at / name;
        struct stat status { };
        if (::lstat(next.c_str(), &status) != 0)
            throw failed(errno);
        if (!S_ISLNK(status.st_mode)) {
            at = next;
            continue;
        }
        struct stat holder { };
        if (++links > 40 || ::stat(at.c_str(), &holder) != 0)
            throw failed(links > 40 ? ELOOP : errno);
        std::optional<std::string> reason;
        if (status.st_uid != 0 && status.st_uid != ::geteuid())
            reason = fmt::format("belongs to user {}", status.st_uid);
        else if (auto holders = others_can_change(holder, Place::Above))
            reason = fmt::format("lies in {}, which {}", at.string(), *holders);
        if (reason)
            throw core::Error::format(
                "refusing database folder {}: {}, a link on the way to it, {}", folder.string(), next.string(), *reason);
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        auto const length = ::readlink(next.c_str(), target.data(), target.size() - 1);
        if (length < 0)
            throw failed(errno);
        std::filesystem::path const to(std::string(target.data(), static_cast<std::size_t>(length)));
        if (to.is_absolute())
            at = "/";
        std::vector<std::string> parts;
        for (auto const& part : to.relative_path())
            parts.push_back(part.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    return at;
}

// The folder, reached from / one name at a time without following a link,
// each folder on the way checked as the one SQLite will be handed.
OwnFolder open_own_folder(std::filesystem::path const& folder)
{
    std::filesystem::path const real = resolve_folder(folder);
    auto const failed = [&](int error) {
        return core::Error::from_io(error).context(fmt::format("database folder {}", real.string()));
    };

    std::filesystem::path walked = "/";
    core::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        throw failed(errno);
    auto const check = [&](Place place) {
        struct stat status { };
        if (::fstat(at.get(), &status) != 0)
            throw failed(errno);
        auto reason = others_can_change(status, place);
        if (!reason)
            return;
        if (place == Place::Folder)
            throw core::Error::format("refusing database folder {}: it {}", real.string(), *reason);
        throw core::Error::format(
            "refusing database folder {}: {}, a folder above it, {}", real.string(), walked.string(), *reason);
    };
    for (auto const& name : real.relative_path()) {
        check(Place::Above);
        // A link or a non-folder here means the path changed since it was resolved.
        core::UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            throw failed(errno);
        at = std::move(next);
        walked /= name;
    }
    check(Place::Folder);
    return OwnFolder { std::move(at), real };
}

// Opened in the folder without following a link and without blocking on a
// FIFO; only a regular file is touched, through the descriptor.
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
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & group_and_other) != 0)
        ::fchmod(file.get(), status.st_mode & ~group_and_other & 07777);
}

}

void create_private_directories(std::filesystem::path const& directory)
{
    std::vector<std::filesystem::path> missing;
    std::error_code failure;
    for (auto at = directory; !at.empty() && !std::filesystem::exists(at, failure); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return;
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
    auto const folder = open_own_folder(database.has_parent_path() ? database.parent_path() : ".");
    tighten(folder.descriptor.get(), file, database, create == CreateDatabase::Yes ? O_CREAT : 0);
    for (char const* suffix : { "-wal", "-shm", "-journal" })
        tighten(folder.descriptor.get(), file + suffix, name + suffix, 0);
    return folder.path / file;
}

}
