#include "vorla-core/own_files.hpp"

#include "vorla-core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace vorla::core {

namespace {

constexpr mode_t written_by_others = S_IWGRP | S_IWOTH;

enum class Place { Folder,
    Above };

// The user who ran sudo, when root runs through it.
std::optional<uid_t> sudo_user()
{
    if (::geteuid() != 0)
        return std::nullopt;
    char const* text = std::getenv("SUDO_UID");
    if (!text || !*text)
        return std::nullopt;
    uid_t user = 0;
    auto const* end = text + std::strlen(text);
    auto [stop, failure] = std::from_chars(text, end, user);
    if (failure != std::errc {} || stop != end)
        return std::nullopt;
    return user;
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// What lets someone other than the own users change what a folder holds,
// if anything, and what would mend it. Above the folder itself a sticky
// folder (as /tmp) is enough: others may add names to it, but not move or
// replace ours. The folder itself gets no such leave, since a name others
// add there (a -wal, a lock or a state file of their making) is one that
// would be taken for ours.
std::optional<std::string> others_can_change(
    struct stat const& folder, std::filesystem::path const& path, Place place)
{
    if (!is_own_user(folder.st_uid))
        return fmt::format("belongs to {}, mode {}; run `chown {} {}`, or choose a folder of your own",
            user_text(folder.st_uid), mode_text(folder.st_mode), ::geteuid(), path.string());
    bool const sticky_is_enough = place == Place::Above && (folder.st_mode & S_ISVTX) != 0;
    if ((folder.st_mode & written_by_others) != 0 && !sticky_is_enough)
        return fmt::format("can be written by others (mode {}), owned by {}; run `{} {}`", mode_text(folder.st_mode),
            user_text(folder.st_uid), place == Place::Folder ? "chmod 700" : "chmod go-w", path.string());
    return std::nullopt;
}

// The folder's real path, resolved a name at a time as realpath does. A
// link on the way decides which folder is used, so it must be as much our
// own as a folder: its owner one of ours, and the folder it lies in one
// that others cannot change.
std::filesystem::path resolve_folder(std::filesystem::path const& folder, std::string_view role)
{
    auto const failed = [&](int error) {
        return Error::from_io(error).context(fmt::format("{} {}", role, folder.string()));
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
        if (!is_own_user(status.st_uid))
            reason = fmt::format("belongs to {}", user_text(status.st_uid));
        else if (auto holders = others_can_change(holder, at, Place::Above))
            reason = fmt::format("lies in {}, which {}", at.string(), *holders);
        if (reason)
            throw Error::format(
                "refusing {} {}: {}, a link on the way to it, {}", role, folder.string(), next.string(), *reason);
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

}

bool is_own_user(uid_t owner)
{
    return owner == 0 || owner == ::geteuid() || owner == sudo_user();
}

std::string user_text(uid_t user)
{
    struct passwd entry { };
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return fmt::format("user {} ({})", user, found->pw_name);
    return fmt::format("user {}", user);
}

OwnFolder open_own_folder(std::filesystem::path const& folder, std::string_view role)
{
    std::filesystem::path const real = resolve_folder(folder, role);
    auto const failed = [&](int error) {
        return Error::from_io(error).context(fmt::format("{} {}", role, real.string()));
    };

    std::filesystem::path walked = "/";
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        throw failed(errno);
    auto const check = [&](Place place) {
        struct stat status { };
        if (::fstat(at.get(), &status) != 0)
            throw failed(errno);
        auto reason = others_can_change(status, walked, place);
        if (!reason)
            return;
        if (place == Place::Folder)
            throw Error::format("refusing {} {}: it {}", role, real.string(), *reason);
        throw Error::format(
            "refusing {} {}: {}, a folder above it, {}", role, real.string(), walked.string(), *reason);
    };
    for (auto const& name : real.relative_path()) {
        check(Place::Above);
        // A link or a non-folder here means the path changed since it was resolved.
        UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            throw failed(errno);
        at = std::move(next);
        walked /= name;
    }
    check(Place::Folder);
    return OwnFolder { std::move(at), real };
}

std::optional<std::string> why_not_own_file(struct stat const& status)
{
    if (!S_ISREG(status.st_mode))
        return fmt::format("it is {}, not a regular file", file_kind(status.st_mode));
    // No link at all is a file renamed over or removed since it was opened
    // (the atomic writer replaces the state so): no other name reaches it.
    if (status.st_nlink > 1)
        return fmt::format("it has {} links, and what is written to it would reach the others; remove it",
            status.st_nlink);
    if (!is_own_user(status.st_uid))
        return fmt::format("it belongs to {}, who may have put it there; remove it", user_text(status.st_uid));
    return std::nullopt;
}

UniqueFd open_own_file(int folder, std::string const& name, std::filesystem::path const& shown, int flags, mode_t mode)
{
    UniqueFd file(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (!file) {
        if (errno == ENOENT && (flags & O_CREAT) == 0)
            return file;
        if (errno == ELOOP)
            throw Error(link_not_followed(shown));
        if (errno == EISDIR)
            throw Error::format("refusing {}: it is a directory, not a regular file", shown.string());
        throw Error::from_io(errno).context(shown.string());
    }
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        throw Error::from_io(errno).context(shown.string());
    if (auto why = why_not_own_file(status))
        throw Error::format("refusing {}: {}", shown.string(), *why);
    return file;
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
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno != EEXIST)
                return;
            continue; // made meanwhile by another: its own mode is checked where it is used
        }
        // The umask may have taken the owner's own bits; no one else gets any.
        ::chmod(it->c_str(), 0700);
    }
}

}
