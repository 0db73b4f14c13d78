#pragma once

// Whole files and the descriptors that reach them.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

namespace vorla::core {

// Owns one open descriptor (or none, -1) and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Hands the descriptor over; this owns none afterwards.
    int release();
    // Closes the descriptor now, reporting the close's error (0 or errno).
    int close();

private:
    int m_fd = -1;
};

// Whether a link in place of the file itself is followed. A file that
// someone else may have replaced (in a state folder read by a process of
// more rights) is read with Refuse: a link then fails with ELOOP.
enum class FinalLink {
    Follow,
    Refuse,
};

// The whole content of the file, as bytes. Throws std::system_error with
// the operating system's error.
std::string read_whole_file(std::filesystem::path const& path, FinalLink link = FinalLink::Follow);

// Whether the file holds exactly text, read a piece at a time rather than
// into memory whole. A file that cannot be read holds nothing.
bool file_holds(std::filesystem::path const& path, std::string_view text);

// Writes text as the whole content of path, in place: created with mode
// (before the umask) or truncated, and synced, so that a rename that
// follows never puts a file in place whose bytes are still only in memory.
[[nodiscard]] std::error_code write_whole_file(std::filesystem::path const& path, std::string_view text, mode_t mode);

// Replaces path with text: the text goes to a new file beside it (created
// with mode before the umask, synced), which is then moved over the old
// one, so a reader sees the old content or the new, never a part, and a
// failed write leaves the old file whole and no new file behind.
[[nodiscard]] std::error_code write_file_atomically(std::filesystem::path const& path, std::string_view text, mode_t mode);

}
