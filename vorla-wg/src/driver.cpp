// Which transport serves an interface, decided per call as `wg` decides it.
#include "vorla-wg/driver/driver.hpp"
#include "vorla-wg/driver/kernel_driver.hpp"
#include "vorla-wg/driver/link.hpp"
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

NotWireGuard not_wireguard(std::string const& name, std::string const& kind)
{
    return NotWireGuard(fmt::format("{} is {}, not a WireGuard interface", name,
        kind.empty() ? "a link without a kind" : fmt::format("a {} link", kind)));
}

}

std::unique_ptr<WgDriver> driver_for(std::string const& name)
{
    int fd = connect_uapi(name);
    if (fd >= 0)
        return std::make_unique<UapiDriver>(fd);
    // Only a kernel WireGuard link is the kernel driver's to touch.
    if (auto kind = link_kind(name); kind != "wireguard")
        throw not_wireguard(name, kind);
    return std::make_unique<KernelDriver>();
}

bool served_by_userspace(std::string const& name)
{
    int fd = connect_uapi(name);
    if (fd < 0)
        return false;
    try {
        UapiDriver(fd).get_device(name);
        return true;
    } catch (core::Error const&) {
        return false;
    }
}

void check_wireguard_link(std::string const& name)
{
    auto const kind = link_kind(name);
    if (kind == "wireguard" || (kind == "tun" && served_by_userspace(name)))
        return;
    throw NotWireGuard(not_wireguard(name, kind).message() + "; left alone");
}

}
