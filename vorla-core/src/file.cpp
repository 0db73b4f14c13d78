#include "vorla-core/file.hpp"

#include <fmt/format.h>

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

// Opens a file of its own beside path, under a hidden name no other writer
// of the same file, in this process or another, is using.
UniqueFd create_beside(std::filesystem::path const& path, mode_t mode, std::filesystem::path& created)
{
    static std::atomic<unsigned> counter { 0 };
    for (;;) {
        created = path.parent_path()
            / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
        UniqueFd fd(::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd || errno != EEXIST) // a leftover of a dead process with our pid is stepped over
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

std::string read_whole_file(std::filesystem::path const& path, FinalLink link)
{
    UniqueFd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0)));
    if (!file)
        throw std::system_error(last_error());
    std::string text;
    if (auto error = read_pieces(file.get(), [&](std::string_view piece) {
            text.append(piece);
            return true;
        }))
        throw std::system_error(error);
    return text;
}

bool file_holds(std::filesystem::path const& path, std::string_view text)
{
    UniqueFd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

std::error_code write_whole_file(std::filesystem::path const& path, std::string_view text, mode_t mode)
{
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!file)
        return last_error();
    if (auto error = write_all(file.get(), text))
        return error;
    if (::fsync(file.get()) != 0)
        return last_error();
    if (int const error = file.close())
        return { error, std::system_category() };
    return {};
}

std::error_code write_file_atomically(std::filesystem::path const& path, std::string_view text, mode_t mode)
{
    std::filesystem::path temporary;
    UniqueFd file = create_beside(path, mode, temporary);
    if (!file)
        return last_error();
    auto discard = [&](std::error_code error) {
        file.close();
        ::unlink(temporary.c_str());
        return error;
    };
    if (auto error = write_all(file.get(), text))
        return discard(error);
    if (::fsync(file.get()) != 0)
        return discard(last_error());
    if (int const error = file.close())
        return discard({ error, std::system_category() });
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return discard(last_error());
    return {};
}

}
