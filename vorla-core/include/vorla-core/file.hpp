#pragma once

// Whole files and the descriptors that reach them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

namespace vorla::core {

class Error;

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
// more rights) is read with Refuse: a link then fails with ELOOP, and a file
// is taken only as this process's own (own_files.hpp): a regular file of
// one of its own users, with one link.
enum class FinalLink {
    Follow,
    Refuse,
};

// The most that is read of a file unless the caller says less: far beyond
// any node file, agent state, credentials or edge configuration (a few
// kilobytes), and little enough that a device or a runaway file cannot fill
// the memory of a process that reads it.
inline constexpr std::size_t FILE_READ_BOUND = std::size_t { 4 } << 20;

// Error codes of reading a file, beyond the operating system's own.
enum class FileErrc {
    NulInPath = 1, // "file name contained an unexpected NUL byte"
    NotRegularFile,
    TooLarge,
    NotOwnFile, // another user's, or one with more than one link
};

std::error_code make_error_code(FileErrc code);

// A file the reader will not read: what() names the file and why, as in
// "/dev/zero is a character device, not a regular file". The code is a
// FileErrc, or ELOOP for a link that is not followed.
class FileRefused : public std::system_error {
public:
    FileRefused(std::error_code code, std::string message);
    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// What is said of a link at path that is refused rather than followed.
std::string link_not_followed(std::filesystem::path const& path);

// "a FIFO", "a character device", ...: the kind of file a mode is.
std::string_view file_kind(mode_t mode);

// The error of a failed read as an Error: a refusal's own text, or the
// operating system's.
Error file_error(std::system_error const& failure);

// A file opened to be read, and its size: opened without blocking, so that a
// FIFO or a device never holds the caller, and only when it is a regular file.
// Throws as read_whole_file does, but for the size.
struct FileToRead {
    UniqueFd file;
    std::uintmax_t size = 0;
};
FileToRead open_file_to_read(std::filesystem::path const& path, FinalLink link = FinalLink::Follow);

// The whole content of the file, as bytes. It is opened without blocking,
// so that a FIFO or a device never holds the reader, and read only when it is
// a regular file of at most bound bytes. Throws FileRefused for a file of
// another kind, a larger one or a link that is not followed, and
// std::system_error with the operating system's error otherwise (a
// directory gives EISDIR).
std::string read_whole_file(
    std::filesystem::path const& path, FinalLink link = FinalLink::Follow, std::size_t bound = FILE_READ_BOUND);

// The end of the file, taken as read_whole_file takes the whole: all of it
// when it holds at most bound bytes, else its last bound bytes less the
// line they begin inside (where that line is all they hold, less the UTF-8
// character instead).
std::string read_file_tail(
    std::filesystem::path const& path, FinalLink link = FinalLink::Follow, std::size_t bound = FILE_READ_BOUND);

// The end of the file as read_file_tail takes it, and, where its last bound
// bytes are all one line, how many bytes of that line come before them
// (counted back to the line feed before it, or to the start of the file,
// without being kept); 0 when the end begins with a whole line.
struct FileTail {
    std::string text;
    std::uintmax_t line_left_out = 0;
};
FileTail read_file_end(
    std::filesystem::path const& path, FinalLink link = FinalLink::Follow, std::size_t bound = FILE_READ_BOUND);

// Whether the file holds exactly text, read a piece at a time rather than
// into memory whole. A file that cannot be read holds nothing.
bool file_holds(std::filesystem::path const& path, std::string_view text);

// How the mode given for a new file is taken: narrowed by the umask, as a
// user's own files are, or exactly as given, whatever the umask, as a file
// that root makes for the whole machine must be.
enum class NewFileMode {
    Umask,
    Exact,
};

// Replaces path with text: the text goes to a new file beside it (created
// with mode, synced), which is then moved over the old one, so a reader sees
// the old content or the new, never a part, and a failed write leaves the
// old file whole and no new file behind. With Exact the new file is never
// open wider than mode, not even before its mode is set.
[[nodiscard]] std::error_code write_file_atomically(std::filesystem::path const& path, std::string_view text,
    mode_t mode, NewFileMode rule = NewFileMode::Umask);

// How write_file_atomically ended, for a caller that names the step that
// failed: the error (none on success), the new file's name beside path
// (the name it was to have, when it could not be made; removed again after
// any failure), and whether the new file was whole and only moving it over
// path failed.
struct AtomicWrite {
    std::error_code error;
    std::filesystem::path temporary;
    bool renaming = false;
};
[[nodiscard]] AtomicWrite write_file_atomically_in_steps(std::filesystem::path const& path, std::string_view text,
    mode_t mode, NewFileMode rule = NewFileMode::Umask);

}

template <>
struct std::is_error_code_enum<vorla::core::FileErrc> : std::true_type {
};
