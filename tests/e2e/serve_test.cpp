// `vorla serve` as an operator runs it: in a network namespace of its own with
// a userspace WireGuard hub, the DNS provider and resolver fakes beside it,
// and every request over real HTTP.
#include <e2e_road.hpp>
#include <edge_process.hpp>
#include <netns.hpp>
#include <matchers.hpp>
#include <test_support.hpp>
#include <wg_peers.hpp>
#include <vorla-wg/keys.hpp>
#include <vorlad/store/store.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

namespace vorla::test {
namespace {

using nlohmann::json;

constexpr char const* ENROLLMENT = "serve-enrollment";
constexpr char const* PUBLIC_IP = "203.0.113.10";

// Built beside the executable by the same build.
std::filesystem::path fake_services_program()
{
    return std::filesystem::path(VORLA_BUILT_EXECUTABLE).parent_path().parent_path() / "tests" / "vorla-fake-services";
}

class Serve : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TUNNELS();
        ASSERT_TRUE(std::filesystem::exists(fake_services_program()))
            << "build the target vorla-fake-services: " << fake_services_program();
        m_ns.emplace("vse");
        m_interface = unique_name("vse");
        m_port = random_port();
    }

    void TearDown() override
    {
        m_edge.reset();
        m_fakes.reset();
        if (m_ns)
            delete_wg_interface(*m_ns, m_interface);
    }

    // The fakes on a port of their own inside the namespace.
    void start_fakes()
    {
        m_fakes = std::make_unique<BackgroundProcess>(
            std::vector<std::string> { "ip", "netns", "exec", m_ns->name(), fake_services_program().string(), "127.0.0.1:0" },
            Environment {}, m_dir / "fakes.log");
        std::smatch found;
        ASSERT_TRUE(eventually([&] {
            auto output = m_fakes->output();
            static std::regex const listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
            if (!std::regex_search(output, found, listening))
                return false;
            m_fakes_base = "http://127.0.0.1:" + found[1].str();
            return true;
        })) << m_fakes->output();
        control("POST", "/_fake/zones", json { { "name", "example.com" } });
    }

    void write_config(std::string const& extra)
    {
        write_file(m_dir / "vorlad.toml",
            fmt::format(R"(listen = "127.0.0.1:{}"
database = "{}"
enrollment_token = "{}"
heartbeat_timeout_secs = 1

[overlay]
public_endpoint = "{}:51820"

[wg]
interface = "{}"

[ingress]
dynamic_dir = "{}"
{})",
                m_port, (m_dir / "vorla.db").string(), ENROLLMENT, PUBLIC_IP, m_interface, (m_dir / "dynamic").string(),
                extra));
    }

    void replace_in_config(std::string const& text, std::string const& replacement)
    {
        auto config = read_file(m_dir / "vorlad.toml");
        config.replace(config.find(text), text.size(), replacement);
        write_file(m_dir / "vorlad.toml", config);
    }

    static std::string dns_section()
    {
        return fmt::format("\n[dns]\nzone = \"example.com\"\napi_token = \"fake-cloudflare-token\"\n"
                           "public_ip = \"{}\"\ncontrol_plane_host = \"edge.example.com\"\n",
            PUBLIC_IP);
    }

    // In the test's working directory, or in the one given; extra variables
    // on top of the test's environment.
    std::unique_ptr<BackgroundProcess> launch_serve(
        std::optional<std::filesystem::path> directory = std::nullopt, Environment env = {})
    {
        env["NO_COLOR"] = "1";
        env.emplace("VORLA_ENROLLMENT_TOKEN", std::nullopt);
        if (!m_fakes_base.empty()) {
            env["VORLA_CLOUDFLARE_API"] = m_fakes_base + "/client/v4";
            env["VORLA_DOH_URL"] = m_fakes_base + "/dns-query";
        }
        std::vector<std::string> argv { "ip", "netns", "exec", m_ns->name() };
        if (directory)
            argv.insert(argv.end(), { "env", "-C", directory->string() });
        argv.insert(argv.end(), { VORLA_EXECUTABLE, "serve", "--config", (m_dir / "vorlad.toml").string() });
        return std::make_unique<BackgroundProcess>(argv, env, m_dir / fmt::format("serve-{}.log", random_suffix()));
    }

    void start_serve(std::optional<std::filesystem::path> directory = std::nullopt)
    {
        m_edge = launch_serve(directory);
        ASSERT_TRUE(eventually([&] { return m_edge->output().find("vorla edge API listening on") != std::string::npos
                                         || !m_edge->running(); }))
            << m_edge->output();
        ASSERT_TRUE(m_edge->running()) << m_edge->output();
    }

    using Reply = HttpReply;

    Reply request(std::string const& method, std::string const& url, std::optional<json> body = std::nullopt,
        std::optional<std::string> token = std::nullopt) const
    {
        return curl_request(*m_ns, method, url, body, token);
    }

    Reply api(std::string const& method, std::string const& path, std::optional<json> body = std::nullopt,
        std::optional<std::string> token = std::nullopt) const
    {
        return request(method, fmt::format("http://127.0.0.1:{}{}", m_port, path), std::move(body), std::move(token));
    }

    json control(std::string const& method, std::string const& path, std::optional<json> body = std::nullopt) const
    {
        auto reply = request(method, m_fakes_base + path, std::move(body));
        EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
        return reply.parsed();
    }

    std::vector<std::string> dns_record_names() const
    {
        std::vector<std::string> names;
        auto records = control("GET", "/_fake/records");
        for (auto const& record : records)
            names.push_back(record["name"]);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The allowed IPs of each hub peer, sorted.
    std::vector<std::string> hub_peers() const
    {
        std::vector<std::string> peers;
        for (auto const& line : wg_peer_lines(*m_ns, m_interface))
            peers.push_back(line.substr(line.find(' ') + 1));
        std::sort(peers.begin(), peers.end());
        return peers;
    }

    std::string traefik_file() const
    {
        auto path = m_dir / "dynamic" / "vorla.yml";
        return std::filesystem::exists(path) ? read_file(path) : "";
    }

    std::string node_status(std::string const& id) const
    {
        auto listing = api("GET", "/v1/nodes", std::nullopt, ENROLLMENT).parsed();
        for (auto const& node : listing["nodes"])
            if (node["id"] == id)
                return node["status"];
        return "";
    }

    TempDir m_dir;
    std::optional<NetNs> m_ns;
    std::string m_interface;
    std::uint16_t m_port = 0;
    std::string m_fakes_base;
    std::unique_ptr<BackgroundProcess> m_fakes;
    std::unique_ptr<BackgroundProcess> m_edge;
};

TEST_F(Serve, StartsWithDnsRecordsForTheControlPlaneAndEveryStoredService)
{
    start_fakes();
    write_config(dns_section());
    {
        auto store = edge::Store::open(m_dir / "vorla.db");
        store->insert_node(edge::NodeRow { "old-id", "old", wg::generate_keypair().public_key, "10.100.0.9",
                               edge::NodeStatus::Active, 0, 0 },
            "hash");
        for (auto prefix : { "/a", "/b" })
            store->upsert_service(edge::ServiceRow { prefix, "old-id", prefix + 1, "shared.example.com",
                std::string(prefix), 80, std::nullopt });
    }
    start_serve();
    auto output = m_edge->output();
    EXPECT_THAT(output, HasSubstr(fmt::format("vorla edge API listening on 127.0.0.1:{}", m_port)));
    EXPECT_THAT(output, HasSubstr("dns: edge.example.com -> 203.0.113.10 (proxied=false)"));
    // One upsert per stored service, a shared host included.
    std::string upserted = "dns: shared.example.com -> 203.0.113.10 (proxied=false)";
    auto first = output.find(upserted);
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_NE(output.find(upserted, first + 1), std::string::npos) << output;
    EXPECT_EQ(dns_record_names(), (std::vector<std::string> { "edge.example.com", "shared.example.com" }));
    EXPECT_EQ(api("GET", "/healthz").body, "ok");
}

TEST_F(Serve, HubPeersTraefikFileAndDnsFollowANodeFromRegistrationToRemoval)
{
    start_fakes();
    control("POST", "/_fake/doh", json { { "host", "web.example.com" }, { "addresses", { PUBLIC_IP } } });
    write_config(dns_section());
    start_serve();
    EXPECT_EQ(hub_peers(), std::vector<std::string> {});

    auto key = wg::generate_keypair().public_key;
    auto registered = api("POST", "/v1/register", json { { "name", "home" }, { "public_key", key } }, ENROLLMENT);
    ASSERT_EQ(registered.status, 200) << registered.body;
    auto node = registered.parsed();
    std::string id = node["node_id"];
    std::string token = node["token"];
    EXPECT_EQ(node["tunnel_ip"], "10.100.0.2");
    EXPECT_EQ(hub_peers(), std::vector<std::string> { "10.100.0.2/32" });

    auto exposed = api("POST", "/v1/nodes/" + id + "/services",
        json { { "name", "web" }, { "host", "web.example.com" }, { "path_prefix", nullptr }, { "port", 8080 },
            { "auth", nullptr } },
        token);
    ASSERT_EQ(exposed.status, 200) << exposed.body;
    EXPECT_THAT(traefik_file(), HasSubstr("http://10.100.0.2:8080"));
    EXPECT_EQ(dns_record_names(), (std::vector<std::string> { "edge.example.com", "web.example.com" }));

    // Silent for longer than a second: the next sweep, at most 15 s away, withdraws it.
    ASSERT_TRUE(eventually([&] { return node_status(id) == "dead"; }, std::chrono::seconds(40)))
        << api("GET", "/v1/nodes", std::nullopt, ENROLLMENT).body << "\n"
        << m_edge->output();
    EXPECT_THAT(m_edge->output(), HasSubstr(fmt::format("node home ({}) timed out -> dead; withdrawing routes", id)));
    // The sweep marks the node before its reconciliation withdraws the peer and the route.
    EXPECT_TRUE(eventually([&] {
        return hub_peers().empty() && traefik_file().find("web.example.com") == std::string::npos;
    },
        std::chrono::seconds(10)))
        << traefik_file();

    ASSERT_EQ(api("POST", "/v1/nodes/" + id + "/heartbeat", std::nullopt, token).status, 200);
    EXPECT_EQ(hub_peers(), std::vector<std::string> { "10.100.0.2/32" });
    EXPECT_THAT(traefik_file(), HasSubstr("http://10.100.0.2:8080"));

    auto removed = api("DELETE", "/v1/nodes/" + id, std::nullopt, token);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"ok":true})");
    EXPECT_EQ(hub_peers(), std::vector<std::string> {});
    EXPECT_THAT(traefik_file(), Not(HasSubstr("web.example.com")));
    EXPECT_EQ(dns_record_names(), std::vector<std::string> { "edge.example.com" });
    EXPECT_EQ(api("POST", "/v1/nodes/" + id + "/heartbeat", std::nullopt, token).status, 404);
}

// Over the wire, what a hostile node sends is refused and changes nothing:
// no row, the Traefik file byte for byte, and the edge's own A record.
TEST_F(Serve, HostileNamesAndHostsAreRefusedAndChangeNothing)
{
    start_fakes();
    write_config(dns_section());
    start_serve();
    auto refused_name = api("POST", "/v1/register",
        json { { "name", "\x1b]0;pwned\x07" }, { "public_key", wg::generate_keypair().public_key } }, ENROLLMENT);
    EXPECT_EQ(refused_name.status, 400) << refused_name.body;
    EXPECT_EQ(refused_name.parsed()["error"], "node name must not hold control or bidirectional formatting characters");
    auto registered = api("POST", "/v1/register",
        json { { "name", "home" }, { "public_key", wg::generate_keypair().public_key } }, ENROLLMENT);
    ASSERT_EQ(registered.status, 200) << registered.body;
    std::string id = registered.parsed()["node_id"];
    std::string token = registered.parsed()["token"];
    auto const file = traefik_file();
    auto const records = dns_record_names();

    auto service = [](std::string host, json prefix, json auth) {
        return json { { "name", "web" }, { "host", host }, { "path_prefix", prefix }, { "port", 8080 }, { "auth", auth } };
    };
    json const colon_user = { { "basic", { { { "user", "a:b" }, { "password", "pw" } } } } };
    struct Case {
        json body;
        int status;
        std::string error;
    };
    std::vector<Case> const cases {
        { service("EDGE.example.com.", nullptr, nullptr), 409, "host EDGE.example.com. belongs to the edge itself" },
        { service("a b.example.com", nullptr, nullptr), 400,
            "host a b.example.com is not a DNS name: it may hold only letters, digits, hyphens and dots" },
        { service("web.example.com", "/a`b", nullptr), 400,
            "path prefix /a`b must not hold a backquote, double quote, backslash or control character" },
        { service("web.example.com", nullptr, colon_user), 400,
            "basic-auth user a:b must not hold a colon, double quote, backslash or control character" },
    };
    for (auto const& c : cases) {
        auto reply = api("POST", "/v1/nodes/" + id + "/services", c.body, token);
        EXPECT_EQ(reply.status, c.status) << c.body.dump() << ": " << reply.body;
        EXPECT_EQ(reply.parsed()["error"], c.error) << c.body.dump();
    }
    EXPECT_EQ(traefik_file(), file);
    EXPECT_EQ(dns_record_names(), records);
    EXPECT_EQ(records, std::vector<std::string> { "edge.example.com" });
    auto listing = api("GET", "/v1/nodes", std::nullopt, ENROLLMENT).parsed();
    ASSERT_EQ(listing["nodes"].size(), 1u);
    EXPECT_TRUE(listing["nodes"][0]["services"].empty());
}

// Keys the hub can make no WireGuard session with: its own, and every
// encoding of an X25519 point of small order (the top bit, which X25519
// ignores, set or not; the values from p on, which it reduces), whose shared
// secret with any key is all zeros. And every other encoding of a point but
// its canonical one: the top-bit twin of a running node's key would be a new
// node of the same identity, registered without the proof that a key seen
// before needs. Each is refused, and nothing is stored.
TEST_F(Serve, KeysTheHubCannotPeerWithOrNotInCanonicalFormAreRefusedAndStoreNothing)
{
    write_config("");
    // The first node must not be swept dead while the cases run, which would take its peer away.
    replace_in_config("heartbeat_timeout_secs = 1", "heartbeat_timeout_secs = 3600");
    start_serve();
    auto const home_key = wg::generate_keypair().public_key;
    auto first = api("POST", "/v1/register", json { { "name", "home" }, { "public_key", home_key } }, ENROLLMENT);
    ASSERT_EQ(first.status, 200) << first.body;
    std::string const hub = first.parsed()["server"]["public_key"];
    auto top_bit_set = [](std::string const& key) {
        auto bytes = wg::parse_key(key);
        bytes[31] |= 0x80;
        return wg::key_to_base64(bytes);
    };
    std::string const own = "public_key is this edge's own hub key";
    std::string const small = "public_key is an X25519 point of small order";
    std::string const twin = "public_key is not the canonical encoding of an X25519 public key";
    struct Case {
        std::string what;
        std::string key;
        std::string error;
    };
    std::vector<Case> const cases {
        { "the hub's key", hub, own },
        { "the hub's key, top bit set", top_bit_set(hub), own },
        { "zero", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", small },
        { "zero, top bit set", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=", small },
        { "one", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", small },
        { "of order 8", "4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA=", small },
        { "the other of order 8", "X5yVvKNQjCSx0LFVnIPvWwREXMRYHI6G2CJO3dCfEVc=", small },
        { "the other of order 8, top bit set", "X5yVvKNQjCSx0LFVnIPvWwREXMRYHI6G2CJO3dCfEdc=", small },
        { "p - 1", "7P///////////////////////////////////////38=", small },
        { "p, another zero", "7f///////////////////////////////////////38=", small },
        { "p + 1, another one", "7v///////////////////////////////////////38=", small },
        { "p + 1, top bit set", "7v////////////////////////////////////////8=", small },
        { "the running node's key, top bit set", top_bit_set(home_key), twin },
        { "2^255 - 1", "/////////////////////////////////////////38=", twin },
        { "p + 9, the base point's twin", "9v///////////////////////////////////////38=", twin },
    };
    auto const peers = hub_peers();
    for (auto const& c : cases) {
        auto reply = api("POST", "/v1/register", json { { "name", "n" + random_suffix() }, { "public_key", c.key } }, ENROLLMENT);
        EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
        EXPECT_THAT(reply.body, HasSubstr(c.error)) << c.what;
    }
    auto const listing = api("GET", "/v1/nodes", std::nullopt, ENROLLMENT).parsed();
    EXPECT_EQ(listing["nodes"].size(), 1u) << listing.dump();
    EXPECT_EQ(hub_peers(), peers);
}

TEST_F(Serve, APortInUseEndsServeWithStatusOneAfterTheFirstReconcile)
{
    // Something else already listens on the API's port.
    start_fakes();
    m_port = static_cast<std::uint16_t>(std::stoi(m_fakes_base.substr(m_fakes_base.rfind(':') + 1)));
    write_config("");
    auto edge = launch_serve();
    ASSERT_TRUE(edge->wait_for_exit(std::chrono::seconds(60))) << edge->output();
    EXPECT_EQ(edge->exit_status(), 1) << edge->output();
    EXPECT_THAT(edge->output(),
        HasSubstr(fmt::format("Error: listen on 127.0.0.1:{}\n\nCaused by:\n    Address already in use\n", m_port)));
    EXPECT_THAT(edge->output(), Not(HasSubstr("vorla edge API listening on")));
    EXPECT_THAT(traefik_file(), HasSubstr("DO NOT EDIT"));
}

// The configuration is refused at load, before the store, the hub
// interface or the Traefik file are touched. An enrollment token that is
// empty or missing would have every node refused: serve names the key and
// how to make one; the environment's token counts only when it is not empty.
TEST_F(Serve, AConfigurationThatCannotWorkEndsServeAtLoadNamingTheKey)
{
    std::string const token_line = fmt::format("enrollment_token = \"{}\"\n", ENROLLMENT);
    std::string const no_token = "enrollment_token is empty or not set, so every node would be refused: make one "
                                 "with `vorla gen-token` and set it as enrollment_token in this file, or in the "
                                 "environment as VORLA_ENROLLMENT_TOKEN";
    struct Case {
        std::string what;
        std::string extra;
        std::string token_line;
        Environment env;
        std::string error;
    };
    std::vector<Case> const cases {
        { "a line break in a Traefik name", "entrypoint = \"websecure\\n      - web\"\n", token_line, {},
            "ingress.entrypoint holds a line break" },
        { "an empty token", "", "enrollment_token = \"\"\n", {}, no_token },
        { "no token at all", "", "", {}, no_token },
        { "white space for a token", "", "enrollment_token = \" \\t\"\n", {}, no_token },
        { "an empty token in the environment too", "", "enrollment_token = \"\"\n",
            { { "VORLA_ENROLLMENT_TOKEN", "" } }, no_token },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(c.extra);
        replace_in_config(token_line, c.token_line);
        auto edge = launch_serve(std::nullopt, c.env);
        ASSERT_TRUE(edge->wait_for_exit(std::chrono::seconds(60))) << edge->output();
        EXPECT_EQ(edge->exit_status(), 1) << edge->output();
        EXPECT_THAT(edge->output(),
            HasSubstr("Error: load edge config " + (m_dir / "vorlad.toml").string() + "\n\nCaused by:\n    config error: "
                + c.error + "\n"));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "vorla.db"));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "dynamic"));
        EXPECT_NE(m_ns->run({ "ip", "link", "show", m_interface }).status, 0) << "the hub interface was made";
    }

    // The environment's token stands in for an empty one in the file.
    write_config("");
    replace_in_config(token_line, "enrollment_token = \"\"\n");
    m_edge = launch_serve(std::nullopt, { { "VORLA_ENROLLMENT_TOKEN", "from-the-environment" } });
    ASSERT_TRUE(eventually([&] { return m_edge->output().find("vorla edge API listening on") != std::string::npos
                                     || !m_edge->running(); }))
        << m_edge->output();
    auto registered = api("POST", "/v1/register", json { { "name", "home" }, { "public_key", wg::generate_keypair().public_key } },
        std::string("from-the-environment"));
    EXPECT_EQ(registered.status, 200) << registered.body;
}

// An exposure answered with an error leaves nothing that a later
// reconciliation could publish; retried once the provider is healthy, it
// goes through.
TEST_F(Serve, AnExposureWhoseDnsRecordFailsLeavesNoRouteAndSucceedsWhenRetried)
{
    start_fakes();
    for (auto const* host : { "fail.example.com", "other.example.com" })
        control("POST", "/_fake/doh", json { { "host", host }, { "addresses", { PUBLIC_IP } } });
    write_config(dns_section());
    start_serve();
    auto node = api("POST", "/v1/register", json { { "name", "home" }, { "public_key", wg::generate_keypair().public_key } },
        ENROLLMENT)
                    .parsed();
    std::string const id = node["node_id"];
    std::string const token = node["token"];
    auto expose = [&](std::string const& name, std::string const& host) {
        return api("POST", "/v1/nodes/" + id + "/services",
            json { { "name", name }, { "host", host }, { "path_prefix", nullptr }, { "port", 8080 }, { "auth", nullptr } },
            token);
    };

    control("POST", "/_fake/failures", json { { "method", "POST" }, { "status", 500 }, { "body", "" } });
    auto failed = expose("fail", "fail.example.com");
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_THAT(failed.parsed()["error"].get<std::string>(), HasSubstr("cloudflare upsert fail.example.com failed"));
    ASSERT_EQ(expose("other", "other.example.com").status, 200);
    EXPECT_THAT(traefik_file(), HasSubstr("Host(`other.example.com`)"));
    EXPECT_THAT(traefik_file(), Not(HasSubstr("fail.example.com")));
    auto listing = api("GET", "/v1/nodes", std::nullopt, ENROLLMENT).parsed();
    ASSERT_EQ(listing["nodes"][0]["services"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["nodes"][0]["services"][0]["name"], "other");

    auto retried = expose("fail", "fail.example.com");
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_THAT(traefik_file(), HasSubstr("Host(`fail.example.com`)"));
    EXPECT_EQ(dns_record_names(), (std::vector<std::string> { "edge.example.com", "fail.example.com", "other.example.com" }));
}

// The edge writes its Traefik file as root in a folder that other programs
// write too. Whatever sits at the name that the file's temporary once had
// stays as it was: a link there is not followed (its target, any file,
// keeps its bytes) and a FIFO does not hold the writer, so every change of
// the fleet goes on and is answered.
TEST_F(Serve, WhatSitsBesideTheTraefikFileIsLeftAsItIsAndHoldsUpNoChange)
{
    write_config("");
    replace_in_config("heartbeat_timeout_secs = 1", "heartbeat_timeout_secs = 600");
    start_serve();
    auto node = api("POST", "/v1/register", json { { "name", "home" }, { "public_key", wg::generate_keypair().public_key } },
        ENROLLMENT)
                    .parsed();
    auto const dynamic = m_dir / "dynamic";
    auto const planted = dynamic / ".vorla.yml.tmp";
    auto const victim = m_dir / "victim";
    write_file(victim, "keep me\n");
    struct Case {
        char const* what;
        std::function<void()> plant;
        std::filesystem::file_type kind;
    };
    std::vector<Case> const cases {
        { "a link to another file", [&] { std::filesystem::create_symlink(victim, planted); },
            std::filesystem::file_type::symlink },
        { "a FIFO", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); }, std::filesystem::file_type::fifo },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        c.plant();
        auto host = fmt::format("s{}.example.com", i);
        auto exposed = api("POST", "/v1/nodes/" + node["node_id"].get<std::string>() + "/services",
            json { { "name", fmt::format("s{}", i) }, { "host", host }, { "path_prefix", nullptr }, { "port", 8080 },
                { "auth", nullptr } },
            node["token"].get<std::string>());
        EXPECT_EQ(exposed.status, 200) << c.what << ": " << exposed.body;
        EXPECT_EQ(std::filesystem::symlink_status(dynamic / "vorla.yml").type(), std::filesystem::file_type::regular)
            << c.what;
        EXPECT_THAT(traefik_file(), HasSubstr(host)) << c.what;
        EXPECT_EQ(std::filesystem::symlink_status(planted).type(), c.kind) << c.what;
        EXPECT_EQ(read_file(victim), "keep me\n") << c.what;
        std::filesystem::remove(planted);
    }
    // Nothing else was left in the folder.
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dynamic))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { "vorla.yml" });
}

// A provider that carries out a record's creation and never answers it: the
// creation, sent on the connection that the lookups kept alive, goes out
// once, and the exposure fails with nothing stored. Tried again, the
// exposure finds the record that the first one made and updates it.
TEST_F(Serve, ACreationNeverAnsweredGoesOutOnceAndTheRetryFindsItsRecord)
{
    start_fakes();
    control("POST", "/_fake/doh", json { { "host", "slow.example.com" }, { "addresses", { PUBLIC_IP } } });
    write_config(dns_section());
    replace_in_config("heartbeat_timeout_secs = 1", "heartbeat_timeout_secs = 600");
    start_serve();
    auto node = api("POST", "/v1/register", json { { "name", "home" }, { "public_key", wg::generate_keypair().public_key } },
        ENROLLMENT)
                    .parsed();
    std::string const id = node["node_id"];
    auto expose = [&] {
        return api("POST", "/v1/nodes/" + id + "/services",
            json { { "name", "slow" }, { "host", "slow.example.com" }, { "path_prefix", nullptr }, { "port", 8080 },
                { "auth", nullptr } },
            node["token"].get<std::string>());
    };
    // The record writes for slow.example.com (the start-up wrote the edge's own).
    auto sent = [&](std::string const& method) {
        auto requests = control("GET", "/_fake/requests")["cloudflare"];
        return std::count_if(requests.begin(), requests.end(), [&](json const& r) {
            return r["method"] == method && r["body"].get<std::string>().find("slow.example.com") != std::string::npos;
        });
    };

    control("POST", "/_fake/stalls", json { { "method", "POST" }, { "carried_out", true } });
    auto failed = expose();
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(sent("POST"), 1);
    auto listing = api("GET", "/v1/nodes", std::nullopt, ENROLLMENT).parsed();
    EXPECT_TRUE(listing["nodes"][0]["services"].empty()) << listing.dump();

    auto retried = expose();
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(sent("POST"), 1);
    EXPECT_EQ(sent("PUT"), 1);
    EXPECT_EQ(dns_record_names(), (std::vector<std::string> { "edge.example.com", "slow.example.com" }));
}

// `database = "vorla.db"` with serve in one directory and the operator in
// another: the commands find no database there and say so, instead of
// making an empty one and reconciling the hub's peers and routes away.
TEST_F(Serve, EdgeCommandsRunElsewhereRefuseToMakeADatabaseAndLeaveTheHubAlone)
{
    write_config("");
    // Nodes stay active for the test's length: only the commands could withdraw one.
    replace_in_config("heartbeat_timeout_secs = 1", "heartbeat_timeout_secs = 3600");
    replace_in_config(fmt::format("database = \"{}\"", (m_dir / "vorla.db").string()), "database = \"vorla.db\"");
    auto const served = m_dir / "served";
    auto const elsewhere = m_dir / "elsewhere";
    std::filesystem::create_directories(served);
    std::filesystem::create_directories(elsewhere);
    start_serve(served);

    auto node = api("POST", "/v1/register", json { { "name", "home" }, { "public_key", wg::generate_keypair().public_key } },
        ENROLLMENT)
                    .parsed();
    std::string id = node["node_id"];
    auto exposed = api("POST", "/v1/nodes/" + id + "/services",
        json { { "name", "web" }, { "host", "web.example.com" }, { "path_prefix", nullptr }, { "port", 8080 },
            { "auth", nullptr } },
        std::string(node["token"]));
    ASSERT_EQ(exposed.status, 200) << exposed.body;
    auto const peers = hub_peers();
    auto const file = traefik_file();
    ASSERT_EQ(peers, std::vector<std::string> { "10.100.0.2/32" });
    ASSERT_THAT(file, HasSubstr("http://10.100.0.2:8080"));

    ProcessOptions from_elsewhere;
    from_elsewhere.cwd = elsewhere;
    for (std::vector<std::string> command :
        { std::vector<std::string> { "reconcile" }, { "nodes" }, { "services" }, { "node-rm", id } }) {
        command.insert(command.begin(), VORLA_EXECUTABLE);
        command.insert(command.end(), { "--config", (m_dir / "vorlad.toml").string() });
        auto result = m_ns->run(command, from_elsewhere);
        EXPECT_EQ(result.status, 1) << command[1] << ": " << result.out;
        EXPECT_THAT(result.err,
            HasSubstr(fmt::format("Error: edge database {}/vorla.db does not exist: the relative path was taken from "
                                  "the working directory {}; only `vorla serve` creates the database.",
                elsewhere.string(), elsewhere.string())))
            << command[1];
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "vorla.db"));
    EXPECT_EQ(hub_peers(), peers);
    EXPECT_EQ(traefik_file(), file);

    // Where serve runs, the same relative path finds its database.
    ProcessOptions from_served;
    from_served.cwd = served;
    auto listed = m_ns->run({ VORLA_EXECUTABLE, "reconcile", "--config", (m_dir / "vorlad.toml").string() }, from_served);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("reconciled: 1 active node(s)"));
    EXPECT_EQ(hub_peers(), peers);
}

// A database deleted or replaced under a running serve would leave it
// serving a file nobody else sees: it says so and ends with status 1,
// leaving the hub's peers and the Traefik file as they were.
TEST_F(Serve, ServeStopsWhenItsDatabaseIsDeletedOrReplacedUnderIt)
{
    auto const database = m_dir / "vorla.db";
    for (bool replace : { false, true }) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        for (auto const* suffix : { "", "-wal", "-shm" })
            std::filesystem::remove(database.string() + suffix);
        // The fresh database's hub key is not the one the hub interface holds.
        delete_wg_interface(*m_ns, m_interface);
        write_config("");
        replace_in_config("heartbeat_timeout_secs = 1", "heartbeat_timeout_secs = 3600");
        start_serve();
        auto node = api("POST", "/v1/register",
            json { { "name", "home" }, { "public_key", wg::generate_keypair().public_key } }, ENROLLMENT);
        ASSERT_EQ(node.status, 200) << node.body;
        auto const peers = hub_peers();
        ASSERT_EQ(peers, std::vector<std::string> { "10.100.0.2/32" });
        auto const file = traefik_file();

        if (replace) {
            edge::Store::open(m_dir / "other.db");
            std::filesystem::rename(m_dir / "other.db", database);
        } else {
            std::filesystem::remove(database);
        }
        ASSERT_TRUE(m_edge->wait_for_exit(std::chrono::seconds(60))) << m_edge->output();
        EXPECT_EQ(m_edge->exit_status(), 1) << m_edge->output();
        auto const what = fmt::format("database {} was {} while this process had it open", database.string(),
            replace ? "replaced by another file" : "deleted");
        EXPECT_THAT(m_edge->output(), HasSubstr("ERROR vorlad::run: " + what)) << m_edge->output();
        EXPECT_THAT(m_edge->output(), HasSubstr("Error: " + what)) << m_edge->output();
        EXPECT_EQ(hub_peers(), peers);
        EXPECT_EQ(traefik_file(), file);
    }
}

// Unknown keys are still ignored, so a typo leaves its default in place; serve
// names each one, with its table and line, before it listens.
TEST_F(Serve, WarnsAboutEachUnknownKeyAtStart)
{
    write_config("\n[domains]\nallow = [\"example.com\"]\n");
    auto config = read_file(m_dir / "vorlad.toml");
    config = "enrolment_token_typo = \"x\"\nbogus = true\n" + config;
    write_file(m_dir / "vorlad.toml", config);
    auto const allow_line = 1 + std::count(config.begin(), config.begin() + config.find("allow ="), '\n');
    start_serve();
    auto const output = m_edge->output();
    auto const path = (m_dir / "vorlad.toml").string();
    auto const listening = output.find("vorla edge API listening on");
    for (auto const& warning : { fmt::format("WARN vorlad::run: {}, line 1: unknown top-level key `enrolment_token_typo` is ignored", path),
             fmt::format("WARN vorlad::run: {}, line 2: unknown top-level key `bogus` is ignored", path),
             fmt::format("WARN vorlad::run: {}, line {}: unknown key `allow` in [domains] is ignored", path, allow_line) }) {
        auto const at = output.find(warning);
        EXPECT_NE(at, std::string::npos) << warning << "\n"
                                         << output;
        EXPECT_LT(at, listening) << output;
    }
}

}
}
