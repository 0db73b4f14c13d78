#pragma once

#include <vorla-api/api_records.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorla::node {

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

    // The record in the file; the default record when the file does not
    // exist. Throws "read {}" or "parse {}" (with the path) over the cause.
    static AgentState load(std::filesystem::path const& path);

    // Writes the whole record, creating missing parent directories; the
    // file is replaced whole and readable by its owner only. Throws
    // "write {}" (with the path) over the cause.
    void save(std::filesystem::path const& path) const;

    bool operator==(AgentState const&) const = default;
};

}
