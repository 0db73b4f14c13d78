#pragma once

// Links and addresses over rtnetlink, whichever driver serves the device.

#include "vorla-wg/driver/device.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vorla::wg {

// Makes a WireGuard interface: a kernel link of kind "wireguard", or, where
// the kernel has no such kind, the userspace implementation named by
// WG_QUICK_USERSPACE_IMPLEMENTATION (default wireguard-go), once its API
// socket is there. Fails when the name is taken. The link is brought up.
void create_interface(std::string const& name);

// RTM_NEWLINK of kind "wireguard"; throws the kernel's errno.
void create_kernel_link(std::string const& name);
void delete_link(std::string const& name);
// Whether a link of that name exists in this network namespace.
bool link_exists(std::string const& name);
// The link's kind as rtnetlink reports it ("wireguard", "tun", "veth", …),
// "" for a link without one (loopback, a physical device). Throws
// "interface NAME" over the kernel's errno when there is no such link.
std::string link_kind(std::string const& name);
void set_link_up(std::string const& name);
// Removes every address of the link, then adds the given ones.
void replace_addresses(std::string const& name, std::vector<Cidr> const& addresses);

// An IPv4 network that a link of this host holds: the network of one of its
// addresses (address then says which), or the destination of a unicast
// route through it.
struct HostNetwork {
    std::string link;
    Cidr network; // host bits cleared
    std::optional<Cidr> address;
};

// Every IPv4 address of the links of this network namespace, and every
// unicast route of any table but the default route, as rtnetlink lists
// them. Throws the kernel's errno under "read this host's networks".
std::vector<HostNetwork> host_ipv4_networks();

}
