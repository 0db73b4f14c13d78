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

// How many hub keys one edge URL keeps, most recent first: the key before a
// fresh database is there when the real one is put back, and an edge that
// answers with a new key at every registration pushes out only its own.
// Other URLs come only from the operator, so they are never dropped.
inline constexpr std::size_t HUB_KEYS_PER_URL = 16;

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
    // Most recent first, at most HUB_KEYS_PER_URL for one URL; a file
    // without the key (written before it was kept) reads as none.
    std::vector<KnownHub> hub_keys;

    // The record in the file; the default record when the file does not
    // exist. Throws "read {}" or "parse {}" (with the path) over the cause.
    static AgentState load(std::filesystem::path const& path);

    // Writes the whole record, creating missing parent directories; the
    // file is replaced whole and readable by its owner only. A record
    // larger than load reads is not written. Throws "write {}" (with the
    // path) over the cause.
    void save(std::filesystem::path const& path) const;

    // The hub key kept last for this edge URL (trailing slashes do not
    // count), from hub_keys or the registration on file; none when that key
    // is also kept for another URL, since a proof made against it is good there.
    std::optional<std::string> hub_key_of(std::string_view edge_url) const;
    // Whether the hub key is kept for this edge URL, and for no other.
    bool keeps_hub_key_for(std::string_view hub_key, std::string_view edge_url) const;
    // An edge URL other than this one that the hub key is kept for.
    std::optional<std::string> other_url_of_hub_key(std::string_view hub_key, std::string_view edge_url) const;
    // Puts the edge URL's hub key first and drops the same pair further on
    // and that URL's oldest beyond HUB_KEYS_PER_URL; what other URLs keep
    // stays. The registration on file is kept too when an older executable
    // saved it without hub_keys.
    void keep_hub_key(std::string_view edge_url, std::string hub_key);

    bool operator==(AgentState const&) const = default;
};

}
