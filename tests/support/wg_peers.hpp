/*
 * Returns the peers of an interface inside a network namespace as sorted lines of the form "key ip
 * ip…", so tests can compare peer sets without depending on the order in which the backend reports
 * them.
 */
#pragma once

#include "netns.hpp"

#include <vorla-wg/backend.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace vorla::test {

// "key allowed-ip..." per peer of the interface inside ns, sorted.
inline std::vector<std::string> wg_peer_lines(NetNs const& ns, std::string const& interface)
{
    std::string listed = ns.call([&] {
        std::string out;
        // A peer with key K and allowed IPs a and b becomes the line "K a b"; a peer with none
        // becomes just "K".
        for (auto const& peer : wg::NetlinkWg(interface).read_interface_data()) {
            out += peer.public_key;
            for (auto const& ip : peer.allowed_ips)
                out += " " + ip;
            out += "\n";
        }
        return out;
    });
    std::vector<std::string> peers;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);)
        peers.push_back(line);
    std::sort(peers.begin(), peers.end());
    return peers;
}

}
