#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::edge {

// Text defaults of the edge configuration, one per key.
std::string default_listen();
std::string default_database();
std::string default_overlay_cidr();
std::string default_hub_ip();
std::string default_wg_interface();
std::string default_ingress_provider();
std::string default_output_file();
std::string default_entrypoint();
std::string default_cert_resolver();
std::string default_dns_provider();

inline constexpr std::uint64_t default_heartbeat_timeout_secs = 60;
inline constexpr std::uint16_t default_listen_port = 51820;

// Table `overlay`.
struct OverlayConfig {
    std::string cidr = default_overlay_cidr();
    std::string hub_ip = default_hub_ip();
    std::uint16_t listen_port = default_listen_port;
    std::string public_endpoint; // required

    bool operator==(OverlayConfig const&) const = default;
};

// Table `wg`.
struct WgConfig {
    std::string interface = default_wg_interface();

    bool operator==(WgConfig const&) const = default;
};

// Table `ingress`.
struct IngressConfig {
    std::string provider = default_ingress_provider();
    std::string dynamic_dir; // required
    std::string output_file = default_output_file();
    std::string entrypoint = default_entrypoint();
    std::string cert_resolver = default_cert_resolver();

    bool operator==(IngressConfig const&) const = default;
};

// Table `dns`; its presence turns DNS management on.
struct DnsConfig {
    std::string provider = default_dns_provider();
    std::string zone; // required
    std::string api_token;
    std::string public_ip; // derived from overlay.public_endpoint when empty
    std::string control_plane_host;

    bool operator==(DnsConfig const&) const = default;
};

// Table `domains`: the suffixes under which nodes may expose hosts.
struct DomainPolicy {
    std::vector<std::string> allowed;

    // True when host is one of the allowed domains or lies below one; an
    // empty list allows every host.
    bool allows(std::string_view host) const;

    bool operator==(DomainPolicy const&) const = default;
};

// A key of the file that no field matches. It is ignored, and every command
// that loads the file warns about it: a misspelt key takes its default.
struct UnknownKey {
    std::string table; // "overlay", "dns"...; empty for the top level
    std::string key;
    std::uint32_t line = 0; // from 1; 0 when not known

    bool operator==(UnknownKey const&) const = default;
};

// The edge configuration file, read once at the start of an edge-role command.
struct VorladConfig {
    std::string listen = default_listen();
    std::string database = default_database();
    std::string enrollment_token;
    std::uint64_t heartbeat_timeout_secs = default_heartbeat_timeout_secs;
    OverlayConfig overlay;
    WgConfig wg;
    IngressConfig ingress;
    std::optional<DnsConfig> dns;
    DomainPolicy domains;
    // Not a key of the file: releases_base_url() as the environment gave it
    // when the file was loaded, so that no request reads the environment.
    std::string releases_base_url;
    // Not a key of the file either: its keys that no field matched, in file
    // order, for the command to warn about.
    std::vector<UnknownKey> unknown_keys;

    // Reads and completes the file: defaults, the VORLA_ENROLLMENT_TOKEN and
    // VORLA_DNS_TOKEN overrides, the derived dns.public_ip and the releases
    // base. Besides the types, refuses values the edge could not run with,
    // naming the key.
    // Throws EdgeError: Io (reading) or Config (the TOML reader's or the check's text).
    static VorladConfig load(std::filesystem::path const& path);

    // What only `serve` needs besides what load checks: an enrollment token,
    // without which every node would be refused. Throws EdgeError Config
    // naming the key and how to make one.
    void check_serving() const;

    // The prefix length of overlay.cidr; throws EdgeError InvalidCidr.
    std::uint8_t overlay_prefix() const;

    bool operator==(VorladConfig const&) const = default;
};

}
