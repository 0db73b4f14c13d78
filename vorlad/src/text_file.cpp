/*
 * Reads a whole file into a string and requires it to be valid UTF-8. Every failure is reported as
 * std::system_error: OS errors carry errno in the system category, and the file's own two checks
 * use the text file category through make_error_code. FileDescriptor closes the descriptor on both
 * the normal and the throwing paths.
 */
#include "vorlad/text_file.hpp"

#include <vorla-core/text.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vorla::edge {

namespace {

// Gives TextFileErrc values their name and messages. Unlisted codes get a generic message.
class TextFileCategory : public std::error_category {
public:
    char const* name() const noexcept override { return "text file"; }

    std::string message(int code) const override
    {
        switch (static_cast<TextFileErrc>(code)) {
        case TextFileErrc::InvalidUtf8:
            return "stream did not contain valid UTF-8";
        case TextFileErrc::NulInPath:
            return "file name contained an unexpected NUL byte";
        }
        return "unknown text file error";
    }
};

[[noreturn]] void throw_errno(int errno_value)
{
    throw std::system_error(std::error_code(errno_value, std::system_category()));
}

// Closes the descriptor on every way out of read_text_file.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor() { ::close(m_fd); }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}

std::error_code make_error_code(TextFileErrc code)
{
    // One static instance is used because std::error_code compares categories by address.
    static TextFileCategory const category;
    return { static_cast<int>(code), category };
}

std::string read_text_file(std::filesystem::path const& path)
{
    // The C library would silently cut the name at the NUL and open another file.
    if (path.native().find('\0') != std::string::npos)
        throw std::system_error(make_error_code(TextFileErrc::NulInPath));

    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw_errno(errno);
    FileDescriptor const file(fd);

    std::string text;
    // Reads in 64 KiB chunks until read returns 0 at end of file. The text grows by each chunk.
    char buffer[65536];
    for (;;) {
        ssize_t const got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A read interrupted by a signal is retried instead of being reported as a failure.
            if (errno == EINTR)
                continue;
            throw_errno(errno);
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // The check runs after the whole file is read, so invalid bytes anywhere reject the file only
    // at the end.
    if (!core::is_valid_utf8(text))
        throw std::system_error(make_error_code(TextFileErrc::InvalidUtf8));
    return text;
}

}
