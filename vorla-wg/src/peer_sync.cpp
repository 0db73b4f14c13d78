#include "vorla-wg/driver/peer_sync.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_map>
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
        throw core::Error::format("invalid peer public key {}: {}", core::escape_control(spec.public_key),
            core::escape_control(error.one_line()));
    }
    for (auto const& text : spec.allowed_ips) {
        try {
            peer.allowed_ips.push_back(parse_cidr(text));
        } catch (core::Error const& error) {
            throw core::Error::format("bad allowed_ip {}: {}", core::escape_control(text), core::escape_control(error.one_line()));
        }
    }
    if (spec.endpoint) {
        try {
            peer.endpoint = resolve_endpoint(*spec.endpoint);
        } catch (core::Error const& error) {
            throw core::Error::format(
                "bad endpoint {}: {}", core::escape_control(*spec.endpoint), core::escape_control(error.one_line()));
        }
    }
    peer.keepalive = spec.keepalive;
    return peer;
}

// The network as the device keeps it: host bits cleared, so that
// 10.100.0.5/24 and the device's 10.100.0.0/24 compare equal.
Cidr network_of(Cidr cidr)
{
    std::size_t bytes = cidr.family == AF_INET ? 4 : 16;
    for (std::size_t i = 0; i < bytes; ++i) {
        int bits = std::clamp(static_cast<int>(cidr.prefix) - static_cast<int>(i * 8), 0, 8);
        cidr.address[i] &= static_cast<std::uint8_t>(0xFF00 >> bits);
    }
    return cidr;
}

std::vector<Cidr> as_set(std::vector<Cidr> const& list)
{
    std::vector<Cidr> set;
    set.reserve(list.size());
    for (auto const& cidr : list)
        set.push_back(network_of(cidr));
    auto order = [](Cidr const& a, Cidr const& b) {
        return std::tie(a.family, a.address, a.prefix) < std::tie(b.family, b.address, b.prefix);
    };
    std::sort(set.begin(), set.end(), order);
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

bool same_endpoint(Endpoint const& a, Endpoint const& b)
{
    if (a.addr.sa_family != b.addr.sa_family)
        return false;
    if (a.addr.sa_family == AF_INET)
        return a.in4.sin_port == b.in4.sin_port && a.in4.sin_addr.s_addr == b.in4.sin_addr.s_addr;
    if (a.addr.sa_family == AF_INET6)
        return a.in6.sin6_port == b.in6.sin6_port && a.in6.sin6_scope_id == b.in6.sin6_scope_id
            && std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, sizeof a.in6.sin6_addr) == 0;
    return false;
}

// Whether the device already holds the peer as desired. Only what the
// desired peer sets counts: an endpoint the device learned from a roaming
// peer is no difference when none is asked for.
bool same_allowed_ips(std::vector<Cidr> const& a, std::vector<Cidr> const& b)
{
    // A hub's peer has one address: no set to build for it.
    if (a.size() == 1 && b.size() == 1)
        return network_of(a.front()) == network_of(b.front());
    return as_set(a) == as_set(b);
}

bool already_so(PeerConfig const& wanted, PeerInfo const& found)
{
    if (!same_allowed_ips(wanted.allowed_ips, found.allowed_ips))
        return false;
    if (wanted.endpoint && !(found.endpoint && same_endpoint(*wanted.endpoint, *found.endpoint)))
        return false;
    if (wanted.keepalive && *wanted.keepalive != found.keepalive)
        return false;
    return true;
}

struct KeyHash {
    std::size_t operator()(Key const& key) const
    {
        std::size_t hash;
        std::memcpy(&hash, key.data(), sizeof hash);
        return hash;
    }
};

}

namespace {

// Writes to the device what desired asks beyond what the device held when read.
void sync_against(WgDriver& driver, std::string const& name, Device const& current, std::vector<PeerSpec> const& desired)
{
    // Nothing is sent before the list is parsed; the first malformed peer
    // ends it, and the peers before it still go out with the removals.
    std::vector<PeerConfig> parsed;
    parsed.reserve(desired.size());
    std::optional<core::Error> malformed;
    std::size_t spec = 0;
    for (; spec < desired.size(); ++spec) {
        try {
            parsed.push_back(parse_peer(desired[spec]));
        } catch (core::Error& error) {
            malformed = std::move(error);
            break;
        }
    }

    // Every peer of the list stays, also one after a malformed one: its key
    // is all that is needed to know it.
    std::unordered_set<Key, KeyHash> wanted;
    wanted.reserve(desired.size());
    for (auto const& peer : parsed)
        wanted.insert(peer.public_key);
    for (std::size_t rest = spec + 1; rest < desired.size(); ++rest) {
        try {
            wanted.insert(parse_key(desired[rest].public_key));
        } catch (core::Error const&) {
            // Names no peer of the device.
        }
    }

    std::unordered_map<Key, PeerInfo const*, KeyHash> on_device;
    on_device.reserve(current.peers.size());
    DeviceConfig changes;
    changes.name = name;
    for (auto const& peer : current.peers) {
        on_device.emplace(peer.public_key, &peer);
        if (!wanted.contains(peer.public_key)) {
            PeerConfig removal;
            removal.public_key = peer.public_key;
            removal.action = PeerAction::Remove;
            changes.peers.push_back(removal);
        }
    }
    std::size_t removals = changes.peers.size();

    // A peer the device already holds as desired is left out: the write then
    // carries only what differs, and the device ends as the whole list asks,
    // whatever was changed behind our back since the last call.
    for (auto& peer : parsed) {
        auto found = on_device.find(peer.public_key);
        if (found != on_device.end() && already_so(peer, *found->second))
            continue;
        changes.peers.push_back(std::move(peer));
    }

    // One write carries both kinds, so its failure is named after the peers
    // it configures when it holds any.
    if (!changes.peers.empty()) {
        bool configures = changes.peers.size() > removals;
        core::with_context(configures ? "configure_peer" : "remove_peer", [&] { driver.set_device(changes); });
    }
    if (malformed)
        throw std::move(*malformed);
}

Device read_device(WgDriver& driver, std::string const& name)
{
    return core::with_context("read_interface_data", [&] { return driver.get_device(name); });
}

}

void sync_device_peers(WgDriver& driver, std::string const& name, std::vector<PeerSpec> const& desired)
{
    sync_against(driver, name, read_device(driver, name), desired);
}

void sync_device_peers(
    WgDriver& driver, std::string const& name, std::function<std::vector<PeerSpec>(Device const&)> const& desired)
{
    auto current = read_device(driver, name);
    sync_against(driver, name, current, desired(current));
}

}
