/*
 * Drives the kernel's routing netlink family to create, delete, inspect and bring up a WireGuard
 * link, to replace its addresses, and to gather the IPv4 networks this host reaches through its
 * addresses and routes. Each request is built in a fresh zeroed buffer by start_request, stamped
 * with the socket's next sequence number, and handed to NetlinkSocket::exchange, which blocks
 * until the kernel acknowledges, finishes a dump or reports an error. Readers pass exchange a
 * callback that walks each reply's attributes.
 */
#include "vorla-wg/driver/link.hpp"

#include "netlink_message.hpp"
#include "netlink_socket.hpp"

#include <vorla-core/error.hpp>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace vorla::wg {

namespace {

// A zeroed page for one request; attr_put writes without checking this limit, so everything put
// into a request must fit in these 4096 bytes.
std::vector<std::uint8_t> buffer()
{
    return std::vector<std::uint8_t>(nl::SOCKET_BUFFER_SIZE);
}

// Writes the message header at the start of storage; exchange reads this sequence number back from
// the header and rejects replies carrying another non-zero one.
nlmsghdr* start_request(std::vector<std::uint8_t>& storage, NetlinkSocket& socket, std::uint16_t type,
    std::uint16_t flags)
{
    nlmsghdr* header = nl::nlmsg_put_header(storage.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | flags;
    header->nlmsg_seq = socket.next_sequence();
    return header;
}

unsigned index_of(std::string const& name)
{
    // if_nametoindex returns 0 for an unknown name and sets errno, which is read at once so the
    // error describes the failed lookup.
    unsigned index = if_nametoindex(name.c_str());
    if (index == 0)
        throw core::Error::from_io(errno).context(fmt::format("find interface {}", name));
    return index;
}

}

namespace {

// One RTM_*LINK request on a socket of its own, its interface header in place.
struct LinkRequest {
    // Fields initialise in declaration order, so socket and storage exist before header is written
    // into storage with the socket's sequence number, and header exists before info is appended
    // after it.
    NetlinkSocket socket { NETLINK_ROUTE };
    std::vector<std::uint8_t> storage = buffer();
    nlmsghdr* header;
    ifinfomsg* info;

    LinkRequest(std::uint16_t type, std::uint16_t flags)
        : header(start_request(storage, socket, type, flags))
        , info(static_cast<ifinfomsg*>(nl::nlmsg_put_extra_header(header, sizeof(ifinfomsg))))
    {
        info->ifi_family = AF_UNSPEC;
    }

    // No callback: exchange returns on the acknowledgement that NLM_F_ACK asks for and throws on a
    // kernel error.
    void send() { socket.exchange(bytes_of(header)); }
};

}

void create_kernel_link(std::string const& name)
{
    // NLM_F_EXCL makes the request fail if a link with this name already exists; the kind goes
    // inside an IFLA_LINKINFO nest whose length attr_nest_end fills in.
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    nl::attr_put_strz(request.header, IFLA_IFNAME, name.c_str());
    nlattr* link_info = nl::attr_nest_start(request.header, IFLA_LINKINFO);
    nl::attr_put_strz(request.header, IFLA_INFO_KIND, "wireguard");
    nl::attr_nest_end(request.header, link_info);
    request.send();
}

void delete_link(std::string const& name)
{
    LinkRequest request(RTM_DELLINK, NLM_F_ACK);
    nl::attr_put_strz(request.header, IFLA_IFNAME, name.c_str());
    request.send();
}

bool link_exists(std::string const& name)
{
    // Asks no netlink question: an index of 0 means no link has this name, and a failed lookup
    // also reads as absent.
    return if_nametoindex(name.c_str()) != 0;
}

// Reply messages arrive before the acknowledgement that ends exchange; kind is read from
// IFLA_INFO_KIND inside IFLA_LINKINFO and stays empty when the link reports none or the string
// lacks its terminating NUL.
std::string link_kind(std::string const& name)
{
    LinkRequest request(RTM_GETLINK, NLM_F_ACK);
    nl::attr_put_strz(request.header, IFLA_IFNAME, name.c_str());
    std::string kind;
    try {
        request.socket.exchange(bytes_of(request.header), [&](nlmsghdr const* reply) {
            if (reply->nlmsg_type != RTM_NEWLINK)
                return;
            for_each_attribute(reply, sizeof(ifinfomsg), [&](nlattr const* attribute) {
                if (nl::attr_get_type(attribute) != IFLA_LINKINFO)
                    return;
                for_each_nested(attribute, [&](nlattr const* info) {
                    if (nl::attr_get_type(info) == IFLA_INFO_KIND && nl::attr_valid(info, nl::AttrType::NulString))
                        kind = nl::attr_get_str(info);
                });
            });
        });
    } catch (core::Error& error) {
        // Any failure, such as a missing link, is rethrown with the interface name as context.
        throw std::move(error).context(fmt::format("interface {}", name));
    }
    return kind;
}

void set_link_up(std::string const& name)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK);
    // RTM_NEWLINK without NLM_F_CREATE changes an existing link, found here by index; ifi_change
    // limits the change to the IFF_UP bit, so the link's other flags stay as they are.
    request.info->ifi_index = static_cast<int>(index_of(name));
    request.info->ifi_flags = IFF_UP;
    request.info->ifi_change = IFF_UP;
    request.send();
}

namespace {

struct InterfaceAddress {
    std::uint8_t family;
    std::uint8_t prefix;
    std::vector<std::uint8_t> local;   // IFA_LOCAL, or IFA_ADDRESS when absent
    std::vector<std::uint8_t> address; // IFA_ADDRESS
};

std::vector<InterfaceAddress> list_addresses(NetlinkSocket& socket, unsigned index)
{
    auto storage = buffer();
    // The dump request sets no index, so the callback keeps only the entries whose ifa_index
    // matches.
    nlmsghdr* header = start_request(storage, socket, RTM_GETADDR, NLM_F_DUMP);
    auto* request = static_cast<ifaddrmsg*>(nl::nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
    request->ifa_family = AF_UNSPEC;

    std::vector<InterfaceAddress> found;
    socket.exchange(bytes_of(header), [&](nlmsghdr const* reply) {
        auto const* message = static_cast<ifaddrmsg const*>(nl::nlmsg_get_payload(reply));
        if (message->ifa_index != index)
            return;
        InterfaceAddress entry { message->ifa_family, message->ifa_prefixlen, {}, {} };
        for_each_attribute(reply, sizeof(ifaddrmsg), [&](nlattr const* attribute) {
            auto const* data = static_cast<std::uint8_t const*>(nl::attr_get_payload(attribute));
            std::vector<std::uint8_t> value(data, data + nl::attr_get_payload_len(attribute));
            // local is filled only from IFA_LOCAL; when the dump has none it stays empty and the
            // delete request carries IFA_ADDRESS alone.
            if (nl::attr_get_type(attribute) == IFA_LOCAL)
                entry.local = std::move(value);
            else if (nl::attr_get_type(attribute) == IFA_ADDRESS)
                entry.address = std::move(value);
        });
        found.push_back(std::move(entry));
    });
    return found;
}

void put_address_header(nlmsghdr* header, std::uint8_t family, std::uint8_t prefix, unsigned index)
{
    auto* message = static_cast<ifaddrmsg*>(nl::nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
    message->ifa_family = family;
    message->ifa_prefixlen = prefix;
    message->ifa_index = index;
}

}

// Removes every address the link has, then adds the requested ones, all on one socket:
// list_addresses consumes the whole dump before the loop begins, so no dump reply is pending when
// the deletes go out. A requested address already present is deleted and added back; an empty list
// leaves the link with no addresses.
void replace_addresses(std::string const& name, std::vector<Cidr> const& addresses)
{
    unsigned index = index_of(name);
    NetlinkSocket socket(NETLINK_ROUTE);
    for (auto const& old : list_addresses(socket, index)) {
        auto storage = buffer();
        nlmsghdr* header = start_request(storage, socket, RTM_DELADDR, NLM_F_ACK);
        put_address_header(header, old.family, old.prefix, index);
        if (!old.local.empty())
            nl::attr_put(header, IFA_LOCAL, old.local.size(), old.local.data());
        if (!old.address.empty())
            nl::attr_put(header, IFA_ADDRESS, old.address.size(), old.address.data());
        try {
            socket.exchange(bytes_of(header));
        } catch (core::Error const& error) {
            // Removing an IPv4 primary address takes its secondaries with it.
            if (error.os_error() != EADDRNOTAVAIL)
                throw;
        }
    }
    for (auto const& cidr : addresses) {
        auto storage = buffer();
        nlmsghdr* header = start_request(storage, socket, RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        put_address_header(header, static_cast<std::uint8_t>(cidr.family), cidr.prefix, index);
        std::size_t length = cidr.family == AF_INET ? 4 : 16;
        // Both attributes carry the same bytes, the form for an address with no separate peer.
        nl::attr_put(header, IFA_LOCAL, length, cidr.address.data());
        nl::attr_put(header, IFA_ADDRESS, length, cidr.address.data());
        try {
            socket.exchange(bytes_of(header));
        } catch (core::Error const& error) {
            // Another process setting the same interface up added it first:
            // the address is there, as asked.
            if (error.os_error() != EEXIST)
                throw;
        }
    }
}

namespace {

// Masks an IPv4 address to its first prefix bits, one byte per step; bytes past the prefix are not
// written and keep what a default Cidr holds.
Cidr network_of(std::uint8_t const* address, std::uint8_t prefix)
{
    Cidr cidr;
    cidr.family = AF_INET;
    cidr.prefix = prefix;
    for (unsigned bit = 0; bit < prefix && bit < 32; bit += 8) {
        auto const kept = prefix - bit >= 8 ? 0xFF : 0xFF << (8 - (prefix - bit));
        cidr.address[bit / 8] = static_cast<std::uint8_t>(address[bit / 8] & kept);
    }
    return cidr;
}

// A link whose name attribute lacks its NUL is left out of the map.
std::map<unsigned, std::string> link_names(NetlinkSocket& socket)
{
    auto storage = buffer();
    nlmsghdr* header = start_request(storage, socket, RTM_GETLINK, NLM_F_DUMP);
    static_cast<ifinfomsg*>(nl::nlmsg_put_extra_header(header, sizeof(ifinfomsg)))->ifi_family = AF_UNSPEC;
    std::map<unsigned, std::string> names;
    socket.exchange(bytes_of(header), [&](nlmsghdr const* reply) {
        if (reply->nlmsg_type != RTM_NEWLINK)
            return;
        auto const* message = static_cast<ifinfomsg const*>(nl::nlmsg_get_payload(reply));
        for_each_attribute(reply, sizeof(ifinfomsg), [&](nlattr const* attribute) {
            if (nl::attr_get_type(attribute) == IFLA_IFNAME && nl::attr_valid(attribute, nl::AttrType::NulString))
                names[static_cast<unsigned>(message->ifi_index)] = nl::attr_get_str(attribute);
        });
    });
    return names;
}

std::string name_of(std::map<unsigned, std::string> const& names, unsigned index)
{
    auto const found = names.find(index);
    // A link missing from the map, such as one added after the dump, is named by its index, e.g.
    // "link 7".
    return found != names.end() ? found->second : fmt::format("link {}", index);
}

void add_address_networks(NetlinkSocket& socket, std::map<unsigned, std::string> const& names,
    std::vector<HostNetwork>& networks)
{
    auto storage = buffer();
    nlmsghdr* header = start_request(storage, socket, RTM_GETADDR, NLM_F_DUMP);
    // Index 0 and prefix 0 leave only the family set, asking for a dump of IPv4 addresses; the
    // callback still checks the family and a prefix of at most 32.
    put_address_header(header, AF_INET, 0, 0);
    socket.exchange(bytes_of(header), [&](nlmsghdr const* reply) {
        auto const* message = static_cast<ifaddrmsg const*>(nl::nlmsg_get_payload(reply));
        if (reply->nlmsg_type != RTM_NEWADDR || message->ifa_family != AF_INET || message->ifa_prefixlen > 32)
            return;
        std::optional<Cidr> address;
        for_each_attribute(reply, sizeof(ifaddrmsg), [&](nlattr const* attribute) {
            auto const type = nl::attr_get_type(attribute);
            // IFA_LOCAL is always taken and replaces anything read before it; IFA_ADDRESS is taken
            // only while nothing has been read, so it serves when a message has no IFA_LOCAL.
            // Attributes not 4 bytes long are skipped.
            if ((type != IFA_LOCAL && !(type == IFA_ADDRESS && !address)) || nl::attr_get_payload_len(attribute) != 4)
                return;
            address = network_of(static_cast<std::uint8_t const*>(nl::attr_get_payload(attribute)), 32);
        });
        if (!address)
            return;
        address->prefix = message->ifa_prefixlen;
        networks.push_back(
            HostNetwork { name_of(names, message->ifa_index), network_of(address->address.data(), address->prefix), address });
    });
}

// The links a route goes through: its one output link, or each hop of a
// multipath route.
std::vector<unsigned> route_links(nlmsghdr const* reply)
{
    std::vector<unsigned> links;
    for_each_attribute(reply, sizeof(rtmsg), [&](nlattr const* attribute) {
        auto const type = nl::attr_get_type(attribute);
        if (type == RTA_OIF && nl::attr_get_payload_len(attribute) == 4)
            links.push_back(nl::attr_get_u32(attribute));
        if (type != RTA_MULTIPATH)
            return;
        auto const* hop = static_cast<rtnexthop const*>(nl::attr_get_payload(attribute));
        auto left = static_cast<int>(nl::attr_get_payload_len(attribute));
        // RTNH_OK stops at the first next-hop record that would run past the remaining bytes, and
        // each step subtracts that record's aligned length. A route with both RTA_OIF and next
        // hops lists links from both.
        while (RTNH_OK(hop, left)) {
            links.push_back(static_cast<unsigned>(hop->rtnh_ifindex));
            left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
            hop = RTNH_NEXT(hop);
        }
    });
    return links;
}

void add_route_networks(NetlinkSocket& socket, std::map<unsigned, std::string> const& names,
    std::vector<HostNetwork>& networks)
{
    auto storage = buffer();
    nlmsghdr* header = start_request(storage, socket, RTM_GETROUTE, NLM_F_DUMP);
    auto* request = static_cast<rtmsg*>(nl::nlmsg_put_extra_header(header, sizeof(rtmsg)));
    request->rtm_family = AF_INET;
    socket.exchange(bytes_of(header), [&](nlmsghdr const* reply) {
        // Besides the default route, routes of any type but unicast, such as local or broadcast
        // ones, are skipped.
        auto const* message = static_cast<rtmsg const*>(nl::nlmsg_get_payload(reply));
        // The default route leads everywhere: it claims no network.
        if (reply->nlmsg_type != RTM_NEWROUTE || message->rtm_family != AF_INET || message->rtm_type != RTN_UNICAST
            || message->rtm_dst_len == 0 || message->rtm_dst_len > 32)
            return;
        std::array<std::uint8_t, 4> destination {};
        for_each_attribute(reply, sizeof(rtmsg), [&](nlattr const* attribute) {
            if (nl::attr_get_type(attribute) == RTA_DST && nl::attr_get_payload_len(attribute) == 4)
                std::memcpy(destination.data(), nl::attr_get_payload(attribute), 4);
        });
        // One entry per link the route leaves through, with no address; a route naming no output
        // link adds nothing.
        for (auto const index : route_links(reply))
            networks.push_back(
                HostNetwork { name_of(names, index), network_of(destination.data(), message->rtm_dst_len), std::nullopt });
    });
}

}

std::vector<HostNetwork> host_ipv4_networks()
{
    // The three dumps run one after another on one socket, names first so later entries can be
    // labelled; address entries come before route entries in the result.
    return core::with_context("read this host's networks", [] {
        NetlinkSocket socket(NETLINK_ROUTE);
        auto const names = link_names(socket);
        std::vector<HostNetwork> networks;
        add_address_networks(socket, names, networks);
        add_route_networks(socket, names, networks);
        return networks;
    });
}

}
