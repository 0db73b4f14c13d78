#pragma once

// Building and reading netlink messages and their attributes in a caller's
// buffer: the few helpers the WireGuard and link requests need, kept here so
// the executable links no netlink library (none ships a static archive).
// Every length is 4-byte aligned as the kernel expects.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorla::wg::nl {

// Room for one request: one page, which the kernel takes in a single datagram.
inline constexpr std::size_t SOCKET_BUFFER_SIZE = 4096;

inline constexpr std::size_t align(std::size_t length)
{
    return (length + 3) & ~std::size_t { 3 };
}

inline constexpr std::size_t MESSAGE_HEADER_LENGTH = align(sizeof(nlmsghdr));
inline constexpr std::size_t ATTRIBUTE_HEADER_LENGTH = align(sizeof(nlattr));

// A zeroed message header at the start of buffer, counting only itself.
inline nlmsghdr* nlmsg_put_header(void* buffer)
{
    std::memset(buffer, 0, MESSAGE_HEADER_LENGTH);
    auto* header = static_cast<nlmsghdr*>(buffer);
    header->nlmsg_len = MESSAGE_HEADER_LENGTH;
    return header;
}

// A zeroed fixed header of size bytes (genlmsghdr, ifinfomsg...) after the message header.
inline void* nlmsg_put_extra_header(nlmsghdr* header, std::size_t size)
{
    char* place = reinterpret_cast<char*>(header) + header->nlmsg_len;
    std::memset(place, 0, align(size));
    header->nlmsg_len += align(size);
    return place;
}

inline void* nlmsg_get_payload(nlmsghdr const* header)
{
    return const_cast<char*>(reinterpret_cast<char const*>(header) + MESSAGE_HEADER_LENGTH);
}

inline void* nlmsg_get_payload_offset(nlmsghdr const* header, std::size_t offset)
{
    return static_cast<char*>(nlmsg_get_payload(header)) + align(offset);
}

// Where the next attribute goes.
inline void* nlmsg_get_payload_tail(nlmsghdr const* header)
{
    return const_cast<char*>(reinterpret_cast<char const*>(header) + align(header->nlmsg_len));
}

// Whether a whole message lies within the length bytes from header.
inline bool nlmsg_ok(nlmsghdr const* header, std::ptrdiff_t length)
{
    return length >= static_cast<std::ptrdiff_t>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr)
        && static_cast<std::ptrdiff_t>(header->nlmsg_len) <= length;
}

inline nlmsghdr const* nlmsg_next(nlmsghdr const* header, std::ptrdiff_t& length)
{
    length -= static_cast<std::ptrdiff_t>(align(header->nlmsg_len));
    return reinterpret_cast<nlmsghdr const*>(reinterpret_cast<char const*>(header) + align(header->nlmsg_len));
}

inline std::uint16_t attr_get_type(nlattr const* attribute)
{
    return attribute->nla_type & NLA_TYPE_MASK;
}

inline std::uint16_t attr_get_payload_len(nlattr const* attribute)
{
    return static_cast<std::uint16_t>(attribute->nla_len - ATTRIBUTE_HEADER_LENGTH);
}

inline void* attr_get_payload(nlattr const* attribute)
{
    return const_cast<char*>(reinterpret_cast<char const*>(attribute) + ATTRIBUTE_HEADER_LENGTH);
}

// Whether a whole attribute lies within the length bytes from attribute.
inline bool attr_ok(nlattr const* attribute, std::ptrdiff_t length)
{
    return length >= static_cast<std::ptrdiff_t>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr)
        && static_cast<std::ptrdiff_t>(attribute->nla_len) <= length;
}

inline nlattr const* attr_next(nlattr const* attribute)
{
    return reinterpret_cast<nlattr const*>(reinterpret_cast<char const*>(attribute) + align(attribute->nla_len));
}

template <typename Value>
Value attr_get(nlattr const* attribute)
{
    Value value;
    std::memcpy(&value, attr_get_payload(attribute), sizeof value);
    return value;
}

inline std::uint8_t attr_get_u8(nlattr const* attribute) { return attr_get<std::uint8_t>(attribute); }
inline std::uint16_t attr_get_u16(nlattr const* attribute) { return attr_get<std::uint16_t>(attribute); }
inline std::uint32_t attr_get_u32(nlattr const* attribute) { return attr_get<std::uint32_t>(attribute); }
inline std::uint64_t attr_get_u64(nlattr const* attribute) { return attr_get<std::uint64_t>(attribute); }

inline char const* attr_get_str(nlattr const* attribute)
{
    return static_cast<char const*>(attr_get_payload(attribute));
}

enum class AttrType { U8,
    U16,
    U32,
    U64,
    NulString };

// Whether the payload has the length of its type; a string must end in NUL.
inline bool attr_valid(nlattr const* attribute, AttrType type)
{
    std::size_t length = attr_get_payload_len(attribute);
    switch (type) {
    case AttrType::U8: return length == 1;
    case AttrType::U16: return length == 2;
    case AttrType::U32: return length == 4;
    case AttrType::U64: return length == 8;
    case AttrType::NulString: return length > 0 && attr_get_str(attribute)[length - 1] == '\0';
    }
    return false;
}

inline void attr_put(nlmsghdr* header, std::uint16_t type, std::size_t length, void const* data)
{
    auto* attribute = static_cast<nlattr*>(nlmsg_get_payload_tail(header));
    attribute->nla_type = type;
    attribute->nla_len = static_cast<std::uint16_t>(ATTRIBUTE_HEADER_LENGTH + length);
    auto* payload = static_cast<char*>(attr_get_payload(attribute));
    if (length > 0)
        std::memcpy(payload, data, length);
    std::memset(payload + length, 0, align(length) - length);
    header->nlmsg_len += static_cast<std::uint32_t>(align(ATTRIBUTE_HEADER_LENGTH + length));
}

// attr_put when the attribute fits in a buffer of limit bytes; false and nothing written otherwise.
inline bool attr_put_check(nlmsghdr* header, std::size_t limit, std::uint16_t type, std::size_t length,
    void const* data)
{
    if (header->nlmsg_len + ATTRIBUTE_HEADER_LENGTH + align(length) > limit)
        return false;
    attr_put(header, type, length, data);
    return true;
}

inline void attr_put_u8(nlmsghdr* header, std::uint16_t type, std::uint8_t value)
{
    attr_put(header, type, sizeof value, &value);
}
inline void attr_put_u16(nlmsghdr* header, std::uint16_t type, std::uint16_t value)
{
    attr_put(header, type, sizeof value, &value);
}
inline void attr_put_u32(nlmsghdr* header, std::uint16_t type, std::uint32_t value)
{
    attr_put(header, type, sizeof value, &value);
}
inline void attr_put_u64(nlmsghdr* header, std::uint16_t type, std::uint64_t value)
{
    attr_put(header, type, sizeof value, &value);
}
inline void attr_put_strz(nlmsghdr* header, std::uint16_t type, char const* text)
{
    attr_put(header, type, std::strlen(text) + 1, text);
}

inline bool attr_put_u8_check(nlmsghdr* header, std::size_t limit, std::uint16_t type, std::uint8_t value)
{
    return attr_put_check(header, limit, type, sizeof value, &value);
}
inline bool attr_put_u16_check(nlmsghdr* header, std::size_t limit, std::uint16_t type, std::uint16_t value)
{
    return attr_put_check(header, limit, type, sizeof value, &value);
}
inline bool attr_put_u32_check(nlmsghdr* header, std::size_t limit, std::uint16_t type, std::uint32_t value)
{
    return attr_put_check(header, limit, type, sizeof value, &value);
}
inline bool attr_put_strz_check(nlmsghdr* header, std::size_t limit, std::uint16_t type, char const* text)
{
    return attr_put_check(header, limit, type, std::strlen(text) + 1, text);
}

// Opens a nest whose length attr_nest_end fills in once its attributes are in.
inline nlattr* attr_nest_start(nlmsghdr* header, std::uint16_t type)
{
    auto* nest = static_cast<nlattr*>(nlmsg_get_payload_tail(header));
    nest->nla_type = NLA_F_NESTED | type;
    nest->nla_len = 0;
    header->nlmsg_len += ATTRIBUTE_HEADER_LENGTH;
    return nest;
}

inline nlattr* attr_nest_start_check(nlmsghdr* header, std::size_t limit, std::uint16_t type)
{
    if (header->nlmsg_len + ATTRIBUTE_HEADER_LENGTH > limit)
        return nullptr;
    return attr_nest_start(header, type);
}

inline void attr_nest_end(nlmsghdr* header, nlattr* nest)
{
    nest->nla_len = static_cast<std::uint16_t>(
        static_cast<char*>(nlmsg_get_payload_tail(header)) - reinterpret_cast<char*>(nest));
}

// Drops a nest and everything put in it.
inline void attr_nest_cancel(nlmsghdr* header, nlattr* nest)
{
    header->nlmsg_len
        -= static_cast<std::uint32_t>(static_cast<char*>(nlmsg_get_payload_tail(header)) - reinterpret_cast<char*>(nest));
}

}
