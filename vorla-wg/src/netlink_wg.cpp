/*
 * Carries out the backend's interface and peer operations through driver_for, which is looked up
 * afresh on every request, so no helper keeps a driver between calls. configure_interface creates
 * the link, parses the address, then sets key and port, addresses and link state in that order.
 * sync_peers reads the device, removes the peers missing from the desired list, then writes each
 * desired peer in its own request. read_interface_data turns the device's peers into PeerStatus
 * records, and remove_interface deletes the link.
 */
#include "vorla-wg/backend.hpp"

#include "vorla-wg/driver/driver.hpp"
#include "vorla-wg/driver/link.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>

#include <set>

namespace vorla::wg {

namespace {

// The operations the backend asks of the WireGuard layer, each one request
// to whichever driver serves the interface at that moment.

void configure_device(std::string const& name, Key const& private_key, Cidr const& address,
    std::uint16_t listen_port)
{
    DeviceConfig config;
    config.name = name;
    config.private_key = private_key;
    config.listen_port = listen_port;
    // PeerSet::Replace with config.peers left empty asks for a peer set made only of this
    // request's peers, that is, none.
    config.peer_set = PeerSet::Replace;
    driver_for(name)->set_device(config);
    replace_addresses(name, { address });
    set_link_up(name);
}

void configure_peer(std::string const& name, PeerConfig peer)
{
    // Update with AllowedIps::Replace makes the peer's allowed IPs exactly the given list, instead
    // of adding to those it already has.
    peer.action = PeerAction::Update;
    peer.allowed_ips_mode = AllowedIps::Replace;
    DeviceConfig config;
    config.name = name;
    config.peers.push_back(std::move(peer));
    driver_for(name)->set_device(config);
}

void remove_peer(std::string const& name, Key const& public_key)
{
    DeviceConfig config;
    config.name = name;
    PeerConfig peer;
    peer.public_key = public_key;
    peer.action = PeerAction::Remove;
    config.peers.push_back(peer);
    driver_for(name)->set_device(config);
}

Device read_device(std::string const& name)
{
    return driver_for(name)->get_device(name);
}

PeerStatus to_status(PeerInfo const& peer)
{
    PeerStatus status;
    status.public_key = key_to_base64(peer.public_key);
    if (peer.endpoint)
        status.endpoint = to_string(*peer.endpoint);
    for (auto const& cidr : peer.allowed_ips)
        status.allowed_ips.push_back(to_string(cidr));
    // A handshake time of zero seconds means no handshake yet, so last_handshake stays unset; 42
    // seconds becomes 42.
    if (peer.last_handshake.seconds > 0)
        status.last_handshake = static_cast<std::uint64_t>(peer.last_handshake.seconds);
    status.rx_bytes = peer.rx_bytes;
    status.tx_bytes = peer.tx_bytes;
    return status;
}

}

NetlinkWg::NetlinkWg(std::string ifname)
    : m_ifname(std::move(ifname))
{
}

void NetlinkWg::configure_interface(InterfaceSpec const& spec)
{
    try {
        // Any error from create_interface is logged at debug level and passed over, on the
        // assumption that the link already exists.
        create_interface(m_ifname);
    } catch (core::Error const& error) {
        core::logger("vorla_wg::netlink")
            .debug("create_interface({}): {} — assuming it already exists", m_ifname, error.one_line());
    }

    Cidr address;
    try {
        address = parse_cidr(fmt::format("{}/{}", spec.address, spec.prefix));
    } catch (core::Error const& error) {
        throw core::Error::format("bad interface address {}/{}: {}", spec.address, spec.prefix, error.one_line());
    }

    core::with_context("configure_interface", [&] {
        Key private_key = core::with_context("private key", [&] { return parse_key(spec.private_key); });
        configure_device(spec.name, private_key, address, spec.listen_port);
    });
}

void NetlinkWg::sync_peers(std::vector<PeerSpec> const& desired)
{
    Device current = core::with_context("read_interface_data", [&] { return read_device(m_ifname); });

    std::set<std::string> wanted;
    for (auto const& peer : desired)
        wanted.insert(peer.public_key);

    for (auto const& peer : current.peers) {
        // Device keys are compared as key_to_base64 text with the desired keys exactly as written;
        // each removal is its own request, and all are sent before any peer is configured.
        if (!wanted.contains(key_to_base64(peer.public_key)))
            core::with_context("remove_peer", [&] { remove_peer(m_ifname, peer.public_key); });
    }

    // Every desired peer is written, changed or not, one request each; a malformed field throws
    // after the peers before it were already written.
    for (auto const& spec : desired) {
        PeerConfig peer;
        try {
            peer.public_key = parse_key(spec.public_key);
        } catch (core::Error const& error) {
            throw core::Error::format("invalid peer public key {}: {}", spec.public_key, error.one_line());
        }
        for (auto const& text : spec.allowed_ips) {
            try {
                peer.allowed_ips.push_back(parse_cidr(text));
            } catch (core::Error const& error) {
                throw core::Error::format("bad allowed_ip {}: {}", text, error.one_line());
            }
        }
        if (spec.endpoint) {
            try {
                peer.endpoint = resolve_endpoint(*spec.endpoint);
            } catch (core::Error const& error) {
                throw core::Error::format("bad endpoint {}: {}", *spec.endpoint, error.one_line());
            }
        }
        peer.keepalive = spec.keepalive;
        core::with_context("configure_peer", [&] { configure_peer(m_ifname, std::move(peer)); });
    }
}

std::vector<PeerStatus> NetlinkWg::read_interface_data()
{
    Device device = core::with_context("read_interface_data", [&] { return read_device(m_ifname); });
    std::vector<PeerStatus> peers;
    for (auto const& peer : device.peers)
        peers.push_back(to_status(peer));
    return peers;
}

void NetlinkWg::remove_interface()
{
    core::with_context("remove_interface", [&] { delete_link(m_ifname); });
}

}
