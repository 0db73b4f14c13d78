#pragma once

// What a process may take as its own on this machine: a folder that no one
// else can change, and in it a file of its own with one link, opened
// following no link. PostgreSQL checks its data directory so, and OpenSSH its
// keys; the edge's database folder and the node's state folder both do.

#include "vorla-core/file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace vorla::core {

// The owners whose folders and files this process takes as its own: root,
// this process's user and, when root runs through sudo, the user who ran it
// (SUDO_UID), whose HOME a `sudo vorla …` keeps using.
bool is_own_user(uid_t owner);

// "user 1000 (alice)", or "user 1000" when it has no name.
std::string user_text(uid_t user);

// A folder that only its own users can change, reached from / one name at a
// time without following a link, and its real path (no link, "." or "..").
struct OwnFolder {
    UniqueFd descriptor;
    std::filesystem::path path;
};

// Opens folder, whose role names it in every refusal ("database folder",
// "state folder"). Refused, with what to run: a folder that another user
// owns or that others can write (sticky or not); a folder above it that
// others can write and that is not sticky, or that another user owns; a
// link on the way that another user owns or that lies in such a folder.
// A folder that is not there fails with ENOENT (std::system_error).
OwnFolder open_own_folder(std::filesystem::path const& folder, std::string_view role);

// Why a file opened in an own folder is not this process's own, if it is
// not: another kind of file, more than one link (another name, maybe
// outside the folder, reaches what is written to it), or another owner.
std::optional<std::string> why_not_own_file(struct stat const& status);

// Opens name in folder, following no link and without blocking on a FIFO,
// and takes it only when it is this process's own (why_not_own_file).
// Without O_CREAT a missing file gives no descriptor. Throws an Error naming
// shown: "refusing {shown}: it has 2 links; …", or the link's refusal.
UniqueFd open_own_file(int folder, std::string const& name, std::filesystem::path const& shown, int flags,
    mode_t mode = 0600);

// The missing folders of path, made 0700 whatever the umask, from the top
// down; the first failure stops quietly (whoever opens below says what
// matters).
void create_private_directories(std::filesystem::path const& directory);

}
