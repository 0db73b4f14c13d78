// `vorla diagnose` walking a real road: an edge and a node in two network
// namespaces joined by a WireGuard tunnel, an HTTPS front on the edge's
// address standing in for Traefik (certificate from a CA made here), the DoH
// resolver faked inside the node's namespace, and the node's own name
// lookups taken from the namespace's hosts file.
#include <e2e_road.hpp>
#include <netns.hpp>
#include <matchers.hpp>
#include <test_support.hpp>
#include <vorla/agent/agent_state.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

namespace vorla::test {
namespace {

using nlohmann::json;

// Helper programs are built beside the tests. The path is the grandparent of
// VORLA_BUILT_EXECUTABLE, then tests/name: for build/src/vorla that gives build/tests/name.
std::filesystem::path built_program(char const* name)
{
    return std::filesystem::path(VORLA_BUILT_EXECUTABLE).parent_path().parent_path() / "tests" / name;
}

// One entry of the JSON report. has_fix records only whether a "fix" key is present, not its text.
struct Verdict {
    std::string name;
    std::string status;
    std::string detail;
    bool has_fix = false;
};

// diagnose exits 0 even when checks fail, so any other status is a test failure here. at() throws
// on a missing key, so a malformed report aborts the test.
std::pair<bool, std::vector<Verdict>> parse_report(ProcessResult const& run)
{
    EXPECT_EQ(run.status, 0) << run.err;
    auto const report = json::parse(run.out);
    std::vector<Verdict> verdicts;
    for (auto const& check : report.at("checks"))
        verdicts.push_back({ check.at("name"), check.at("status"), check.at("detail"), check.contains("fix") });
    // Returns the report's overall "ok" and the verdicts in the order the report lists them.
    return { report.at("ok").get<bool>(), verdicts };
}

std::vector<std::string> names_of(std::vector<Verdict> const& verdicts)
{
    std::vector<std::string> names;
    for (auto const& verdict : verdicts)
        names.push_back(verdict.name);
    return names;
}

// Returns the first verdict of that name. Names can repeat, such as dns:app.example.com for both
// api and app, so only the first of a repeated name is checked this way.
Verdict const& verdict(std::vector<Verdict> const& verdicts, std::string const& name)
{
    for (auto const& found : verdicts)
        if (found.name == name)
            return found;
    // Throws rather than returning a default, so an absent check fails the test instead of passing
    // as empty.
    throw std::runtime_error("no check named " + name);
}

// A program that prints "listening on ADDRESS:PORT" once it serves; the port.

// The hosts file that `ip netns exec` mounts over /etc/hosts for one namespace.
class NamespaceHosts {
public:
    // Writes the hosts file under /etc/netns/<namespace name>. It only takes effect for commands
    // started through `ip netns exec` after it exists, so it must be written before the node
    // command runs.
    NamespaceHosts(NetNs const& ns, std::string const& content)
        : m_dir(std::filesystem::path("/etc/netns") / ns.name())
    {
        std::filesystem::create_directories(m_dir);
        write_file(m_dir / "hosts", content);
    }
    ~NamespaceHosts()
    {
        // Errors are swallowed because a destructor must not throw, and cleanup that fails should
        // not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        std::filesystem::remove(m_dir.parent_path(), ignored); // only when no other namespace uses it
    }
    // Copying is deleted so that only one object owns the directory and removes it.
    NamespaceHosts(NamespaceHosts const&) = delete;
    NamespaceHosts& operator=(NamespaceHosts const&) = delete;

private:
    std::filesystem::path m_dir;
};

// Makes a throwaway CA, then a key and request for the front, signed by that CA. The
// subjectAltName covers the three hosts the front serves but not lost.example.com. ca.pem,
// front.pem and front.key are read later by start_front and the SSL_CERT_FILE run.
void make_certificates(std::filesystem::path const& dir)
{
    auto const at = [&](char const* name) { return (dir / name).string(); };
    write_file(dir / "front.ext",
        "subjectAltName = DNS:app.example.com, DNS:down.example.com, DNS:gone.example.com\n"
        "basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n");
    run_checked({ "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out",
        at("ca.pem"), "-days", "2", "-subj", "/CN=diagnose test CA" });
    run_checked({ "openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("front.key"), "-out",
        at("front.csr"), "-subj", "/CN=app.example.com" });
    run_checked({ "openssl", "x509", "-req", "-in", at("front.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
        "-CAcreateserial", "-out", at("front.pem"), "-days", "2", "-extfile", at("front.ext") });
}

class Diagnose : public ::testing::Test {
protected:
    // Skips without tunnel support, then stops at once if either helper program is not built.
    void SetUp() override
    {
        REQUIRE_TUNNELS();
        for (auto const* program : { "vorla-fake-services", "vorla-tls-front" })
            ASSERT_TRUE(std::filesystem::exists(built_program(program))) << "build the target " << program;
    }

    // The resolver fake inside the node's namespace, on its loopback.
    void start_resolver()
    {
        // The fake binds port 0 on the node namespace's loopback, and wait_for_listening returns
        // the port it chose. m_road must already exist, and resolver_answer and diagnose need
        // m_resolver_base set here first.
        m_resolver = std::make_unique<BackgroundProcess>(
            std::vector<std::string> { "ip", "netns", "exec", m_road->node_ns().name(),
                built_program("vorla-fake-services").string(), "127.0.0.1:0" },
            Environment {}, m_files / "resolver.log");
        m_resolver_base = fmt::format("http://127.0.0.1:{}", wait_for_listening(*m_resolver));
    }

    // Teaches the fake DoH server an answer for one host. curl runs inside the node's namespace
    // because that loopback is not reachable from outside it, and --fail turns an HTTP error into
    // a nonzero status.
    void resolver_answer(std::string const& host, std::vector<std::string> const& addresses)
    {
        json body { { "host", host }, { "addresses", addresses } };
        auto const run = m_road->node_ns().run({ "curl", "-sS", "--fail", "-H", "content-type: application/json",
            "--data-binary", body.dump(), m_resolver_base + "/_fake/doh" });
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // The front listens on the edge's address at port 443 with the CA-signed certificate. Each
    // route argument maps a host to a backend URL, and a host with no route gets 404.
    void start_front(std::vector<std::string> routes)
    {
        std::vector<std::string> argv { "ip", "netns", "exec", m_road->edge_ns().name(),
            built_program("vorla-tls-front").string(), std::string(Road::EDGE_ADDRESS) + ":443",
            (m_files / "front.pem").string(), (m_files / "front.key").string() };
        argv.insert(argv.end(), routes.begin(), routes.end());
        m_front = std::make_unique<BackgroundProcess>(argv, Environment {}, m_files / "front.log");
        wait_for_listening(*m_front);
    }

    // The caller's options come first, then "diagnose --json". emplace does not replace a key
    // already present, so a caller's own VORLA_DOH_URL would win.
    ProcessResult diagnose(std::vector<std::string> options, Environment extra = {}) const
    {
        extra.emplace("VORLA_DOH_URL", m_resolver_base + "/dns-query");
        options.insert(options.end(), { "diagnose", "--json" });
        return m_road->node_command(options, extra);
    }

    TempDir m_files;
    std::unique_ptr<Road> m_road;
    std::unique_ptr<BackgroundProcess> m_resolver;
    std::unique_ptr<BackgroundProcess> m_front;
    std::string m_resolver_base;
};

TEST_F(Diagnose, JudgesEveryLinkOfARealRoad)
{
    m_road = std::make_unique<Road>(VORLA_EXECUTABLE);
    make_certificates(m_files.path());
    NamespaceHosts hosts(m_road->node_ns(),
        "127.0.0.1 localhost lost.example.com\n"
        "192.0.2.1 app.example.com down.example.com gone.example.com\n");

    auto const live_port = random_port();
    // The port just above the live one, taken to have no listener, so the down service's backend
    // is dead.
    auto const dead_port = static_cast<std::uint16_t>(live_port + 1);
    SampleService live(m_road->node_ns(), live_port, "hello\n");
    auto const service = [](char const* name, char const* host, std::uint16_t port, char const* prefix = nullptr) {
        return fmt::format("  {}:\n    host: {}\n    port: {}\n{}", name, host, port,
            prefix ? fmt::format("    path-prefix: {}\n", prefix) : "");
    };
    // Five services: api and app share a host, with api behind a prefix. down points at the dead
    // port, gone has no route on the front, and lost is never taught to the resolver.
    m_road->write_node_file("services:\n" + service("api", "app.example.com", live_port, "api/")
        + service("app", "app.example.com", live_port) + service("down", "down.example.com", dead_port)
        + service("gone", "gone.example.com", live_port) + service("lost", "lost.example.com", live_port));
    m_road->start_edge();
    auto& up = m_road->start_heartbeating(1);
    // The node's tunnel address from its saved agent state, which the front uses to reach the
    // node's service. It is empty if the state holds none.
    auto const tunnel_ip = node::AgentState::load(m_road->agent_state()).tunnel_ip.value_or("");
    // Pings the hub address through the tunnel, so diagnose starts only once the tunnel carries
    // traffic.
    ASSERT_TRUE(m_road->node_ns().call([] { return ping("10.100.0.1") ? "yes" : "no"; }) == "yes");

    start_resolver();
    resolver_answer(Road::EDGE_ADDRESS, { Road::EDGE_ADDRESS });
    resolver_answer("app.example.com", { Road::EDGE_ADDRESS });
    // down resolves to a foreign address plus the edge's, which still counts as ok. gone has no
    // edge address, which gives a warning, and lost is never answered, which gives NXDOMAIN.
    resolver_answer("down.example.com", { "198.51.100.9", Road::EDGE_ADDRESS });
    resolver_answer("gone.example.com", { "198.51.100.9", "198.51.100.10" });
    // gone.example.com has no route on the front, so it answers 404 there.
    start_front({ fmt::format("app.example.com=http://{}:{}", tunnel_ip, live_port),
        fmt::format("down.example.com=http://{}:{}", tunnel_ip, dead_port) });

    auto const [ok, verdicts] = parse_report(diagnose(m_road->node_options()));
    EXPECT_FALSE(ok);
    // Edge, node, tunnel and overlay come first, then each service in file order as dns, cert,
    // http and backend. lost gets a single https check in place of cert and http because it cannot
    // connect.
    EXPECT_EQ(names_of(verdicts),
        (std::vector<std::string> { "edge", "node", "tunnel", "overlay", "dns:app.example.com", "cert:app.example.com",
            "http:app.example.com/api", "backend:api", "dns:app.example.com", "cert:app.example.com",
            "http:app.example.com", "backend:app", "dns:down.example.com", "cert:down.example.com",
            "http:down.example.com", "backend:down", "dns:gone.example.com", "cert:gone.example.com",
            "http:gone.example.com", "backend:gone", "dns:lost.example.com", "https:lost.example.com",
            "backend:lost" }));

    struct Expected {
        char const* name;
        char const* status;
        std::string detail;
    };
    // Details are matched as prefixes, so entries ending in "(last seen " or "hub handshake "
    // match whatever times follow. The cert fails because the test CA is not trusted by default.
    Expected const expected[] = {
        { "edge", "ok", "reached " + m_road->edge_url() + " and the token was accepted" },
        { "node", "ok", "'home' registered and active (last seen " },
        { "tunnel", "ok", m_road->node_interface() + " up, hub handshake " },
        { "overlay", "ok", "10.100.0.0/24 lies over none of this host's networks" },
        { "dns:app.example.com", "ok", "resolves to the edge (192.0.2.1)" },
        { "cert:app.example.com", "fail", "TLS cert not trusted (Traefik default cert — Let's Encrypt hasn't issued yet)" },
        { "http:app.example.com/api", "ok", "200 end-to-end" },
        { "http:app.example.com", "ok", "200 end-to-end" },
        { "backend:app", "ok", fmt::format("service listening on :{}", live_port) },
        { "dns:down.example.com", "ok", "resolves to the edge (198.51.100.9, 192.0.2.1)" },
        { "http:down.example.com", "fail", "502 — the edge reached the route but not your service" },
        { "backend:down", "fail", fmt::format("nothing listening on 127.0.0.1:{}", dead_port) },
        { "dns:gone.example.com", "warn", "resolves to 198.51.100.9,198.51.100.10 but the edge is 192.0.2.1" },
        { "http:gone.example.com", "fail", "404 — no matching route on the edge (or the backend has no such path)" },
        { "backend:gone", "ok", fmt::format("service listening on :{}", live_port) },
        { "dns:lost.example.com", "fail", "lost.example.com does not resolve (NXDOMAIN)" },
        { "https:lost.example.com", "fail", "cannot connect to lost.example.com:443" },
    };
    for (auto const& e : expected) {
        auto const& found = verdict(verdicts, e.name);
        EXPECT_EQ(found.status, e.status) << e.name << ": " << found.detail;
        EXPECT_THAT(found.detail, StartsWith(e.detail)) << e.name;
        // Every check that is not ok must carry a fix, and every ok check must not.
        EXPECT_EQ(found.has_fix, found.status != "ok") << e.name;
    }

    // With the front's CA trusted, the certificate passes.
    auto const trusted = parse_report(diagnose(m_road->node_options(), { { "SSL_CERT_FILE", (m_files / "ca.pem").string() } }));
    EXPECT_EQ(verdict(trusted.second, "cert:app.example.com").status, "ok");
    EXPECT_EQ(verdict(trusted.second, "cert:app.example.com").detail, "valid Let's Encrypt certificate");

    // An edge that cannot be reached: no node entry, and the rest still runs.
    auto options = m_road->node_options();
    options[3] = "http://192.0.2.1:1";
    auto const cut_off = parse_report(diagnose(options));
    EXPECT_FALSE(cut_off.first);
    auto const cut_names = names_of(cut_off.second);
    ASSERT_GE(cut_names.size(), 3u);
    EXPECT_EQ(cut_names[0], "edge");
    EXPECT_EQ(cut_names[1], "tunnel");
    // One fewer verdict: the node check is dropped when the edge is unreachable, so tunnel follows
    // edge directly.
    EXPECT_EQ(cut_names.size(), verdicts.size() - 1);
    EXPECT_EQ(cut_off.second[0].status, "fail");
    EXPECT_THAT(cut_off.second[0].detail, StartsWith("cannot reach the edge or the token was rejected: "));
    // HTTP probes go through the front, not the edge API, so they still pass.
    EXPECT_EQ(verdict(cut_off.second, "http:app.example.com").status, "ok");

    // A node of another name is not registered; without services only the warning follows.
    write_file(m_files / "stranger.yml", "node: stranger\n");
    auto stranger_options = m_road->node_options();
    // The --file value now points at a node with another name and no services.
    stranger_options[1] = (m_files / "stranger.yml").string();
    auto const stranger = parse_report(diagnose(stranger_options));
    // With no services, a single services warning replaces all the per-service checks.
    EXPECT_EQ(names_of(stranger.second), (std::vector<std::string> { "edge", "node", "tunnel", "overlay", "services" }));
    EXPECT_EQ(verdict(stranger.second, "node").status, "fail");
    EXPECT_EQ(verdict(stranger.second, "node").detail, "'stranger' is not registered on the edge");

    // The terminal form of the same walk.
    auto const text = m_road->node_command(
        { "--file", m_road->node_file().string(), "--server", m_road->edge_url(), "--token", Road::ENROLLMENT_TOKEN,
            "--interface", m_road->node_interface(), "diagnose" },
        { { "VORLA_DOH_URL", m_resolver_base + "/dns-query" } });
    EXPECT_EQ(text.status, 0) << text.err;
    // The text form pads each name into a column after the status mark.
    EXPECT_THAT(text.out, StartsWith("✓ edge             reached "));
    // The dead backend's fix names its port.
    EXPECT_THAT(text.out, HasSubstr("\n    ↳ fix: start your service on port " + std::to_string(dead_port)));
    EXPECT_THAT(text.out, HasSubstr("\n\n✗ 9 failing check(s) — see fixes above\n"));
}

TEST(DiagnoseWithoutEdge, ReportsWhatItCannotResolveAndStillExitsZero)
{
    TempDir home;
    ProcessOptions options;
    // std::nullopt unsets the token variable, and both the server and the resolver point at port
    // 1, where nothing is expected to listen.
    options.env = { { "HOME", home.path().string() }, { "VORLA_ENROLLMENT_TOKEN", std::nullopt },
        { "VORLA_DOH_URL", "http://127.0.0.1:1/dns-query" }, { "NO_COLOR", "1" } };

    // No token anywhere: the single auth verdict, nothing probed.
    auto const unresolved = run_vorla({ "--file", (home / "none.yml").string(), "--server", "http://127.0.0.1:1",
                                          "diagnose", "--json" },
        options);
    EXPECT_EQ(unresolved.status, 0) << unresolved.err;
    // With no token found anywhere, the auth verdict is the whole report, and the exit status is
    // still 0.
    EXPECT_EQ(unresolved.out,
        "{\n  \"ok\": false,\n  \"checks\": [\n    {\n      \"name\": \"auth\",\n      \"status\": \"fail\",\n"
        "      \"detail\": \"no token — run `vorla auth --token <token>` (or pass --token / VORLA_ENROLLMENT_TOKEN)\",\n"
        "      \"fix\": \"run `vorla auth --server <url> --token <token>`\"\n    }\n  ]\n}\n");

    // An edge that refuses connections, no interface, no node file.
    auto const lonely = run_vorla({ "--file", (home / "none.yml").string(), "--server", "http://127.0.0.1:1",
                                      "--token", "t", "--interface", unique_name("vdx"), "diagnose" },
        options);
    EXPECT_EQ(lonely.status, 0) << lonely.err;
    EXPECT_THAT(lonely.out, StartsWith("✗ edge             cannot reach the edge or the token was rejected: "));
    EXPECT_THAT(lonely.out, HasSubstr("\n– tunnel           could not read vdx"));
    EXPECT_THAT(lonely.out, HasSubstr("\n! services         no services declared in vorla.yml\n"
                                      "    ↳ fix: add a service under `services:` and run `vorla up`\n"
                                      "\n✗ 1 failing check(s) — see fixes above\n"));

    // A resolver that cannot be reached is not a missing record.
    write_file(home / "vorla.yml", "node: home\nservices:\n  web: { host: app.example.com, port: 1 }\n");
    auto const unasked = run_vorla({ "--file", (home / "vorla.yml").string(), "--server", "http://127.0.0.1:1",
                                       "--token", "t", "--interface", unique_name("vdx"), "diagnose" },
        options);
    EXPECT_EQ(unasked.status, 0) << unasked.err;
    EXPECT_THAT(unasked.out, HasSubstr("\n! dns:app.example.com could not ask the DNS-over-HTTPS resolver about "
                                       "app.example.com (resolver unreachable)\n"));
    // An unreachable resolver must be reported as unknown, never as a missing record.
    EXPECT_THAT(unasked.out, Not(HasSubstr("NXDOMAIN")));
}

}
}
