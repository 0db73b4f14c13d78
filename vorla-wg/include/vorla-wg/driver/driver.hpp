#pragma once

#include "vorla-wg/driver/device.hpp"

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

// The driver for this interface, chosen as `wg` chooses: its userspace API
// socket when one answers, the kernel otherwise.
std::unique_ptr<WgDriver> driver_for(std::string const& name);

}
