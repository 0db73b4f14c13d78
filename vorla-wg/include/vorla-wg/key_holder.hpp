#pragma once

#include <optional>
#include <string>
#include <vector>

// The WireGuard interface of a key, whatever it is called now: an interface
// renamed under the agent that made it keeps its key, and a userspace
// daemon keeps the API socket of its first name.
namespace vorla::wg {

// The name of the link in this network namespace whose WireGuard interface
// holds the key of private_key: a kernel WireGuard link, or the tun of a
// userspace daemon (found through the daemon's descriptors, whichever name
// its socket has). Nothing when none does; an interface that cannot be read
// counts as not holding it.
std::optional<std::string> interface_holding(std::string const& private_key);
// Every link that holds it, as interface_holding finds one.
std::vector<std::string> interfaces_holding(std::string const& private_key);

// Deletes the link that interface_holding finds, and returns its name;
// nothing when no interface holds the key. Throws "remove_interface" over
// the kernel's errno when the link cannot be deleted.
std::optional<std::string> remove_interface_holding(std::string const& private_key);

}
