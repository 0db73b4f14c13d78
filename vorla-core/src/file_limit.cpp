/*
 * Reads the process's open-file-descriptor limit with getrlimit and can lift its soft limit to the
 * hard ceiling with setrlimit, passing each call's result to check_errno.
 */
#include "vorla-core/file_limit.hpp"

#include "vorla-core/error.hpp"

#include <sys/resource.h>

namespace vorla::core {

namespace {

rlimit read_open_file_limit()
{
    rlimit limit {};
    check_errno(::getrlimit(RLIMIT_NOFILE, &limit), "read the open file limit");
    return limit;
}

}

void raise_open_file_limit()
{
    auto limit = read_open_file_limit();
    // Already at the ceiling, so no setrlimit call is needed.
    if (limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    check_errno(::setrlimit(RLIMIT_NOFILE, &limit), "raise the open file limit");
}

std::uint64_t open_file_limit()
{
    // Reports the soft limit, not the hard one.
    return read_open_file_limit().rlim_cur;
}

}
