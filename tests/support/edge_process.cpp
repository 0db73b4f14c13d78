/*
 * Drives `vorla serve` and the fake external services from inside network namespaces by running
 * curl there. curl_request() is the single HTTP path: curl prints the status code after a newline,
 * and the function splits it off again, so API calls and the fakes' control calls share it.
 * FakeServicesProcess starts the fakes on a free loopback port, learns the port from their output
 * and creates the example.com zone before any edge uses them. EdgeProcess writes its configuration
 * when it is built; start() then waits for the API's listening line, and register_node() enrols
 * nodes with the enrollment token.
 */
#include "edge_process.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace vorla::test {

HttpReply curl_request(NetNs const& ns, std::string const& method, std::string const& url,
    std::optional<nlohmann::json> const& body, std::optional<std::string> const& token)
{
    // -w appends "\n" and the status code after the body, so a body "{}" with status 200 gives
    // "{}\n200". Without --fail, error statuses still come back with their body.
    std::vector<std::string> argv { "curl", "-sS", "--max-time", "60", "-X", method, "-w", "\n%{http_code}", url };
    if (body)
        argv.insert(argv.end(), { "-H", "content-type: application/json", "--data-binary", body->dump() });
    if (token)
        argv.insert(argv.end(), { "-H", "authorization: Bearer " + *token });
    auto result = ns.run(argv);
    auto newline = result.out.rfind('\n');
    // A curl failure, such as no connection or a timeout, gives status 0 with curl's error text as
    // the body.
    if (result.status != 0 || newline == std::string::npos)
        return HttpReply { 0, result.err };
    return HttpReply { std::stoi(result.out.substr(newline + 1)), result.out.substr(0, newline) };
}

FakeServicesProcess::FakeServicesProcess(
    NetNs const& ns, std::filesystem::path const& program, std::filesystem::path const& log)
    : m_ns(ns)
    , m_process({ "ip", "netns", "exec", ns.name(), program.string(), "127.0.0.1:0" }, Environment {}, log)
{
    // Port 0 in the argument above lets the fake choose the port, which its listening line
    // reports.
    m_base = "http://127.0.0.1:" + std::to_string(wait_for_listening(m_process));
    control("POST", "/_fake/zones", nlohmann::json { { "name", ZONE } });
}

Environment FakeServicesProcess::edge_env() const
{
    return { { "VORLA_CLOUDFLARE_API", api_base() }, { "VORLA_DOH_URL", doh_url() } };
}

nlohmann::json FakeServicesProcess::control(
    std::string const& method, std::string const& path, std::optional<nlohmann::json> const& body) const
{
    auto reply = curl_request(m_ns, method, m_base + path, body);
    // Any status other than 200 throws with the method, path, status and body, including 0 when no
    // answer came.
    if (reply.status != 200)
        throw std::runtime_error(fmt::format("{} {}: {} {}", method, path, reply.status, reply.body));
    return reply.parsed();
}

EdgeProcess::EdgeProcess(std::string vorla)
    : m_vorla(std::move(vorla))
    , m_ns("ved")
    , m_interface(unique_name("wge"))
    , m_port(random_port())
{
    write_config();
}

EdgeProcess::~EdgeProcess()
{
    // The edge is stopped before its interface is deleted. The namespace and directory go after
    // this body.
    m_edge.reset();
    delete_wg_interface(m_ns, m_interface);
}

void EdgeProcess::write_config(std::string const& root_keys, std::string const& listen_host) const
{
    // root_keys come after heartbeat_timeout_secs and before [overlay], so whatever they set stays
    // at the root of the TOML.
    write_file(m_dir / "vorlad.toml",
        fmt::format("listen = \"{}:{}\"\ndatabase = \"{}\"\nenrollment_token = \"{}\"\n"
                    "heartbeat_timeout_secs = 1\n{}\n[overlay]\npublic_endpoint = \"203.0.113.10:51820\"\n"
                    "[wg]\ninterface = \"{}\"\n[ingress]\ndynamic_dir = \"{}\"\n",
            listen_host, m_port, database().string(), ENROLLMENT, root_keys, m_interface, (m_dir / "dynamic").string()));
}

void EdgeProcess::start(Environment env)
{
    env.emplace("NO_COLOR", "1");
    env.emplace("VORLA_ENROLLMENT_TOKEN", std::nullopt);
    // Each start gets a log of its own, so the wait after a restart cannot match the line that the
    // previous run printed.
    m_edge = std::make_unique<BackgroundProcess>(
        std::vector<std::string> { "ip", "netns", "exec", m_ns.name(), m_vorla, "serve", "--config",
            (m_dir / "vorlad.toml").string() },
        env, m_dir / fmt::format("serve-{}.log", random_suffix()));
    if (!m_edge->wait_for_output("vorla edge API listening on"))
        throw std::runtime_error("vorla serve did not come up:\n" + log());
}

void EdgeProcess::stop()
{
    if (m_edge)
        m_edge->stop();
}

HttpReply EdgeProcess::api(std::string const& method, std::string const& path,
    std::optional<nlohmann::json> const& body, std::optional<std::string> const& token) const
{
    return curl_request(m_ns, method, fmt::format("http://127.0.0.1:{}{}", m_port, path), body, token);
}

ProcessResult EdgeProcess::command(std::vector<std::string> arguments) const
{
    arguments.insert(arguments.begin(), m_vorla);
    arguments.push_back("--config");
    arguments.push_back((m_dir / "vorlad.toml").string());
    ProcessOptions options;
    options.env = { { "NO_COLOR", "1" } };
    return m_ns.run(arguments, options);
}

EdgeProcess::Node EdgeProcess::register_node(std::string const& name, std::string const& public_key) const
{
    // The enrollment token goes as the bearer token.
    auto reply = api("POST", "/v1/register", nlohmann::json { { "name", name }, { "public_key", public_key } }, ENROLLMENT);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // An empty Node lets the test go on after EXPECT_EQ has recorded the failure.
    if (reply.status != 200)
        return {};
    auto json = reply.parsed();
    // at() throws when the reply lacks node_id or token.
    return Node { json.at("node_id"), json.at("token") };
}

}
