#pragma once

#include "vorla-wg/driver/device.hpp"

#include <vorla-core/error.hpp>

#include <memory>
#include <string>

namespace vorla::wg {

// One transport to a WireGuard device: the kernel's generic netlink family
// or a userspace implementation's API socket. Failures throw Error.
class WgDriver {
public:
    virtual ~WgDriver() = default;
    virtual void set_device(DeviceConfig const& config) = 0;
    virtual Device get_device(std::string const& name) = 0;
};

// The link of that name is there and of another kind than a WireGuard
// interface (a veth, a tun that no userspace daemon serves, loopback).
class NotWireGuard : public core::Error {
public:
    using core::Error::Error;
};

// The driver for this interface, chosen as `wg` chooses: its userspace API
// socket when one answers, the kernel otherwise. Without an answering socket
// the link must exist and be of kind "wireguard": a missing link fails as
// "interface NAME" over "No such device", any other link naming its kind
// (NotWireGuard).
std::unique_ptr<WgDriver> driver_for(std::string const& name);

// Whether a userspace implementation answers for this interface on its API
// socket.
bool served_by_userspace(std::string const& name);

// Fails unless the link is a WireGuard interface: of kind "wireguard", or a
// tun that a userspace implementation serves. The error names the link and
// its kind (NotWireGuard).
void check_wireguard_link(std::string const& name);

}
