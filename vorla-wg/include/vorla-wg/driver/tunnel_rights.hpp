#pragma once

// What it takes to make a WireGuard interface on this host, asked without
// making one: whether the kernel serves the link kind, and whether the
// userspace implementation, started where it does not, would hold the right
// to make its TUN device.
namespace vorla::wg {

// Whether this kernel has WireGuard: asking for its generic netlink family
// loads the module where one is available, as making a link would.
bool kernel_has_wireguard();

// Whether a program this process starts now would hold CAP_NET_ADMIN, as
// wireguard-go needs it to make its TUN device: root's children hold it
// (unless SECBIT_NOROOT is set), and so do those of a process that has it as
// an ambient capability. A file capability of this executable passes to no
// child.
bool children_hold_net_admin();

}
