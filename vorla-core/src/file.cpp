#include "vorla-core/file.hpp"

#include "vorla-core/own_files.hpp"

#include "vorla-core/error.hpp"
#include "vorla-core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vorla::core {

namespace {

std::error_code last_error() { return { errno, std::system_category() }; }

std::error_code write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t const written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Hands each piece of what fd reads to on_piece until the end, or until
// on_piece returns false; the error of a failed read, or none.
std::error_code read_pieces(int fd, auto on_piece)
{
    char buffer[65536];
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (got == 0 || !on_piece(std::string_view(buffer, static_cast<std::size_t>(got))))
            return {};
    }
}

class FileCategory : public std::error_category {
public:
    char const* name() const noexcept override { return "file"; }

    std::string message(int code) const override
    {
        switch (static_cast<FileErrc>(code)) {
        case FileErrc::NulInPath: return "file name contained an unexpected NUL byte";
        case FileErrc::NotRegularFile: return "not a regular file";
        case FileErrc::TooLarge: return "file too large";
        case FileErrc::NotOwnFile: return "not a file of this user's own";
        }
        return "unknown file error";
    }
};

FileRefused too_large(std::filesystem::path const& path, std::size_t bound)
{
    return FileRefused(FileErrc::TooLarge, fmt::format("{} is larger than {} bytes", path.string(), bound));
}

// Opens a file of its own beside path, under a hidden name no other writer
// of the same file, in this process or another, is using.
UniqueFd create_beside(std::filesystem::path const& path, mode_t mode, NewFileMode rule, std::filesystem::path& created)
{
    static std::atomic<unsigned> counter { 0 };
    for (;;) {
        created = path.parent_path()
            / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
        UniqueFd fd(::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd && errno == EEXIST) // a leftover of a dead process with our pid is stepped over
            continue;
        // Created with mode less the umask, so never wider than mode meanwhile.
        if (fd && rule == NewFileMode::Exact && ::fchmod(fd.get(), mode) != 0) {
            int const error = errno;
            fd.close();
            ::unlink(created.c_str());
            errno = error;
            return UniqueFd();
        }
        return fd;
    }
}

}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    std::swap(m_fd, other.m_fd);
    return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::release() { return std::exchange(m_fd, -1); }

int UniqueFd::close()
{
    int const fd = release();
    // Linux frees the descriptor even when close fails, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

FileRefused::FileRefused(std::error_code code, std::string message)
    : std::system_error(code)
    , m_message(std::move(message))
{
}

std::error_code make_error_code(FileErrc code)
{
    static FileCategory const category;
    return { static_cast<int>(code), category };
}

std::string link_not_followed(std::filesystem::path const& path)
{
    return fmt::format("{} is a symbolic link, which is not followed; remove it", path.string());
}

std::string_view file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    }
    return "not a file of a known kind";
}

Error file_error(std::system_error const& failure)
{
    if (dynamic_cast<FileRefused const*>(&failure))
        return Error(failure.what());
    return Error::from_io(failure.code());
}

// The one way a file is opened to be read. O_NONBLOCK lets the open of a
// FIFO return at once instead of waiting for a writer; the kind is then
// checked on what was opened, not on a name that may change in between.
// A regular file reads the same with or without the flag.
FileToRead open_file_to_read(std::filesystem::path const& path, FinalLink link)
{
    // The C library would silently cut the name at the NUL and open another file.
    if (path.native().find('\0') != std::string::npos)
        throw std::system_error(make_error_code(FileErrc::NulInPath));
    int const flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
    UniqueFd file(::open(path.c_str(), flags));
    if (!file) {
        auto const error = last_error();
        struct stat status { };
        if (error == std::errc::too_many_symbolic_link_levels && link == FinalLink::Refuse
            && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            throw FileRefused(error, link_not_followed(path));
        throw std::system_error(error);
    }
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        throw std::system_error(last_error());
    // A directory keeps the error its read would give, as callers and users know it.
    if (S_ISDIR(status.st_mode))
        throw std::system_error(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(status.st_mode))
        throw FileRefused(FileErrc::NotRegularFile,
            fmt::format("{} is {}, not a regular file", path.string(), file_kind(status.st_mode)));
    // Where a link is not followed, neither is a file taken that someone
    // else made, nor one that another name (a hard link) also reaches.
    if (link == FinalLink::Refuse) {
        if (auto why = why_not_own_file(status))
            throw FileRefused(FileErrc::NotOwnFile, fmt::format("refusing {}: {}", path.string(), *why));
    }
    return { std::move(file), static_cast<std::uintmax_t>(status.st_size) };
}

std::string read_whole_file(std::filesystem::path const& path, FinalLink link, std::size_t bound)
{
    auto const [file, size] = open_file_to_read(path, link);
    if (size > bound)
        throw too_large(path, bound);
    std::string text;
    if (auto error = read_pieces(file.get(), [&](std::string_view piece) {
            text.append(piece);
            return text.size() <= bound;
        }))
        throw std::system_error(error);
    // The size fstat gave may have grown since, or be none at all (procfs).
    if (text.size() > bound)
        throw too_large(path, bound);
    return text;
}

namespace {

// Where the line that holds the byte at `offset` begins: just after the
// line feed before it, or at the start of the file. A file cut short while
// it is read ends the count where the bytes ran out.
std::uintmax_t line_start_before(int file, std::uintmax_t offset)
{
    std::array<char, 64 * 1024> chunk;
    while (offset > 0) {
        auto const length = static_cast<std::size_t>(std::min<std::uintmax_t>(offset, chunk.size()));
        auto const count = ::pread(file, chunk.data(), length, static_cast<off_t>(offset - length));
        if (count < 0 && errno == EINTR)
            continue;
        if (count != static_cast<ssize_t>(length))
            return offset;
        if (auto const end = std::string_view(chunk.data(), length).rfind('\n'); end != std::string_view::npos)
            return offset - length + end + 1;
        offset -= length;
    }
    return 0;
}

}

FileTail read_file_end(std::filesystem::path const& path, FinalLink link, std::size_t bound)
{
    auto const [file, size] = open_file_to_read(path, link);
    // A longer file is read from the byte before its last bound bytes: a line
    // feed there means that they begin with a whole line.
    bool const cut = size > bound;
    std::size_t const wanted = cut ? bound + 1 : bound;
    if (cut && ::lseek(file.get(), static_cast<off_t>(size - wanted), SEEK_SET) < 0)
        throw std::system_error(last_error());
    FileTail tail;
    std::string& text = tail.text;
    if (auto error = read_pieces(file.get(), [&](std::string_view piece) {
            text.append(piece.substr(0, wanted - text.size()));
            return text.size() < wanted;
        }))
        throw std::system_error(error);
    if (cut) {
        auto end = text.find('\n');
        // A last line of bound bytes or more ends in the only line feed
        // there: dropping it would leave nothing of the file.
        if (end == std::string::npos || end + 1 == text.size()) {
            // One line longer than bound: its tail from the next whole character.
            end = 0;
            while (end < 3 && end + 1 < text.size() && is_utf8_continuation(text[end + 1]))
                ++end;
            auto const read_from = size - wanted;
            tail.line_left_out = read_from + end + 1 - line_start_before(file.get(), read_from);
        }
        text.erase(0, end + 1);
    }
    return tail;
}

std::string read_file_tail(std::filesystem::path const& path, FinalLink link, std::size_t bound)
{
    return read_file_end(path, link, bound).text;
}

bool file_holds(std::filesystem::path const& path, std::string_view text)
{
    // A FIFO in its place must not hold the writer that asks.
    UniqueFd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file)
        return false;
    // A regular file of another size cannot match; other kinds report no size worth trusting.
    struct stat status { };
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)
        && static_cast<std::uintmax_t>(status.st_size) != text.size())
        return false;
    bool same = true;
    auto error = read_pieces(file.get(), [&](std::string_view piece) {
        same = text.starts_with(piece);
        if (same)
            text.remove_prefix(piece.size());
        return same;
    });
    return !error && same && text.empty();
}

AtomicWrite write_file_atomically_in_steps(
    std::filesystem::path const& path, std::string_view text, mode_t mode, NewFileMode rule)
{
    AtomicWrite outcome;
    // A name of its own, created exclusively: whatever already sits beside
    // path (a link, a FIFO, another writer's file) is stepped over, never
    // opened.
    UniqueFd file = create_beside(path, mode, rule, outcome.temporary);
    if (!file) {
        outcome.error = last_error();
        return outcome;
    }
    auto discard = [&](std::error_code error) {
        file.close();
        ::unlink(outcome.temporary.c_str());
        outcome.error = error;
        return outcome;
    };
    if (auto error = write_all(file.get(), text))
        return discard(error);
    if (::fsync(file.get()) != 0)
        return discard(last_error());
    if (int const error = file.close())
        return discard({ error, std::system_category() });
    outcome.renaming = true;
    if (std::rename(outcome.temporary.c_str(), path.c_str()) != 0)
        return discard(last_error());
    return outcome;
}

std::error_code write_file_atomically(
    std::filesystem::path const& path, std::string_view text, mode_t mode, NewFileMode rule)
{
    return write_file_atomically_in_steps(path, text, mode, rule).error;
}

}
