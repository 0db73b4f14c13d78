// `vorla wg-show`: the local interface's peers, straight from the kernel.
#include "vorla/commands.hpp"

#include <vorla-core/error.hpp>
#include <vorla-wg/backend.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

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
    // An absent endpoint or handshake prints None; a present one prints Some(...), with the
    // endpoint quoted and the handshake bare.
    return fmt::format("peer {} allowed={} endpoint={} last_handshake={} rx={} tx={}\n", peer.public_key,
        quoted_list(peer.allowed_ips), peer.endpoint ? fmt::format("Some(\"{}\")", *peer.endpoint) : "None",
        peer.last_handshake ? fmt::format("Some({})", *peer.last_handshake) : "None", peer.rx_bytes, peer.tx_bytes);
}

void write_stdout(std::string const& text)
{
    // A short write counts as a failure.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw core::Error::from_io(errno).context("write standard output");
}

}

core::Task<> cmd_wg_show(Cli const& cli)
{
    wg::NetlinkWg backend(cli.interface);
    for (auto const& peer : backend.read_interface_data())
        write_stdout(peer_line(peer));
    // Output still in the buffer is written only here, so its write failures surface here too.
    if (std::fflush(stdout) != 0)
        throw core::Error::from_io(errno).context("write standard output");
    co_return;
}

}
