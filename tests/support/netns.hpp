#pragma once

// Network namespaces, veth pairs and code run inside a namespace, for tests
// that need real links and real WireGuard tunnels.

#include "skip_unless_able.hpp"
#include "test_support.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::test {

// Lower-case hex of random bytes: 2 * bytes characters.
std::string random_suffix(std::size_t bytes = 3);

// A name for an interface or namespace: prefix plus a random suffix, at
// most 15 characters (the kernel's limit for link names). WireGuard names
// must be unique across namespaces, since the userspace API sockets of all
// namespaces share one directory.
std::string unique_name(std::string_view prefix);

// Why tests of real tunnels cannot run here ("" when they can): root,
// namespaces, ip and wireguard-go are needed.
std::string netns_unavailable_reason();

// Whether the tests' tunnels run on the kernel's WireGuard: always inside the
// VM of scripts/kernel-test.sh, which sets VORLA_TEST_WG_TRANSPORT=kernel
// ("wireguard-go" asks for userspace); unset, whatever this machine's kernel
// offers (wireguard-go where it has no WireGuard module).
bool kernel_wireguard_expected();

// A command line (the executable first) run so that it can make no tunnel
// here, whatever it gets to, while it still registers: on the kernel's
// WireGuard without CAP_NET_ADMIN; on wireguard-go as root (without the
// capability `up` would stop before registering) with no program to start.
std::vector<std::string> unable_to_tunnel(std::vector<std::string> command);

// A network namespace with a random name and its loopback up, deleted with
// everything in it when the object goes.
class NetNs {
public:
    explicit NetNs(std::string_view prefix = "vt");
    ~NetNs();
    NetNs(NetNs const&) = delete;
    NetNs& operator=(NetNs const&) = delete;

    std::string const& name() const { return m_name; }

    // Runs a program inside the namespace (ip netns exec).
    ProcessResult run(std::vector<std::string> const& argv, ProcessOptions const& options = {}) const;

    // Runs fn in a forked child that has joined the namespace and returns
    // what fn returned; throws std::runtime_error with the text of what fn
    // threw, or when the child died.
    std::string call(std::function<std::string()> const& fn) const;

private:
    std::string m_name;
};

// A veth pair between two namespaces, each end with an address/prefix and
// up. Deleting one end deletes the pair.
class VethPair {
public:
    VethPair(NetNs const& left, std::string const& left_address, NetNs const& right,
        std::string const& right_address);
    ~VethPair();
    VethPair(VethPair const&) = delete;
    VethPair& operator=(VethPair const&) = delete;

    std::string const& left_name() const { return m_left_name; }
    std::string const& right_name() const { return m_right_name; }

private:
    NetNs const& m_left;
    std::string m_left_name;
    std::string m_right_name;
};

// Fails the calling test when the WireGuard interface in ns is served by
// another transport than kernel_wireguard_expected() says (link kind
// "wireguard" for the kernel's, a tun for wireguard-go), so that a silent
// fall-back cannot pass. An interface that is not there passes; returns
// whether it was there.
bool expect_wg_transport(NetNs const& ns, std::string const& interface);

// Checks the interface's transport, then deletes it; call it before its
// namespace goes, since wireguard-go holds the namespace until its device goes.
void delete_wg_interface(NetNs const& ns, std::string const& interface);

// Sends ICMP echo requests to an IPv4 address from the calling process's
// namespace (use inside NetNs::call), one a second, until a reply comes or
// the tries are used up. Needs root (a raw socket).
bool ping(std::string const& address, int tries = 10);

// Runs a command and throws std::runtime_error with its output when it fails.
void run_checked(std::vector<std::string> const& argv);

}
