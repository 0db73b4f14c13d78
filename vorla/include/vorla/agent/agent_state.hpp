#pragma once

#include <vorla-api/api_records.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::node {

// An edge URL this key registered with, and the hub key it answered with.
struct KnownHub {
    std::string server_url; // as the client sends to it: every trailing "/" removed
    std::string public_key;

    bool operator==(KnownHub const&) const = default;
};

// How many edges the state remembers the hub keys of: more than a node
// roams among, few enough for a file read whole at every start.
inline constexpr std::size_t KNOWN_HUBS_KEPT = 16;

// What a node remembers between runs of the agent: its WireGuard key pair
// and, once registered, what the edge gave it. Kept as pretty JSON, 0600.
struct AgentState {
    std::string private_key;
    std::string public_key;
    std::optional<std::string> node_id;
    std::optional<std::string> token;
    std::optional<std::string> tunnel_ip;
    std::optional<std::uint8_t> prefix;
    std::optional<std::string> server_url;
    std::optional<api::ServerPeer> server_peer;
    // Most recent first, at most KNOWN_HUBS_KEPT; a file without the key
    // (written before it was kept) reads as none.
    std::vector<KnownHub> hub_keys;

    // The record in the file; the default record when the file does not
    // exist. Throws "read {}" or "parse {}" (with the path) over the cause.
    static AgentState load(std::filesystem::path const& path);

    // Writes the whole record, creating missing parent directories; the
    // file is replaced whole and readable by its owner only. Throws
    // "write {}" (with the path) over the cause.
    void save(std::filesystem::path const& path) const;

    // The hub key kept for this edge URL (trailing slashes do not count), from
    // hub_keys or the registration on file; none when that key is also kept
    // for another URL, since a proof made against it is good there.
    std::optional<std::string> hub_key_of(std::string_view edge_url) const;
    // An edge URL other than this one that the hub key is kept for.
    std::optional<std::string> other_url_of_hub_key(std::string_view hub_key, std::string_view edge_url) const;
    // Puts the edge URL's hub key first, drops its earlier entry and the
    // oldest beyond KNOWN_HUBS_KEPT; the registration on file is kept too
    // when an older executable saved it without hub_keys.
    void keep_hub_key(std::string_view edge_url, std::string hub_key);

    bool operator==(AgentState const&) const = default;
};

}
