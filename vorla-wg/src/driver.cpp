// Which transport serves an interface, decided per call as `wg` decides it.
#include "vorla-wg/driver/driver.hpp"
#include "vorla-wg/driver/kernel_driver.hpp"
#include "vorla-wg/driver/uapi_driver.hpp"

#include <vorla-core/error.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorla::wg {

namespace {

// A connected socket, or -1 when the interface has no userspace daemon.
int connect_uapi(std::string const& name)
{
    auto path = uapi_socket_path(name);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw core::Error::from_io(errno).context("open userspace API socket");
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    int error = errno;
    close(fd);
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
