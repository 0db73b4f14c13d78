#pragma once

#include "vorla-wg/driver/driver.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorla::wg {

using NetlinkMessage = std::vector<std::uint8_t>;

// The id of a generic netlink family, asked of nlctrl. Throws with the
// kernel's errno (ENOENT when this kernel has no such family).
std::uint16_t resolve_genl_family(std::string const& name);

// WG_CMD_SET_DEVICE requests for one whole device, each at most limit bytes:
// a peer list too big for one message carries on in the next, where the
// device-wide settings and replace flags are not repeated.
std::vector<NetlinkMessage> build_set_device(DeviceConfig const& config, std::uint16_t family,
    std::uint32_t sequence, std::size_t limit);
// The WG_CMD_GET_DEVICE dump request for a device.
NetlinkMessage build_get_device(std::string const& name, std::uint16_t family, std::uint32_t sequence);
// Adds one message of a GET_DEVICE dump to device: a peer split over two
// messages opens the second one again and is merged.
void parse_get_device(std::span<std::uint8_t const> message, Device& device);

// The kernel's generic netlink family "wireguard".
class KernelDriver final : public WgDriver {
public:
    void set_device(DeviceConfig const& config) override;
    Device get_device(std::string const& name) override;
};

}
