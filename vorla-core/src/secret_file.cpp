#include "vorla-core/secret_file.hpp"

#include "vorla-core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorla::core {

void replace_secret_file(std::filesystem::path const& path, std::string_view text)
{
    auto fail = [&](int errno_value) -> void {
        throw Error::from_io(errno_value).context(fmt::format("write {}", path.string()));
    };
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int const fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        fail(errno);

    auto discard = [&](int errno_value) {
        ::close(fd);
        ::unlink(temp.c_str());
        fail(errno_value);
    };
    for (std::size_t done = 0; done < text.size();) {
        ssize_t const wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            discard(errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd) != 0)
        discard(errno);
    if (::close(fd) != 0) {
        int const saved = errno;
        ::unlink(temp.c_str());
        fail(saved);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int const saved = errno;
        ::unlink(temp.c_str());
        fail(saved);
    }
}

}
