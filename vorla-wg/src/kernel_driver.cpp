/*
 * Talks to kernel WireGuard over generic netlink: it looks up the WireGuard family id, turns a
 * DeviceConfig into one or more SET_DEVICE requests that each fit a byte limit, and parses
 * GET_DEVICE dump replies into a Device. KernelDriver::set_device and get_device each resolve the
 * family, open a fresh socket and exchange the built messages on it. A device whose peers do not
 * fit one message is split by SetDeviceBuilder, and parse_get_device joins the kernel's own splits
 * back together, so a peer cut across two messages comes out as one PeerInfo.
 */
#include "vorla-wg/driver/kernel_driver.hpp"

#include "netlink_message.hpp"
#include "netlink_socket.hpp"

#include <vorla-core/error.hpp>

#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <cerrno>
#include <cstring>

namespace vorla::wg {

namespace {

// Writes the netlink header and the generic netlink header behind it. NLM_F_REQUEST is always set
// and the caller's flags are added to it. Attributes appended afterwards follow the genl header.
nlmsghdr* put_genl_header(void* buffer, std::uint16_t family, std::uint16_t flags, std::uint32_t sequence,
    std::uint8_t command, std::uint8_t version)
{
    nlmsghdr* header = nl::nlmsg_put_header(buffer);
    header->nlmsg_type = family;
    header->nlmsg_flags = NLM_F_REQUEST | flags;
    header->nlmsg_seq = sequence;
    auto* genl = static_cast<genlmsghdr*>(nl::nlmsg_put_extra_header(header, sizeof(genlmsghdr)));
    genl->cmd = command;
    genl->version = version;
    return header;
}

}

std::uint16_t resolve_genl_family(std::string const& name)
{
    // Asks the generic netlink controller (GENL_ID_CTRL, command version 1) for the id registered
    // under name.
    NetlinkSocket socket(NETLINK_GENERIC);
    std::vector<std::uint8_t> buffer(nl::SOCKET_BUFFER_SIZE);
    nlmsghdr* header = put_genl_header(buffer.data(), GENL_ID_CTRL, NLM_F_ACK, socket.next_sequence(),
        CTRL_CMD_GETFAMILY, 1);
    nl::attr_put_strz(header, CTRL_ATTR_FAMILY_NAME, name.c_str());

    // Stays empty unless some reply carries a CTRL_ATTR_FAMILY_ID that passes the U16 check. If
    // several do, the last one read wins.
    std::optional<std::uint16_t> id;
    try {
        socket.exchange(bytes_of(header), [&](nlmsghdr const* reply) {
            for_each_attribute(reply, sizeof(genlmsghdr), [&](nlattr const* attribute) {
                if (nl::attr_get_type(attribute) == CTRL_ATTR_FAMILY_ID
                    && nl::attr_valid(attribute, nl::AttrType::U16))
                    id = nl::attr_get_u16(attribute);
            });
        });
    } catch (core::Error& error) {
        // Names the family in the error, so a failed lookup says which family was asked for.
        throw std::move(error).context(fmt::format("generic netlink family \"{}\"", name));
    }
    if (!id)
        throw core::Error("no family id in the answer").context(fmt::format("generic netlink family \"{}\"", name));
    return *id;
}

namespace {

// Fills messages of at most limit bytes. A message that runs out of room is
// closed where it stands and the next one carries on from the same peer,
// adding (not replacing) the allowed IPs not yet sent.
class SetDeviceBuilder {
public:
    // Keeps a reference to config, so config must outlive the builder; build_set_device keeps both
    // inside one expression.
    SetDeviceBuilder(DeviceConfig const& config, std::uint16_t family, std::uint32_t sequence, std::size_t limit)
        : m_config(config)
        , m_family(family)
        , m_sequence(sequence)
        , m_limit(limit)
    {
    }

    // Only the first message carries the device settings, so WGDEVICE_F_REPLACE_PEERS is applied
    // once and later messages add to what it left. With no peers exactly one message is built.
    // Example: peer B's allowed IPs overflow message 1, which ends holding A and part of B;
    // message 2 opens with B's key again and the IPs still unsent.
    std::vector<NetlinkMessage> build()
    {
        bool first = true;
        do {
            start_message();
            if (first)
                put_device_settings();
            put_peers();
            // Each buffer is created at m_limit bytes; trimming it to nlmsg_len leaves only the
            // bytes actually written.
            m_messages.back().resize(m_header->nlmsg_len);
            first = false;
        } while (m_peer < m_config.peers.size());
        return std::move(m_messages);
    }

private:
    void start_message()
    {
        auto& buffer = m_messages.emplace_back(m_limit);
        m_header = put_genl_header(buffer.data(), m_family, NLM_F_ACK, m_sequence++, WG_CMD_SET_DEVICE,
            WG_GENL_VERSION);
        // Every message names the device, because each one is a separate request to the kernel.
        if (!nl::attr_put_strz_check(m_header, m_limit, WGDEVICE_A_IFNAME, m_config.name.c_str()))
            throw core::Error("netlink message limit too small");
    }

    void put_device_settings()
    {
        bool fits = true;
        if (m_config.peer_set == PeerSet::Replace)
            fits = fits && nl::attr_put_u32_check(m_header, m_limit, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
        if (m_config.private_key)
            fits = fits
                && nl::attr_put_check(m_header, m_limit, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN,
                    m_config.private_key->data());
        if (m_config.listen_port)
            fits = fits && nl::attr_put_u16_check(m_header, m_limit, WGDEVICE_A_LISTEN_PORT, *m_config.listen_port);
        // These settings belong in the first message and are never split off, so a limit too small
        // for them is an error.
        if (!fits)
            throw core::Error("netlink message limit too small");
    }

    void put_peers()
    {
        if (m_peer >= m_config.peers.size())
            return;
        nlattr* peers = nl::attr_nest_start_check(m_header, m_limit, WGDEVICE_A_PEERS);
        if (!peers)
            throw core::Error("netlink message limit too small");
        // Set by put_peer as soon as any part of a peer lands in this message.
        bool progress = false;
        while (m_peer < m_config.peers.size()) {
            if (!put_peer(m_config.peers[m_peer], progress))
                break;
            ++m_peer;
            m_allowed_ip = 0;
        }
        // A fresh message that takes no part of the next peer would take none in any later message
        // either; throwing here keeps build from looping forever.
        if (!progress)
            throw core::Error("netlink message limit too small for one peer");
        nl::attr_nest_end(m_header, peers);
    }

    // False when the message is full; what fitted of the peer stays in it.
    bool put_peer(PeerConfig const& peer, bool& progress)
    {
        // Each peer entry is a nested attribute of type 0 inside WGDEVICE_A_PEERS.
        nlattr* nest = nl::attr_nest_start_check(m_header, m_limit, 0);
        if (!nest)
            return false;
        if (!nl::attr_put_check(m_header, m_limit, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, peer.public_key.data()))
            return cancel(nest);
        // Flags, endpoint and keepalive go only with a peer's first part. A continuation skips
        // them, so REPLACE_ALLOWEDIPS does not wipe the IPs sent in the earlier message.
        if (m_allowed_ip == 0 && !put_peer_settings(peer))
            return cancel(nest);
        // A removal needs only the key and its flag, and a peer without allowed IPs is complete
        // once its settings are in.
        if (peer.action == PeerAction::Remove || peer.allowed_ips.empty()) {
            nl::attr_nest_end(m_header, nest);
            progress = true;
            return true;
        }

        nlattr* allowed = nl::attr_nest_start_check(m_header, m_limit, WGPEER_A_ALLOWEDIPS);
        if (!allowed)
            return cancel(nest);
        std::size_t before = m_allowed_ip;
        while (m_allowed_ip < peer.allowed_ips.size() && put_allowed_ip(peer.allowed_ips[m_allowed_ip]))
            ++m_allowed_ip;
        // When not even one allowed IP fits, the whole peer entry is withdrawn. m_allowed_ip is
        // left unchanged, so the next message starts this peer again from that point.
        if (m_allowed_ip == before) {
            nl::attr_nest_cancel(m_header, allowed);
            return cancel(nest);
        }
        nl::attr_nest_end(m_header, allowed);
        nl::attr_nest_end(m_header, nest);
        progress = true;
        // Returns false while IPs remain. put_peers then stops without advancing m_peer, and the
        // next message resumes at m_allowed_ip.
        return m_allowed_ip == peer.allowed_ips.size();
    }

    bool put_peer_settings(PeerConfig const& peer)
    {
        std::uint32_t flags = 0;
        // Removal takes precedence: a removed peer never gets REPLACE_ALLOWEDIPS.
        if (peer.action == PeerAction::Remove)
            flags |= WGPEER_F_REMOVE_ME;
        else if (peer.allowed_ips_mode == AllowedIps::Replace)
            flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
        if (flags && !nl::attr_put_u32_check(m_header, m_limit, WGPEER_A_FLAGS, flags))
            return false;
        if (peer.action == PeerAction::Remove)
            return true;
        if (peer.endpoint
            && !nl::attr_put_check(m_header, m_limit, WGPEER_A_ENDPOINT, peer.endpoint->size(), &peer.endpoint->addr))
            return false;
        if (peer.keepalive
            && !nl::attr_put_u16_check(m_header, m_limit, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, *peer.keepalive))
            return false;
        return true;
    }

    bool put_allowed_ip(Cidr const& cidr)
    {
        nlattr* nest = nl::attr_nest_start_check(m_header, m_limit, 0);
        if (!nest)
            return false;
        // Any family other than AF_INET is sent as a 16-byte address.
        std::size_t length = cidr.family == AF_INET ? 4 : 16;
        if (!nl::attr_put_u16_check(m_header, m_limit, WGALLOWEDIP_A_FAMILY, static_cast<std::uint16_t>(cidr.family))
            || !nl::attr_put_check(m_header, m_limit, WGALLOWEDIP_A_IPADDR, length, cidr.address.data())
            || !nl::attr_put_u8_check(m_header, m_limit, WGALLOWEDIP_A_CIDR_MASK, cidr.prefix)) {
            // Withdraws the half-written entry so the message stays well formed for the IPs
            // already in it.
            nl::attr_nest_cancel(m_header, nest);
            return false;
        }
        nl::attr_nest_end(m_header, nest);
        return true;
    }

    bool cancel(nlattr* nest)
    {
        nl::attr_nest_cancel(m_header, nest);
        return false;
    }

    DeviceConfig const& m_config;
    std::uint16_t m_family;
    // Incremented once per message, so each request in one build has its own sequence number.
    std::uint32_t m_sequence;
    std::size_t m_limit;
    std::vector<NetlinkMessage> m_messages;
    // Points into the buffer of the last message in m_messages.
    nlmsghdr* m_header = nullptr;
    // The cursor across messages: the peer to place next and, within it, the first allowed IP not
    // yet sent. m_allowed_ip returns to 0 each time a peer is finished.
    std::size_t m_peer = 0;
    std::size_t m_allowed_ip = 0;
};

}

std::vector<NetlinkMessage> build_set_device(DeviceConfig const& config, std::uint16_t family,
    std::uint32_t sequence, std::size_t limit)
{
    return SetDeviceBuilder(config, family, sequence, limit).build();
}

NetlinkMessage build_get_device(std::string const& name, std::uint16_t family, std::uint32_t sequence)
{
    // This is a dump request without NLM_F_ACK, and its answer may span several messages, each
    // passed to parse_get_device.
    NetlinkMessage buffer(nl::SOCKET_BUFFER_SIZE);
    nlmsghdr* header = put_genl_header(buffer.data(), family, NLM_F_DUMP, sequence, WG_CMD_GET_DEVICE,
        WG_GENL_VERSION);
    nl::attr_put_strz(header, WGDEVICE_A_IFNAME, name.c_str());
    buffer.resize(header->nlmsg_len);
    return buffer;
}

namespace {

core::Error malformed(std::string_view what)
{
    return core::Error::format("malformed {} in the kernel's answer", what);
}

Key key_of(nlattr const* attribute)
{
    // Any key payload other than exactly WG_KEY_LEN bytes is rejected.
    if (nl::attr_get_payload_len(attribute) != WG_KEY_LEN)
        throw malformed("key");
    Key key;
    std::memcpy(key.data(), nl::attr_get_payload(attribute), WG_KEY_LEN);
    return key;
}

void check(nlattr const* attribute, nl::AttrType type, std::string_view what)
{
    if (!nl::attr_valid(attribute, type))
        throw malformed(what);
}

// Attributes may come in any order, and types not listed here are skipped. The checks run only
// after the whole nest has been read.
Cidr parse_allowed_ip(nlattr const* nest)
{
    Cidr cidr;
    bool have_address = false;
    std::size_t address_length = 0;
    for_each_nested(nest, [&](nlattr const* attribute) {
        switch (nl::attr_get_type(attribute)) {
        case WGALLOWEDIP_A_FAMILY:
            check(attribute, nl::AttrType::U16, "allowed IP family");
            cidr.family = nl::attr_get_u16(attribute);
            break;
        case WGALLOWEDIP_A_IPADDR:
            address_length = nl::attr_get_payload_len(attribute);
            if (address_length != 4 && address_length != 16)
                throw malformed("allowed IP address");
            std::memcpy(cidr.address.data(), nl::attr_get_payload(attribute), address_length);
            have_address = true;
            break;
        case WGALLOWEDIP_A_CIDR_MASK:
            check(attribute, nl::AttrType::U8, "allowed IP prefix");
            cidr.prefix = nl::attr_get_u8(attribute);
            break;
        }
    });
    // An unknown family expects 0 bytes, so any address given with it is rejected.
    std::size_t expected = cidr.family == AF_INET ? 4 : cidr.family == AF_INET6 ? 16
                                                                                : 0;
    // The prefix is bounded by the address width. Example: IPv4 has 4 bytes, so prefix 33 is
    // refused; IPv6 allows up to 128.
    if (!have_address || address_length != expected || cidr.prefix > expected * 8)
        throw malformed("allowed IP");
    return cidr;
}

PeerInfo parse_peer(nlattr const* nest)
{
    PeerInfo peer;
    bool have_key = false;
    for_each_nested(nest, [&](nlattr const* attribute) {
        switch (nl::attr_get_type(attribute)) {
        case WGPEER_A_PUBLIC_KEY:
            peer.public_key = key_of(attribute);
            have_key = true;
            break;
        case WGPEER_A_ENDPOINT: {
            auto length = nl::attr_get_payload_len(attribute);
            auto const* address = static_cast<sockaddr const*>(nl::attr_get_payload(attribute));
            Endpoint endpoint;
            // Only a payload whose length and sa_family agree, as sockaddr_in or sockaddr_in6,
            // becomes an endpoint.
            if (length == sizeof(sockaddr_in) && address->sa_family == AF_INET)
                std::memcpy(&endpoint.in4, address, length);
            else if (length == sizeof(sockaddr_in6) && address->sa_family == AF_INET6)
                std::memcpy(&endpoint.in6, address, length);
            else
                throw malformed("endpoint");
            peer.endpoint = endpoint;
            break;
        }
        case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
            check(attribute, nl::AttrType::U16, "keepalive");
            peer.keepalive = nl::attr_get_u16(attribute);
            break;
        case WGPEER_A_LAST_HANDSHAKE_TIME: {
            struct {
                std::int64_t seconds;
                std::int64_t nanoseconds;
            } time;
            // The payload must be exactly two 64-bit values, 16 bytes, read as seconds and
            // nanoseconds.
            if (nl::attr_get_payload_len(attribute) != sizeof time)
                throw malformed("handshake time");
            std::memcpy(&time, nl::attr_get_payload(attribute), sizeof time);
            peer.last_handshake = { time.seconds, time.nanoseconds };
            break;
        }
        case WGPEER_A_RX_BYTES:
            check(attribute, nl::AttrType::U64, "rx_bytes");
            peer.rx_bytes = nl::attr_get_u64(attribute);
            break;
        case WGPEER_A_TX_BYTES:
            check(attribute, nl::AttrType::U64, "tx_bytes");
            peer.tx_bytes = nl::attr_get_u64(attribute);
            break;
        case WGPEER_A_ALLOWEDIPS: {
            for_each_nested(attribute, [&](nlattr const* entry) {
                // Allowed IPs are appended, so a peer that lists them in more than one attribute
                // keeps all of them.
                peer.allowed_ips.push_back(parse_allowed_ip(entry));
            });
            break;
        }
        }
    });
    if (!have_key)
        throw malformed("peer without a key");
    return peer;
}

}

// Adds to device rather than resetting it, so it can be called once per message of a dump.
void parse_get_device(std::span<std::uint8_t const> message, Device& device)
{
    auto const* header = reinterpret_cast<nlmsghdr const*>(message.data());
    // Rejects a buffer too short for a header, or one whose stated length does not fit it, before
    // any attribute is read.
    if (message.size() < sizeof(nlmsghdr) || !nl::nlmsg_ok(header, static_cast<int>(message.size())))
        throw malformed("message");
    for_each_attribute(header, sizeof(genlmsghdr), [&](nlattr const* attribute) {
        switch (nl::attr_get_type(attribute)) {
        case WGDEVICE_A_IFNAME:
            check(attribute, nl::AttrType::NulString, "interface name");
            device.name = nl::attr_get_str(attribute);
            break;
        case WGDEVICE_A_PUBLIC_KEY:
            device.public_key = key_of(attribute);
            break;
        case WGDEVICE_A_LISTEN_PORT:
            check(attribute, nl::AttrType::U16, "listen port");
            device.listen_port = nl::attr_get_u16(attribute);
            break;
        case WGDEVICE_A_PEERS: {
            // Only the first peer of a message can continue the previous message's last peer.
            bool first = true;
            for_each_nested(attribute, [&](nlattr const* entry) {
                PeerInfo peer = parse_peer(entry);
                // The kernel ends a message in the middle of a peer's allowed
                // IPs and opens the next one with the same peer again.
                if (first && !device.peers.empty() && device.peers.back().public_key == peer.public_key) {
                    auto& previous = device.peers.back().allowed_ips;
                    previous.insert(previous.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
                } else {
                    device.peers.push_back(std::move(peer));
                }
                first = false;
            });
            break;
        }
        }
    });
}

namespace {

std::uint16_t wireguard_family()
{
    // The family is looked up again on every set_device and get_device; nothing is cached.
    return resolve_genl_family(WG_GENL_NAME);
}

}

void KernelDriver::set_device(DeviceConfig const& config)
{
    std::uint16_t family = wireguard_family();
    NetlinkSocket socket(NETLINK_GENERIC);
    // The builder numbers the messages onward from one sequence taken from the socket, and they
    // are exchanged one at a time on that single socket.
    for (auto const& message : build_set_device(config, family, socket.next_sequence(), nl::SOCKET_BUFFER_SIZE))
        socket.exchange(message);
}

Device KernelDriver::get_device(std::string const& name)
{
    std::uint16_t family = wireguard_family();
    NetlinkSocket socket(NETLINK_GENERIC);
    Device device;
    // Preset to the requested name; a WGDEVICE_A_IFNAME in the reply overwrites it.
    device.name = name;
    socket.exchange(build_get_device(name, family, socket.next_sequence()), [&](nlmsghdr const* reply) {
        parse_get_device(bytes_of(reply), device);
    });
    return device;
}

}
