#pragma once

// The road of a service as an operator walks it: an edge (`vorla serve`) in
// one network namespace, a node in another, joined by a veth pair, each with
// a userspace WireGuard interface of a unique name.

#include "netns.hpp"
#include "test_support.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorla::test {

// How many times part occurs in text, without overlaps.
inline std::size_t count_of(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

using Environment = std::map<std::string, std::optional<std::string>>;

// Polls the condition until it holds or the limit has passed; returns
// whether it held. For waiting on another process, never for measuring it.
bool eventually(std::function<bool()> const& condition, std::chrono::seconds limit = std::chrono::seconds(60));

// A program that runs until it is stopped (`vorla serve`, `vorla up`), both
// output streams appended to a file; stopped with SIGTERM when the object goes.
class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> const& argv, Environment const& env, std::filesystem::path output);
    ~BackgroundProcess();
    BackgroundProcess(BackgroundProcess const&) = delete;
    BackgroundProcess& operator=(BackgroundProcess const&) = delete;

    pid_t pid() const { return m_pid; }
    // Everything it has written so far.
    std::string output() const;
    // True until it has ended; then exit_status() tells how.
    bool running();
    // The exit status (128 + signal when killed), once it has ended.
    std::optional<int> exit_status() const { return m_status; }
    // Waits for its end on its own; false when it was still running at the limit.
    bool wait_for_exit(std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for text in its output; false when it ended first or the limit passed.
    bool wait_for_output(std::string const& text, std::chrono::seconds limit = std::chrono::seconds(60));
    // SIGTERM and wait.
    void stop();

private:
    pid_t m_pid = -1;
    std::filesystem::path m_output;
    std::optional<int> m_status;
};

// Waits until a fake or front that prints "listening on ADDRESS:PORT" says
// so, and gives the port; throws with its output when it ended first or the
// limit passed.
std::uint16_t wait_for_listening(BackgroundProcess& process);

// A web service inside a namespace that answers every request with 200 and
// a fixed body, as a node's own service would.
class SampleService {
public:
    SampleService(NetNs const& ns, std::uint16_t port, std::string body);
    ~SampleService();
    SampleService(SampleService const&) = delete;
    SampleService& operator=(SampleService const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port;
};

// A port from the range the tests use for their listeners.
std::uint16_t random_port();

// One service entry of a node file's `services:` map.
inline std::string service_yaml(std::string const& name, std::string const& host, std::uint16_t port)
{
    return "  " + name + ":\n    host: " + host + "\n    port: " + std::to_string(port) + "\n";
}

// An edge and a node, each in its own namespace. The edge listens on
// 192.0.2.1, the node reaches it over the veth pair from 192.0.2.2; the
// overlay is the default 10.100.0.0/24 with the hub at 10.100.0.1.
class Road {
public:
    static constexpr char const* ENROLLMENT_TOKEN = "road-enrollment-token";
    static constexpr char const* EDGE_ADDRESS = "192.0.2.1";

    // vorla: the path of the executable under test.
    explicit Road(std::string vorla);
    ~Road();
    Road(Road const&) = delete;
    Road& operator=(Road const&) = delete;

    NetNs const& edge_ns() const { return m_edge_ns; }
    NetNs const& node_ns() const { return m_node_ns; }

    // ---- edge
    std::string edge_url() const;
    std::string const& hub_interface() const { return m_hub_interface; }
    std::filesystem::path edge_config() const { return m_edge_dir / "vorlad.toml"; }
    std::filesystem::path edge_database() const { return m_edge_dir / "db" / "vorla.db"; }
    std::filesystem::path traefik_file() const { return m_edge_dir / "dynamic" / "vorla.yml"; }
    // Writes the edge configuration; extra TOML goes at the end.
    void write_edge_config(std::string const& extra = "") const;
    // Replaces the first text of the edge's configuration with another;
    // throws when it holds no such text.
    void replace_in_edge_config(std::string const& text, std::string const& replacement) const;
    // Starts `vorla serve` and waits until its API answers. The launcher's
    // words come before the executable (such as prlimit and its options);
    // env goes on top of the edge's environment.
    void start_edge(std::vector<std::string> const& launcher = {}, Environment env = {});
    void stop_edge();
    BackgroundProcess& edge() { return *m_edge; }
    // An edge-local command (`nodes`, `services`, …) against the edge's configuration.
    ProcessResult edge_command(std::vector<std::string> arguments) const;
    // An HTTP GET from the edge's namespace: the body, or "" with the status when it failed.
    ProcessResult fetch_from_edge(std::string const& url) const;

    // ---- node
    std::string const& node_interface() const { return m_node_interface; }
    std::filesystem::path node_home() const { return m_node_home.path(); }
    std::filesystem::path node_file() const { return node_home() / "vorla.yml"; }
    std::filesystem::path agent_state() const { return node_home() / ".vorla" / "agent.json"; }
    std::filesystem::path pid_file() const { return node_home() / ".vorla" / "up.pid"; }
    void write_node_file(std::string const& services_yaml) const;
    // The environment of every node command: its HOME, no colours.
    Environment node_env(Environment extra = {}) const;
    // The node-side options every command gets: the node file, edge, token, interface.
    std::vector<std::string> node_options() const;
    // A node command run to its end, options first.
    ProcessResult node_command(std::vector<std::string> arguments, Environment extra = {}) const;
    // A foreground `vorla up` (heartbeat period in seconds), left running;
    // extra variables go on top of node_env().
    BackgroundProcess& start_up(std::uint64_t heartbeat_secs = 1, Environment extra = {});
    // start_up(), then waits for its first heartbeat; throws with its output
    // when it ended or never got there.
    BackgroundProcess& start_heartbeating(std::uint64_t heartbeat_secs = 1);
    BackgroundProcess& up() { return *m_up; }
    void stop_up();
    // `wg show <node interface> dump` in the node's namespace.
    std::string node_wg_dump() const;

private:
    std::string m_vorla;
    TempDir m_edge_dir;
    TempDir m_node_home;
    NetNs m_edge_ns;
    NetNs m_node_ns;
    VethPair m_veth;
    std::string m_hub_interface;
    std::string m_node_interface;
    std::uint16_t m_api_port;
    std::unique_ptr<BackgroundProcess> m_edge;
    std::unique_ptr<BackgroundProcess> m_up;
};

}
