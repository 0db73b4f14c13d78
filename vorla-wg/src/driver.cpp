// Which transport serves an interface, decided per call as `wg` decides it.
#include "vorla-wg/driver/driver.hpp"
#include "vorla-wg/driver/kernel_driver.hpp"
#include "vorla-wg/driver/uapi_driver.hpp"

#include <vorla-core/error.hpp>

#include <unistd.h>

#include <cerrno>

namespace vorla::wg {

namespace {

// A connected socket, or -1 when the interface has no userspace daemon.
int connect_uapi(std::string const& name)
{
    auto path = uapi_socket_path(name);
    int fd = connect_uapi_socket(path);
    if (fd >= 0)
        return fd;
    int const error = errno;
    if (error == ENOENT)
        return -1;
    // A daemon that died leaves its socket file behind, and nobody answers
    // on it: the file is stale, so remove it and fall back to the kernel.
    if (error == ECONNREFUSED) {
        unlink(path.c_str());
        return -1;
    }
    throw core::Error::from_io(error).context(fmt::format("connect to {}", path.string()));
}

}

std::unique_ptr<WgDriver> driver_for(std::string const& name)
{
    int fd = connect_uapi(name);
    if (fd >= 0)
        return std::make_unique<UapiDriver>(fd);
    return std::make_unique<KernelDriver>();
}

}
