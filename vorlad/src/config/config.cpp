/*
 * Loads the edge's TOML configuration into a VorladConfig and answers questions about it. load
 * reads the file and walks the root table and its sub-tables, with one reader function per table.
 * Each reader fills fields by key, reports required tables and keys through missing_field and
 * collects every unrecognised key as an UnknownKey. load then sorts those by line, applies secrets
 * from the environment, derives the DNS public address and runs check_config last, so the checks
 * see the final values. DomainPolicy::allows matches host names against allowed suffixes, ignoring
 * ASCII case and trailing dots.
 */
#include "vorlad/config/config.hpp"

#include "config_checks.hpp"
#include <vorla-api/cidr.hpp>
#include <vorla-api/edge_error.hpp>
#include <vorla-api/releases.hpp>
#include <vorla-core/text_file.hpp>
#include <vorla-core/toml_reader.hpp>

#include <vorla-core/text.hpp>

#include <algorithm>
#include <cstdlib>

namespace vorla::edge {

using core::read_text_file;
using core::TomlError;
using core::TomlReader;
using core::TomlValue;

std::string default_listen() { return "0.0.0.0:8443"; }
std::string default_database() { return "/var/lib/vorla/vorla.db"; }
std::string default_overlay_cidr() { return "10.100.0.0/24"; }
std::string default_hub_ip() { return "10.100.0.1"; }
std::string default_wg_interface() { return "wg0"; }
std::string default_ingress_provider() { return "traefik"; }
std::string default_output_file() { return "vorla.yml"; }
std::string default_entrypoint() { return "websecure"; }
std::string default_cert_resolver() { return "letsencrypt"; }
std::string default_dns_provider() { return "cloudflare"; }

namespace {

// Collects the keys of one table that no field matches, for the caller to
// warn about: a misspelt key otherwise takes its default without a word.
class UnknownKeys {
public:
    UnknownKeys(TomlReader const& reader, TomlValue const& table, std::string name, std::vector<UnknownKey>& found)
        : m_reader(reader)
        , m_table(table)
        , m_name(std::move(name))
        , m_found(found)
    {
    }

    void add(std::string const& key) const
    {
        auto const position = m_reader.key_position(m_table, key);
        m_found.push_back(UnknownKey { m_name, key, position ? position->line : 0 });
    }

private:
    // The reader and the list are references, so both must outlive this collector, as they do for
    // the local one in each read_ function.
    TomlReader const& m_reader;
    TomlValue m_table;
    std::string m_name;
    std::vector<UnknownKey>& m_found;
};

// public_endpoint is the one required key here; it is reported missing only after the whole table
// has been read, while cidr, hub_ip and listen_port keep the values OverlayConfig starts with.
OverlayConfig read_overlay(TomlReader const& reader, TomlValue const& value, std::vector<UnknownKey>& unknown_keys)
{
    UnknownKeys const unknown(reader, value, "overlay", unknown_keys);
    OverlayConfig overlay;
    bool has_public_endpoint = false;
    reader.read_table(value, "struct OverlayConfig", [&](std::string const& key, TomlValue const& member) {
        if (key == "cidr")
            overlay.cidr = reader.read_string(member);
        else if (key == "hub_ip")
            overlay.hub_ip = reader.read_string(member);
        else if (key == "listen_port")
            overlay.listen_port = reader.read_u16(member);
        else if (key == "public_endpoint") {
            overlay.public_endpoint = reader.read_string(member);
            has_public_endpoint = true;
        } else
            unknown.add(key);
    });
    if (!has_public_endpoint)
        reader.missing_field(value, "public_endpoint");
    return overlay;
}

WgConfig read_wg(TomlReader const& reader, TomlValue const& value, std::vector<UnknownKey>& unknown_keys)
{
    UnknownKeys const unknown(reader, value, "wg", unknown_keys);
    WgConfig wg;
    reader.read_table(value, "struct WgConfig", [&](std::string const& key, TomlValue const& member) {
        if (key == "interface")
            wg.interface = reader.read_string(member);
        else
            unknown.add(key);
    });
    return wg;
}

// Only dynamic_dir is required here; the other keys keep IngressConfig's initial values when
// absent.
IngressConfig read_ingress(TomlReader const& reader, TomlValue const& value, std::vector<UnknownKey>& unknown_keys)
{
    UnknownKeys const unknown(reader, value, "ingress", unknown_keys);
    IngressConfig ingress;
    bool has_dynamic_dir = false;
    reader.read_table(value, "struct IngressConfig", [&](std::string const& key, TomlValue const& member) {
        if (key == "provider")
            ingress.provider = reader.read_string(member);
        else if (key == "dynamic_dir") {
            ingress.dynamic_dir = reader.read_string(member);
            has_dynamic_dir = true;
        } else if (key == "output_file")
            ingress.output_file = reader.read_string(member);
        else if (key == "entrypoint")
            ingress.entrypoint = reader.read_string(member);
        else if (key == "cert_resolver")
            ingress.cert_resolver = reader.read_string(member);
        else
            unknown.add(key);
    });
    if (!has_dynamic_dir)
        reader.missing_field(value, "dynamic_dir");
    return ingress;
}

// zone is the one required key; api_token may be left out here and come from VORLA_DNS_TOKEN in
// load, and an empty public_ip is filled there from overlay.public_endpoint.
DnsConfig read_dns(TomlReader const& reader, TomlValue const& value, std::vector<UnknownKey>& unknown_keys)
{
    UnknownKeys const unknown(reader, value, "dns", unknown_keys);
    DnsConfig dns;
    bool has_zone = false;
    reader.read_table(value, "struct DnsConfig", [&](std::string const& key, TomlValue const& member) {
        if (key == "provider")
            dns.provider = reader.read_string(member);
        else if (key == "zone") {
            dns.zone = reader.read_string(member);
            has_zone = true;
        } else if (key == "api_token")
            dns.api_token = reader.read_string(member);
        else if (key == "public_ip")
            dns.public_ip = reader.read_string(member);
        else if (key == "control_plane_host")
            dns.control_plane_host = reader.read_string(member);
        else
            unknown.add(key);
    });
    if (!has_zone)
        reader.missing_field(value, "zone");
    return dns;
}

DomainPolicy read_domains(TomlReader const& reader, TomlValue const& value, std::vector<UnknownKey>& unknown_keys)
{
    UnknownKeys const unknown(reader, value, "domains", unknown_keys);
    DomainPolicy domains;
    reader.read_table(value, "struct DomainPolicy", [&](std::string const& key, TomlValue const& member) {
        if (key == "allowed")
            domains.allowed = reader.read_strings(member);
        else
            unknown.add(key);
    });
    return domains;
}

// All sub-tables add to one unknown-key list, each entry naming its table, with an empty name for
// root keys; overlay and ingress are the required tables, while wg, dns and domains may be absent.
VorladConfig read_config(TomlReader const& reader)
{
    VorladConfig config;
    bool has_overlay = false;
    bool has_ingress = false;
    auto const root = reader.root();
    auto& found = config.unknown_keys;
    UnknownKeys const unknown(reader, root, "", found);
    reader.read_table(root, "struct VorladConfig", [&](std::string const& key, TomlValue const& member) {
        if (key == "listen")
            config.listen = reader.read_string(member);
        else if (key == "database")
            config.database = reader.read_string(member);
        else if (key == "enrollment_token")
            config.enrollment_token = reader.read_string(member);
        else if (key == "heartbeat_timeout_secs")
            config.heartbeat_timeout_secs = reader.read_u64(member);
        else if (key == "overlay") {
            config.overlay = read_overlay(reader, member, found);
            has_overlay = true;
        } else if (key == "wg")
            config.wg = read_wg(reader, member, found);
        else if (key == "ingress") {
            config.ingress = read_ingress(reader, member, found);
            has_ingress = true;
        } else if (key == "dns")
            config.dns = read_dns(reader, member, found);
        else if (key == "domains")
            config.domains = read_domains(reader, member, found);
        else
            unknown.add(key);
    });
    if (!has_overlay)
        reader.missing_field(root, "overlay");
    if (!has_ingress)
        reader.missing_field(root, "ingress");
    return config;
}

// A secret from the environment counts only when it is set, UTF-8 and not empty.
std::optional<std::string> secret_override(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value || !core::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::string host_of_endpoint(std::string const& endpoint)
{
    // Takes the text before the last colon, so vpn.example.com:51820 gives vpn.example.com; text
    // with no colon comes back whole.
    auto const colon = endpoint.rfind(':');
    return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

}

// Every failure leaves as an EdgeError: an unreadable file as io, a TOML error as config, and a
// failed check as the config error check_config throws.
VorladConfig VorladConfig::load(std::filesystem::path const& path)
{
    std::string text;
    try {
        text = read_text_file(path);
    } catch (std::system_error const& error) {
        throw api::EdgeError::io(core::file_error(error));
    }

    VorladConfig config;
    try {
        TomlReader const reader(std::move(text));
        config = read_config(reader);
    } catch (TomlError const& error) {
        throw api::EdgeError::config(error.message());
    }
    std::stable_sort(config.unknown_keys.begin(), config.unknown_keys.end(),
        [](UnknownKey const& a, UnknownKey const& b) { return a.line < b.line; });

    // The environment wins over the file only when secret_override accepts its value; otherwise
    // the file's token stays.
    if (auto token = secret_override("VORLA_ENROLLMENT_TOKEN"))
        config.enrollment_token = std::move(*token);
    if (config.dns) {
        if (auto token = secret_override("VORLA_DNS_TOKEN"))
            config.dns->api_token = std::move(*token);
        if (config.dns->public_ip.empty())
            config.dns->public_ip = host_of_endpoint(config.overlay.public_endpoint);
    }
    config.releases_base_url = api::releases_base_url();
    check_config(config);
    return config;
}

// load accepts a file without a token; this check throws EdgeError config when the token, after
// overrides, is empty or only white space.
void VorladConfig::check_serving() const
{
    // The environment's empty value is no token either: load keeps the
    // file's then. White space alone can never be sent in a header.
    if (core::trim_white_space(enrollment_token).empty())
        throw api::EdgeError::config(
            "enrollment_token is empty or not set, so every node would be refused: make one with `vorla gen-token` "
            "and set it as enrollment_token in this file, or in the environment as VORLA_ENROLLMENT_TOKEN");
}

// parse_cidr throws EdgeError on a range it cannot read, and check_config lets such a range
// through, so this can throw on a loaded config; a /24 range gives 24.
std::uint8_t VorladConfig::overlay_prefix() const
{
    return api::parse_cidr(overlay.cidr).prefix;
}

namespace {

// Folds only ASCII A to Z and leaves every other byte as it is, whatever the locale.
void lower_ascii(std::string& text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

}

// An empty list allows every host. Otherwise the host and each entry lose their trailing dots, and
// the entry its leading dots too, and both are folded to lower case before a match is looked for.
bool DomainPolicy::allows(std::string_view host) const
{
    if (allowed.empty())
        return true;

    std::string name(host);
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    lower_ascii(name);

    for (auto const& entry : allowed) {
        std::string_view trimmed = entry;
        while (!trimmed.empty() && trimmed.front() == '.')
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == '.')
            trimmed.remove_suffix(1);
        std::string suffix(trimmed);
        lower_ascii(suffix);

        if (name == suffix)
            return true;
        // A subdomain matches only on a label boundary: with entry .Example.com. the suffix is
        // example.com, so App.example.com. is allowed, while badexample.com ends with the suffix
        // but has d, not a dot, before it and is refused.
        if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.')
            return true;
    }
    return false;
}

}
