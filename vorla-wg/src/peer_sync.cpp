#include "vorla-wg/driver/peer_sync.hpp"

#include <vorla-core/error.hpp>

#include <optional>
#include <unordered_set>

namespace vorla::wg {

namespace {

// The desired peer as the driver takes it; a field that does not parse
// throws that peer's message.
PeerConfig parse_peer(PeerSpec const& spec)
{
    PeerConfig peer;
    peer.allowed_ips_mode = AllowedIps::Replace;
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
    return peer;
}

}

void sync_device_peers(WgDriver& driver, std::string const& name, std::vector<PeerSpec> const& desired)
{
    Device current = core::with_context("read_interface_data", [&] { return driver.get_device(name); });

    std::unordered_set<std::string> wanted;
    for (auto const& peer : desired)
        wanted.insert(peer.public_key);

    DeviceConfig changes;
    changes.name = name;
    for (auto const& peer : current.peers) {
        if (!wanted.contains(key_to_base64(peer.public_key))) {
            PeerConfig removal;
            removal.public_key = peer.public_key;
            removal.action = PeerAction::Remove;
            changes.peers.push_back(removal);
        }
    }
    std::size_t removals = changes.peers.size();

    // Nothing is sent before the list is parsed; the first malformed peer
    // ends it, and the peers before it still go out with the removals.
    std::optional<core::Error> malformed;
    for (auto const& spec : desired) {
        try {
            changes.peers.push_back(parse_peer(spec));
        } catch (core::Error& error) {
            malformed = std::move(error);
            break;
        }
    }

    // Every desired peer is sent again, also when the device has it so
    // already; only a call with nothing to remove and no peer makes no write.
    // One write carries both kinds, so its failure is named after the peers
    // it configures when it holds any.
    if (!changes.peers.empty()) {
        bool configures = changes.peers.size() > removals;
        core::with_context(configures ? "configure_peer" : "remove_peer", [&] { driver.set_device(changes); });
    }
    if (malformed)
        throw std::move(*malformed);
}

}
