#include "vorla-core/file.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

std::string read_whole_file(std::filesystem::path const& path)
{
    UniqueFd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        throw std::system_error(last_error());
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t const got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(last_error());
        }
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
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
