#pragma once

// `vorla serve` alone in a network namespace of its own, with a userspace
// WireGuard hub, listening on 127.0.0.1 there; requests go by curl from
// inside the namespace, as a node's would arrive.

#include "e2e_road.hpp"
#include "netns.hpp"
#include "test_support.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorla::test {

struct HttpReply {
    int status = 0; // 0 when no answer came
    std::string body;
    nlohmann::json parsed() const { return nlohmann::json::parse(body); }
};

// One request with curl from inside the namespace.
HttpReply curl_request(NetNs const& ns, std::string const& method, std::string const& url,
    std::optional<nlohmann::json> const& body = std::nullopt, std::optional<std::string> const& token = std::nullopt);

// vorla-fake-services (the DNS provider's API and the public resolver) as a
// process inside a namespace, on its loopback, with its zone example.com;
// stopped when the object goes.
class FakeServicesProcess {
public:
    static constexpr char const* ZONE = "example.com";

    // program: the built vorla-fake-services.
    FakeServicesProcess(NetNs const& ns, std::filesystem::path const& program, std::filesystem::path const& log);

    std::string const& base_url() const { return m_base; } // "http://127.0.0.1:PORT"
    std::string api_base() const { return m_base + "/client/v4"; }
    std::string doh_url() const { return m_base + "/dns-query"; }
    // The environment that points an edge at these fakes.
    Environment edge_env() const;
    // A request to its control routes (/_fake/…), answered with JSON; throws
    // when it does not succeed.
    nlohmann::json control(
        std::string const& method, std::string const& path, std::optional<nlohmann::json> const& body = std::nullopt) const;

private:
    NetNs const& m_ns;
    BackgroundProcess m_process;
    std::string m_base;
};

class EdgeProcess {
public:
    static constexpr char const* ENROLLMENT = "edge-enrollment-token";

    // vorla: the path of the executable under test.
    explicit EdgeProcess(std::string vorla);
    ~EdgeProcess();
    EdgeProcess(EdgeProcess const&) = delete;
    EdgeProcess& operator=(EdgeProcess const&) = delete;

    NetNs const& ns() const { return m_ns; }
    std::string const& hub_interface() const { return m_interface; }
    // The API's port on 127.0.0.1 inside the namespace.
    std::uint16_t port() const { return m_port; }
    // In a directory that the edge itself creates.
    std::filesystem::path database() const { return m_dir / "db" / "vorla.db"; }
    std::filesystem::path traefik_file() const { return m_dir / "dynamic" / "vorla.yml"; }

    // vorlad.toml with a heartbeat timeout of 1 s; root_keys go before the
    // tables. listen_host is the API's address in `listen` ("[::]" for
    // every address of both families); the port stays port().
    void write_config(std::string const& root_keys = "", std::string const& listen_host = "127.0.0.1") const;
    // Starts `vorla serve` with these variables on top of the test's
    // environment and waits until it listens.
    void start(Environment env = {});
    void stop();
    BackgroundProcess& process() { return *m_edge; }
    // Everything it has logged so far.
    std::string log() const { return m_edge ? m_edge->output() : ""; }

    HttpReply api(std::string const& method, std::string const& path,
        std::optional<nlohmann::json> const& body = std::nullopt,
        std::optional<std::string> const& token = std::nullopt) const;
    // An edge-local command (`node-rm`, …) against the same configuration.
    ProcessResult command(std::vector<std::string> arguments) const;

    struct Node {
        std::string id;
        std::string token;
    };
    // POST /v1/register under a new key; fails the test on any other answer than 200.
    Node register_node(std::string const& name, std::string const& public_key) const;

private:
    std::string m_vorla;
    TempDir m_dir;
    NetNs m_ns;
    std::string m_interface;
    std::uint16_t m_port;
    std::unique_ptr<BackgroundProcess> m_edge;
};

}
