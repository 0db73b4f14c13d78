// `vorla wg-show`: the local interface's peers, straight from the kernel.
#include "vorla/cli/commands.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-wg/backend.hpp>

#include <fmt/format.h>

namespace vorla::node {

namespace {

std::string quoted_list(std::vector<std::string> const& items)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
    return text + "]";
}

std::string peer_line(wg::PeerStatus const& peer)
{
    // An endpoint or handshake that is absent prints as None, and one that is present prints as
    // Some(...).
    return fmt::format("peer {} allowed={} endpoint={} last_handshake={} rx={} tx={}\n", peer.public_key,
        quoted_list(peer.allowed_ips), peer.endpoint ? fmt::format("Some(\"{}\")", *peer.endpoint) : "None",
        peer.last_handshake ? fmt::format("Some({})", *peer.last_handshake) : "None", peer.rx_bytes, peer.tx_bytes);
}

}

core::Task<> cmd_wg_show(Cli const& cli)
{
    // The peers of cli.interface are read once, and all their lines are written together in one
    // call.
    wg::NetlinkWg backend(cli.interface);
    std::string text;
    for (auto const& peer : backend.read_interface_data())
        text += peer_line(peer);
    write_stdout(text);
    co_return;
}

}
