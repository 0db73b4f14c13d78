#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// The agent of a WireGuard interface, found from the interface: a state
// folder moved under a running agent takes its lock along, and the kernel
// still shows the agent holding it under the lock's new name.
namespace vorla::node {

struct InterfaceAgent {
    pid_t pid = 0;
    std::filesystem::path state; // where the agent's state is now
};

// The running agent (not this process) whose agent state holds the key of
// the WireGuard interface named interface: a process that holds the lock of
// a state, as /proc shows its descriptors and their locks, whose key the
// interface holds. Nothing when the interface is not there or no agent that
// this process may look at holds its key. Blocks.
std::optional<InterfaceAgent> agent_of_interface(std::string const& interface);

// "vorla up (pid N) runs with the agent state P, whose key INTERFACE holds;
// bring it down with `vorla --state P down`".
std::string agent_of_interface_text(InterfaceAgent const& agent, std::string const& interface);

}
