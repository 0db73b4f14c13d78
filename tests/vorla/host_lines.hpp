#pragma once

// Lines the host commands print that depend on this machine's kernel: where
// it has no WireGuard, tunnels run on wireguard-go, which gets no capability
// from the installed executable, so only root brings them up.
#include "netns.hpp"

#include <string>

namespace vorla::test {

inline bool tunnels_need_root()
{
    return !kernel_wireguard_expected();
}

// setcap's word when it succeeded.
inline std::string granted_line()
{
    return tunnels_need_root() ? "   granted CAP_NET_ADMIN — but this kernel has no WireGuard, so tunnels here need root\n"
                               : "   granted CAP_NET_ADMIN — the agent runs without sudo\n";
}

// Who may bring tunnels up, with the group's members as listed.
inline std::string who_lines(std::string const& members)
{
    std::string const add_a_user = "   Add a user: sudo usermod -aG vorla <user>   # from their next login\n";
    if (tunnels_need_root()) {
        return "   Tunnels: this kernel has no WireGuard, so only root can bring them up (sudo vorla up); group vorla ("
            + members + ") may run /usr/local/bin/vorla, other users cannot\n" + add_a_user;
    }
    return "   Tunnels: root and group vorla (" + members
        + ") can bring them up; other users cannot run /usr/local/bin/vorla\n" + add_a_user;
}

}
