#include "private_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vorla::edge {

namespace {

constexpr mode_t group_and_other = S_IRWXG | S_IRWXO;

// Opened without blocking on a FIFO; only a regular file is touched.
void tighten(std::filesystem::path const& file, int create_flags)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | create_flags, 0600);
    if (fd < 0)
        return;
    struct stat status { };
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & group_and_other) != 0)
        ::fchmod(fd, status.st_mode & ~group_and_other & 07777);
    ::close(fd);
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

void keep_database_private(std::filesystem::path const& database, bool create)
{
    auto const& name = database.native();
    if (name.empty() || name == ":memory:" || name.starts_with("file:"))
        return;
    tighten(database, create ? O_CREAT : 0);
    for (char const* suffix : { "-wal", "-shm", "-journal" })
        tighten(name + suffix, 0);
}

}
