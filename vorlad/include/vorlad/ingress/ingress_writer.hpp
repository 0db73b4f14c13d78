#pragma once

#include <vorla-api/basic_auth.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::edge {

struct IngressConfig;

enum class Tls { No,
    Yes };

// One public route handed to the ingress writer by reconciliation.
struct IngressRoute {
    std::string name;                       // "vorla-{node}-{service}", sanitised by the writer
    std::string host;                       // public host name
    std::optional<std::string> path_prefix; // absent or empty: the whole host
    std::string url;                        // "http://{tunnel_ip}:{port}"
    std::optional<api::Auth> auth;          // passwords are bcrypt hashes here
    Tls tls = Tls::Yes;
    // The route's owner, from which a router key that `name` shares with
    // another route gets its own suffix.
    std::string node_id;
    std::string service_name;

    bool operator==(IngressRoute const&) const = default;
};

// Writes the reverse proxy's view of the routes, replacing it whole on every call.
class IngressWriter {
public:
    virtual ~IngressWriter() = default;
    virtual void write(std::vector<IngressRoute> const& routes) = 0;
};

// Writes the Traefik dynamic file `output_file` in `dynamic_dir`, through a
// temporary file moved into place, so Traefik never reads half a file.
class TraefikWriter final : public IngressWriter {
public:
    TraefikWriter(std::string dynamic_dir, std::string output_file, std::string entrypoint, std::string cert_resolver);

    void write(std::vector<IngressRoute> const& routes) override { write_traefik_config(routes); }
    void write_traefik_config(std::vector<IngressRoute> const& routes) const;

    // The file Traefik reads.
    std::filesystem::path output_path() const;

private:
    std::string m_dynamic_dir;
    std::string m_output_file;
    std::string m_entrypoint;
    std::string m_cert_resolver;
};

// The writer of the configured provider; only "traefik" exists.
std::shared_ptr<IngressWriter> build_ingress_writer(IngressConfig const& config);

// Every character other than an ASCII letter, digit, "-" or "_" becomes one "-".
std::string sanitize_name(std::string_view name);

}
