#include "vorla-wg/backend.hpp"

#include "vorla-wg/driver/driver.hpp"
#include "vorla-wg/driver/link.hpp"
#include "vorla-wg/driver/peer_sync.hpp"
#include "vorla-wg/interface_name.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>

#include <sodium.h>

#include <optional>

namespace vorla::wg {

namespace {

// The operations the backend asks of the WireGuard layer, each one request
// to whichever driver serves the interface at that moment.

void configure_device(std::string const& name, Key const& private_key, Cidr const& address,
    std::uint16_t listen_port, ExistingPeers existing_peers)
{
    DeviceConfig config;
    config.name = name;
    config.private_key = private_key;
    config.listen_port = listen_port;
    config.peer_set = existing_peers == ExistingPeers::Keep ? PeerSet::Merge : PeerSet::Replace;
    driver_for(name)->set_device(config);
    replace_addresses(name, { address });
    set_link_up(name);
}

Device read_device(std::string const& name)
{
    return driver_for(name)->get_device(name);
}

// Whether the interface is the holder of private_key's: it holds that key.
// One that holds no key and no peers is a creation under way, and only the
// one who made it knows whose (made_here): another program's VPN looks so
// between its `ip link add` and its `wg setconf`.
void check_holder(std::string const& name, std::string const& private_key, bool made_here = false)
{
    Key own = core::with_context("private key", [&] { return parse_key(private_key); });
    Key const own_public = public_key_of(own);
    sodium_memzero(own.data(), own.size());
    Device const device = read_device(name);
    if (device.public_key == own_public || (made_here && !device.public_key && device.peers.empty()))
        return;
    if (device.public_key)
        throw ForeignInterface(fmt::format(
            "{} holds another WireGuard key (public key {}); left alone", name, key_to_base64(*device.public_key)));
    if (device.peers.empty())
        throw ForeignInterface(fmt::format("{0} holds no WireGuard key yet, as one being set up does; left alone "
                                           "(if it is a set-up of this program's that was cut short, remove it with "
                                           "`ip link del {0}`)",
            name));
    throw ForeignInterface(fmt::format("{} holds WireGuard peers and no key; left alone", name));
}

PeerStatus to_status(PeerInfo const& peer)
{
    PeerStatus status;
    status.public_key = key_to_base64(peer.public_key);
    if (peer.endpoint)
        status.endpoint = to_string(*peer.endpoint);
    for (auto const& cidr : peer.allowed_ips)
        status.allowed_ips.push_back(to_string(cidr));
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
    core::with_context("configure_interface", [&] { check_interface_name(m_ifname); });
    std::optional<core::Error> not_created;
    try {
        create_interface(m_ifname);
        m_made_here = true;
    } catch (core::Error const& error) {
        core::logger("vorla_wg::netlink")
            .debug("create_interface({}): {} — taking it only if it holds this key", m_ifname, error.one_line());
        not_created = error;
    }

    Cidr address;
    try {
        address = parse_cidr(fmt::format("{}/{}", spec.address, spec.prefix));
    } catch (core::Error const& error) {
        throw core::Error::format("bad interface address {}/{}: {}", spec.address, spec.prefix, error.one_line());
    }

    core::with_context("configure_interface", [&] {
        if (not_created) {
            // When it is not there after all, why it could not be made is the
            // answer (no CAP_NET_ADMIN, typically), not its absence.
            if (!link_exists(m_ifname))
                throw *not_created;
            check_holder(m_ifname, spec.private_key);
        }
        Key private_key = core::with_context("private key", [&] { return parse_key(spec.private_key); });
        configure_device(spec.name, private_key, address, spec.listen_port, spec.existing_peers);
    });
}

void NetlinkWg::check_own_interface(std::string const& private_key) const
{
    check_interface_name(m_ifname);
    if (link_exists(m_ifname))
        check_holder(m_ifname, private_key);
}

namespace {

// One driver for a whole sync: over the userspace API, the read and the
// write share one connection.
std::unique_ptr<WgDriver> sync_driver(std::string const& ifname)
{
    return core::with_context("read_interface_data", [&] {
        check_interface_name(ifname);
        return driver_for(ifname);
    });
}

}

void NetlinkWg::sync_peers(std::vector<PeerSpec> const& desired)
{
    sync_device_peers(*sync_driver(m_ifname), m_ifname, desired);
}

void NetlinkWg::sync_peers_read_first(DesiredPeers const& desired)
{
    sync_device_peers(*sync_driver(m_ifname), m_ifname, [&](Device const& device) {
        std::vector<PeerStatus> current;
        current.reserve(device.peers.size());
        for (auto const& peer : device.peers)
            current.push_back(to_status(peer));
        return desired(current);
    });
}

std::vector<PeerStatus> NetlinkWg::read_interface_data()
{
    Device device = core::with_context("read_interface_data", [&] {
        check_interface_name(m_ifname);
        return read_device(m_ifname);
    });
    std::vector<PeerStatus> peers;
    for (auto const& peer : device.peers)
        peers.push_back(to_status(peer));
    return peers;
}

void NetlinkWg::remove_interface(std::string const& private_key)
{
    // Only this role's WireGuard interface goes: the name may be any link's.
    core::with_context("remove_interface", [&] {
        check_interface_name(m_ifname);
        check_wireguard_link(m_ifname);
        check_holder(m_ifname, private_key, m_made_here);
        delete_link(m_ifname);
    });
}

}
