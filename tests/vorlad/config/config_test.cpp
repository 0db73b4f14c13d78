/*
 * Tests VorladConfig through the FileReaderTest fixture. In that fixture, load(text) gives the
 * parsed configuration and refusal(text) gives the EdgeError the text is refused with. The cases
 * cover defaults, every key in any table form, unknown keys reported with their table and line,
 * and type and syntax errors with their position. They also cover I/O failures, the environment
 * values that replace file values, the checks on the overlay, endpoint and file names, and how
 * DomainPolicy matches hosts. Each case builds its own text, so no case depends on another's file.
 */
#include "vorlad/config/config.hpp"

#include <vorla-api/edge_error.hpp>

#include "file_reader_test.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

using vorla::edge::DomainPolicy;
using vorla::api::EdgeError;
using vorla::edge::VorladConfig;
using vorla::test::ScopedEnv;

namespace {

// These are the only two keys that must be given: the refusals below name overlay, ingress,
// public_endpoint and dynamic_dir as missing fields when absent.
constexpr char const* minimal = "[overlay]\npublic_endpoint = \"203.0.113.10:51820\"\n"
                                "[ingress]\ndynamic_dir = \"/etc/traefik/dynamic\"\n";

class ConfigFile : public vorla::test::FileReaderTest<VorladConfig, EdgeError> {
protected:
    ConfigFile()
        : FileReaderTest("vorlad.toml", EdgeError::config(""))
    {
    }

    // Both variables are unset for every test, so a value in the environment the tests run in
    // cannot replace what a file says; tests that need one set it in an inner scope.
    ScopedEnv m_no_token { "VORLA_ENROLLMENT_TOKEN", nullptr };
    ScopedEnv m_no_dns_token { "VORLA_DNS_TOKEN", nullptr };
};

TEST_F(ConfigFile, MinimalFileTakesEveryDefault)
{
    auto const config = load(minimal);
    EXPECT_EQ(config.listen, "0.0.0.0:8443");
    EXPECT_EQ(config.database, "/var/lib/vorla/vorla.db");
    EXPECT_EQ(config.enrollment_token, "");
    EXPECT_EQ(config.heartbeat_timeout_secs, 60u);
    EXPECT_EQ(config.overlay.cidr, "10.100.0.0/24");
    EXPECT_EQ(config.overlay.hub_ip, "10.100.0.1");
    EXPECT_EQ(config.overlay.listen_port, 51820);
    EXPECT_EQ(config.overlay.public_endpoint, "203.0.113.10:51820");
    EXPECT_EQ(config.wg.interface, "wg0");
    EXPECT_EQ(config.ingress.provider, "traefik");
    EXPECT_EQ(config.ingress.dynamic_dir, "/etc/traefik/dynamic");
    EXPECT_EQ(config.ingress.output_file, "vorla.yml");
    EXPECT_EQ(config.ingress.entrypoint, "websecure");
    EXPECT_EQ(config.ingress.cert_resolver, "letsencrypt");
    EXPECT_FALSE(config.dns.has_value());
    EXPECT_TRUE(config.domains.allowed.empty());
}

// The empty listen and zero listen_port show that empty and zero values are kept as written, not
// swapped for defaults; overlay comes as an inline table and wg as a dotted key.
TEST_F(ConfigFile, ReadsEveryKeyInAnyTableForm)
{
    auto const config = load(R"(listen = ""
database = "/tmp/v.db"
enrollment_token = "tok"
heartbeat_timeout_secs = 7
overlay = { cidr = "10.9.0.0/16", hub_ip = "10.9.0.1", listen_port = 0, public_endpoint = "edge:1" }
wg.interface = "wg7"
[ingress]
provider = "other"
dynamic_dir = "/d"
output_file = "o.yml"
entrypoint = "web"
cert_resolver = "le"
[dns]
provider = "p"
zone = "example.com"
api_token = "secret"
public_ip = "198.51.100.1"
control_plane_host = ""
[domains]
allowed = ["example.com", "example.org"]
)");
    EXPECT_EQ(config.listen, "");
    EXPECT_EQ(config.database, "/tmp/v.db");
    EXPECT_EQ(config.enrollment_token, "tok");
    EXPECT_EQ(config.heartbeat_timeout_secs, 7u);
    EXPECT_EQ(config.overlay.cidr, "10.9.0.0/16");
    EXPECT_EQ(config.overlay.hub_ip, "10.9.0.1");
    EXPECT_EQ(config.overlay.listen_port, 0);
    EXPECT_EQ(config.wg.interface, "wg7");
    EXPECT_EQ(config.ingress.provider, "other");
    EXPECT_EQ(config.ingress.output_file, "o.yml");
    EXPECT_EQ(config.ingress.entrypoint, "web");
    EXPECT_EQ(config.ingress.cert_resolver, "le");
    ASSERT_TRUE(config.dns.has_value());
    EXPECT_EQ(config.dns->provider, "p");
    EXPECT_EQ(config.dns->zone, "example.com");
    EXPECT_EQ(config.dns->api_token, "secret");
    EXPECT_EQ(config.dns->public_ip, "198.51.100.1");
    EXPECT_EQ(config.dns->control_plane_host, "");
    EXPECT_EQ(config.domains.allowed, (std::vector<std::string> { "example.com", "example.org" }));
}

// Ignored, but each is kept with its table and line for the commands to warn about.
TEST_F(ConfigFile, IgnoresUnknownKeysAtEveryLevelAndListsThem)
{
    // Trace of the lines: 1 and 2 are the root keys, 3 to 6 are minimal, 7 falls in [ingress], 9
    // in [wg], 10 opens [unknown.deeper], 13 in [domains], 14 opens [overlay.extra], and 18 and 19
    // fall in [dns].
    auto const config = load(std::string("heartbeat_timeout_sec = 5\nextra = [1, {a = 2}]\n") + minimal
        + "colour = true\n[wg]\nname = 1\n[unknown.deeper]\nx = 1\n[domains]\nallow = [\"example.com\"]\n"
          "[overlay.extra]\ny = 2\n[dns]\nzone = \"z\"\nenrolment_token_typo = \"t\"\n"
          "ingress.bogus = { deep = 1 }\n");
    // The misspelt names set nothing, so the real keys keep their defaults.
    EXPECT_EQ(config.heartbeat_timeout_secs, 60u);
    EXPECT_EQ(config.wg.interface, "wg0");
    EXPECT_TRUE(config.domains.allowed.empty());
    using vorla::edge::UnknownKey;
    // Only the first unknown name on a path is listed. [unknown.deeper] gives "unknown" at its
    // header line and not its x, [overlay.extra] gives "extra" under overlay, and the dotted
    // ingress.bogus inside [dns] gives "ingress" under dns.
    EXPECT_EQ(config.unknown_keys,
        (std::vector<UnknownKey> {
            { "", "heartbeat_timeout_sec", 1 },
            { "", "extra", 2 },
            { "ingress", "colour", 7 },
            { "wg", "name", 9 },
            { "", "unknown", 10 },
            { "domains", "allow", 13 },
            { "overlay", "extra", 14 },
            { "dns", "enrolment_token_typo", 18 },
            { "dns", "ingress", 19 },
        }));
    // A file that uses only known keys lists nothing.
    EXPECT_TRUE(load(minimal).unknown_keys.empty());
}

TEST_F(ConfigFile, RefusesMissingAndMistypedValuesWithTheirPosition)
{
    std::string const overlay = "[overlay]\npublic_endpoint = \"e:1\"\n";
    std::string const ingress = "[ingress]\ndynamic_dir = \"/d\"\n";
    std::vector<Refusal> const cases = {
        { ingress, "config error: missing field `overlay`" },
        { overlay, "config error: missing field `ingress`" },
        { "[overlay]\n" + ingress,
            "config error: TOML parse error at line 1, column 1\n  |\n1 | [overlay]\n  | ^^^^^^^^^\n"
            "missing field `public_endpoint`" },
        { overlay + "[ingress]\n", "config error: TOML parse error at line 3, column 1\n  |\n3 | [ingress]\n"
                                   "  | ^^^^^^^^^\nmissing field `dynamic_dir`" },
        { overlay + ingress + "[dns]\n", "config error: TOML parse error at line 5, column 1\n  |\n5 | [dns]\n"
                                         "  | ^^^^^\nmissing field `zone`" },
        { "[overlay]\nlisten_port = 70000\npublic_endpoint = \"e:1\"\n" + ingress,
            "config error: TOML parse error at line 2, column 15\n  |\n2 | listen_port = 70000\n"
            "  |               ^^^^^\ninvalid value: integer `70000`, expected u16" },
        { "[overlay]\nlisten_port = \"80\"\npublic_endpoint = \"e:1\"\n" + ingress,
            "config error: TOML parse error at line 2, column 15\n  |\n2 | listen_port = \"80\"\n"
            "  |               ^^^^\ninvalid type: string \"80\", expected u16" },
        { "heartbeat_timeout_secs = -1\n" + overlay + ingress,
            "config error: TOML parse error at line 1, column 26\n  |\n1 | heartbeat_timeout_secs = -1\n"
            "  |                          ^^\ninvalid value: integer `-1`, expected u64" },
        { "heartbeat_timeout_secs = 1.5\n" + overlay + ingress,
            "config error: TOML parse error at line 1, column 26\n  |\n1 | heartbeat_timeout_secs = 1.5\n"
            "  |                          ^^^\ninvalid type: floating point `1.5`, expected u64" },
        { "listen = 8443\n" + overlay + ingress,
            "config error: TOML parse error at line 1, column 10\n  |\n1 | listen = 8443\n"
            "  |          ^^^^\ninvalid type: integer `8443`, expected a string" },
        { "wg = \"wg0\"\n" + overlay + ingress,
            "config error: TOML parse error at line 1, column 6\n  |\n1 | wg = \"wg0\"\n"
            "  |      ^^^^^\ninvalid type: string \"wg0\", expected struct WgConfig" },
        { overlay + ingress + "[domains]\nallowed = \"example.com\"\n",
            "config error: TOML parse error at line 6, column 11\n  |\n6 | allowed = \"example.com\"\n"
            "  |           ^^^^^^^^^^^^^\ninvalid type: string \"example.com\", expected a sequence" },
        { overlay + ingress + "[domains]\nallowed = [\"a\", true]\n",
            "config error: TOML parse error at line 6, column 17\n  |\n6 | allowed = [\"a\", true]\n"
            "  |                 ^^^^\ninvalid type: boolean `true`, expected a string" },
        // The first fault in the file is the one reported.
        { "[overlay]\npublic_endpoint = 1\n[ingress]\ndynamic_dir = 2\n",
            "config error: TOML parse error at line 2, column 19\n  |\n2 | public_endpoint = 1\n"
            "  |                   ^\ninvalid type: integer `1`, expected a string" },
    };
    expect_refusals(cases, EdgeError::Kind::Config);
}

TEST_F(ConfigFile, RefusesSyntaxErrorsAndRepeatedKeysWithTheirPosition)
{
    // The three texts are a repeated key, a second [overlay] header after minimal already opened
    // it, and an array that is never closed; each is a Config error that names its line.
    for (std::string const& text : { std::string("listen = \"a\"\nlisten = \"b\"\n") + minimal,
             std::string(minimal) + "[overlay]\n", std::string("listen = [\n") }) {
        auto const error = refusal(text);
        EXPECT_EQ(error.kind(), EdgeError::Kind::Config) << text;
        EXPECT_TRUE(error.message().starts_with("config error: TOML parse error at line ")) << error.message();
    }
}

TEST_F(ConfigFile, ReportsUnreadableFilesAsIo)
{
    // A file that does not exist is an Io error whose message carries no path.
    auto const missing = m_dir / "absent.toml";
    try {
        VorladConfig::load(missing);
        FAIL() << "missing file loaded";
    } catch (EdgeError const& error) {
        EXPECT_EQ(error.kind(), EdgeError::Kind::Io);
        EXPECT_EQ(error.message(), "No such file or directory");
    }

    // A byte that is not valid UTF-8 fails the read itself, so it is Io and not Config.
    auto const error = refusal(std::string(minimal) + "listen = \"\xff\"\n");
    EXPECT_EQ(error.kind(), EdgeError::Kind::Io);
    EXPECT_EQ(error.message(), "stream did not contain valid UTF-8");

    // Opening a FIFO for reading with no writer can block. The load is therefore run inside
    // expect_read_without_waiting, and the refusal must come from the file's type.
    auto const fifo = m_dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    vorla::test::expect_read_without_waiting(fifo, [&] {
        try {
            VorladConfig::load(fifo);
            ADD_FAILURE() << "a FIFO loaded";
        } catch (EdgeError const& error) {
            EXPECT_EQ(error.kind(), EdgeError::Kind::Io);
            EXPECT_EQ(error.message(), fifo.string() + " is a FIFO, not a regular file");
        }
    });
}

// A non-empty environment token replaces the file's and is taken as is, spaces included; an empty
// one leaves the file's token in place.
TEST_F(ConfigFile, EnrollmentTokenFromTheEnvironmentWinsWhenNotEmpty)
{
    std::string const text = std::string("enrollment_token = \"from-file\"\n") + minimal;
    {
        ScopedEnv token("VORLA_ENROLLMENT_TOKEN", " from env ");
        EXPECT_EQ(load(text).enrollment_token, " from env ");
    }
    {
        ScopedEnv token("VORLA_ENROLLMENT_TOKEN", "");
        EXPECT_EQ(load(text).enrollment_token, "from-file");
    }
    {
        // This value too is set aside, so the file's token stands.
        ScopedEnv token("VORLA_ENROLLMENT_TOKEN", "\xff\xfe");
        EXPECT_EQ(load(text).enrollment_token, "from-file");
    }
}

// The variable is read during load, so the value stays in the loaded configuration after the
// variable is gone. Surrounding spaces and trailing slashes are dropped from it.
TEST_F(ConfigFile, TakesTheReleasesBaseFromTheEnvironmentWhenLoaded)
{
    std::string kept;
    {
        ScopedEnv releases("VORLA_RELEASES_URL", " https://mirror.example.net/vorla// ");
        kept = load(minimal).releases_base_url;
    }
    EXPECT_EQ(kept, "https://mirror.example.net/vorla");
    // With the variable unset, a built-in https base ending in /vorla/releases is used.
    ScopedEnv no_releases("VORLA_RELEASES_URL", nullptr);
    auto const built_in = load(minimal).releases_base_url;
    EXPECT_TRUE(built_in.starts_with("https://") && built_in.ends_with("/vorla/releases")) << built_in;
}

// The environment DNS token replaces the file's api_token, but it never creates a dns table where
// the file has none.
TEST_F(ConfigFile, DnsTokenFromTheEnvironmentAppliesOnlyWithADnsTable)
{
    ScopedEnv token("VORLA_DNS_TOKEN", "env-dns");
    EXPECT_FALSE(load(minimal).dns.has_value());
    auto const config = load(std::string(minimal) + "[dns]\nzone = \"z\"\napi_token = \"file-dns\"\n");
    ASSERT_TRUE(config.dns.has_value());
    EXPECT_EQ(config.dns->api_token, "env-dns");
}

// An empty public_ip is taken from the host part of the endpoint. An IPv6 host keeps its brackets
// and a host name is kept as it is, while a public_ip given in the file wins.
TEST_F(ConfigFile, DerivesPublicIpFromTheEndpointOnlyWhenEmpty)
{
    struct Case {
        std::string endpoint;
        std::string public_ip_line;
        std::string public_ip;
    };
    Case const cases[] = {
        { "203.0.113.10:51820", "", "203.0.113.10" },
        { "[2001:db8::1]:51820", "", "[2001:db8::1]" },
        { "edge.example.com:51820", "", "edge.example.com" },
        { "203.0.113.10:51820", "public_ip = \"198.51.100.7\"\n", "198.51.100.7" },
    };
    for (auto const& c : cases) {
        auto const config = load("[overlay]\npublic_endpoint = \"" + c.endpoint + "\"\n[ingress]\ndynamic_dir = \"/d\"\n"
            + "[dns]\nzone = \"z\"\n" + c.public_ip_line);
        ASSERT_TRUE(config.dns.has_value());
        EXPECT_EQ(config.dns->public_ip, c.public_ip) << c.endpoint;
        EXPECT_EQ(config.dns->control_plane_host, "") << c.endpoint;
    }
}

// The `overlay` table of these cases, with a working endpoint unless the case gives its own.
std::string overlay_table(std::string const& lines)
{
    // The default endpoint is added only when the case names none. Writing the key twice would be
    // refused as a repeated key, so an endpoint case replaces the default rather than repeating
    // it.
    std::string endpoint = lines.find("public_endpoint") == std::string::npos
        ? "public_endpoint = \"203.0.113.10:51820\"\n"
        : "";
    return "[overlay]\n" + endpoint + lines;
}

TEST_F(ConfigFile, RefusesValuesTheEdgeCannotRunWithNamingTheKey)
{
    std::string const not_private = "a private IPv4 network (10/8, 172.16/12, 192.168/16 or 100.64/10) of prefix 8 "
                                    "to 30, which nodes require; use a range such as 10.100.0.0/24";
    struct Case {
        std::string root;
        std::string overlay;
        std::string ingress;
        std::string message;
    };
    Case const cases[] = {
        { "heartbeat_timeout_secs = 0\n", "", "",
            "heartbeat_timeout_secs must be at least 1: with 0 every node is dead at the next sweep" },
        { "", "hub_ip = \"10.200.0.1\"\n", "",
            "overlay.hub_ip 10.200.0.1 is not an address inside overlay.cidr 10.100.0.0/24" },
        { "", "cidr = \"10.9.0.0/16\"\n", "",
            "overlay.hub_ip 10.100.0.1 is not an address inside overlay.cidr 10.9.0.0/16" },
        { "", "hub_ip = \"hub\"\n", "", "overlay.hub_ip hub is not an address inside overlay.cidr 10.100.0.0/24" },
        { "", "cidr = \"10.100.0.0/31\"\n", "",
            "overlay.cidr 10.100.0.0/31 has no address for a node beside the hub; use a prefix of /30 or shorter" },
        { "", "cidr = \"10.100.0.1/32\"\n", "",
            "overlay.cidr 10.100.0.1/32 has no address for a node beside the hub; use a prefix of /30 or shorter" },
        // Outside the ranges nodes accept: every registration would fail on the node.
        { "", "cidr = \"0.0.0.0/0\"\nhub_ip = \"0.0.0.1\"\n", "",
            "overlay.cidr 0.0.0.0/0 is not " + not_private },
        { "", "cidr = \"8.0.0.0/8\"\nhub_ip = \"8.0.0.1\"\n", "", "overlay.cidr 8.0.0.0/8 is not " + not_private },
        { "", "cidr = \"10.0.0.0/7\"\nhub_ip = \"10.0.0.1\"\n", "", "overlay.cidr 10.0.0.0/7 is not " + not_private },
        { "", "cidr = \"172.32.0.0/16\"\nhub_ip = \"172.32.0.1\"\n", "",
            "overlay.cidr 172.32.0.0/16 is not " + not_private },
        { "", "cidr = \"192.168.0.0/9\"\nhub_ip = \"192.168.0.1\"\n", "",
            "overlay.cidr 192.168.0.0/9 is not " + not_private },
        { "", "public_endpoint = \"203.0.113.10\"\n", "",
            "overlay.public_endpoint \"203.0.113.10\" is not host:port (missing port)" },
        { "", "public_endpoint = \":51820\"\n", "", "overlay.public_endpoint \":51820\" is not host:port (missing host)" },
        { "", "public_endpoint = \"edge:wg\"\n", "",
            "overlay.public_endpoint \"edge:wg\" is not host:port (invalid port \"wg\")" },
        { "", "public_endpoint = \"edge:0\"\n", "", "overlay.public_endpoint \"edge:0\" is not host:port (port 0)" },
        { "", "public_endpoint = \"[2001:db8::1\"\n", "",
            "overlay.public_endpoint \"[2001:db8::1\" is not host:port (expected [address]:port)" },
        { "", "", "entrypoint = \"web\\n  evil: 1\"\n", "ingress.entrypoint holds a line break" },
        { "", "", "cert_resolver = \"le\\r\"\n", "ingress.cert_resolver holds a line break" },
        // The edge would open /var/lib/vorla/x.db, and write vorla.yml.
        { "database = \"/var/lib/vorla/x.db\\u0000-not-this\"\n", "", "",
            "database holds a NUL character, which a file name cannot carry" },
        { "", "", "output_file = \"vorla.yml\\u0000x\"\n", "ingress.output_file holds a NUL character, which a file name cannot carry" },
    };
    for (auto const& c : cases) {
        // Each case adds its own lines to the root, to the overlay table and after dynamic_dir, so
        // a single check is made to fail.
        auto const text = c.root + overlay_table(c.overlay) + "[ingress]\ndynamic_dir = \"/d\"\n" + c.ingress;
        auto const error = refusal(text);
        EXPECT_EQ(error.kind(), EdgeError::Kind::Config) << text;
        EXPECT_EQ(error.message(), "config error: " + c.message) << text;
    }
}

TEST_F(ConfigFile, KeepsEveryOverlayAndEndpointThatWorks)
{
    // /30 is the narrowest range kept. Broadcast and network addresses are accepted as the hub,
    // and a cidr with no prefix loads here; its parse fails only later, in overlay_prefix.
    std::string const cases[] = {
        "cidr = \"10.9.0.0/30\"\nhub_ip = \"10.9.0.1\"\n",
        "cidr = \"10.100.0.7/24\"\n", // host bits as written
        "hub_ip = \"10.100.0.0\"\n",  // the network address takes no node address
        "hub_ip = \"10.100.0.255\"\n",
        "cidr = \"10.0.0.0/8\"\nhub_ip = \"10.255.0.1\"\n",
        "cidr = \"172.16.0.0/12\"\nhub_ip = \"172.31.255.254\"\n",
        "cidr = \"192.168.7.0/30\"\nhub_ip = \"192.168.7.1\"\n",
        "cidr = \"100.64.0.0/10\"\nhub_ip = \"100.64.0.1\"\n",
        "cidr = \"10.100.0.0\"\n", // refused by the hub set-up, as before
        "public_endpoint = \"[2001:db8::1]:51820\"\n",
        "public_endpoint = \"2001:db8::1:51820\"\n", // the last colon splits
        "public_endpoint = \"edge.example.com:1\"\n",
    };
    for (auto const& overlay : cases) {
        // The smallest timeout, 1, is kept, and so are an entrypoint with a space and an empty
        // cert_resolver: only line breaks are refused there.
        EXPECT_NO_THROW(load("heartbeat_timeout_secs = 1\n" + overlay_table(overlay)
            + "[ingress]\ndynamic_dir = \"/d\"\nentrypoint = \"web secure\"\ncert_resolver = \"\"\n"))
            << overlay;
    }
}

TEST_F(ConfigFile, OverlayPrefixComesFromTheCidr)
{
    auto config = load(minimal);
    EXPECT_EQ(config.overlay_prefix(), 24);
    // The prefix is parsed on each call rather than at load, so a cidr changed after loading is
    // checked here and refused as InvalidCidr.
    config.overlay.cidr = "10.100.0.0";
    try {
        config.overlay_prefix();
        FAIL() << "cidr without prefix accepted";
    } catch (EdgeError const& error) {
        EXPECT_EQ(error.kind(), EdgeError::Kind::InvalidCidr);
        EXPECT_EQ(error.message(), "invalid CIDR: 10.100.0.0");
    }
}

TEST(DomainPolicy, AllowsTheSuffixAndHostsBelowIt)
{
    struct Case {
        std::vector<std::string> allowed;
        std::string host;
        bool allowed_host;
    };
    std::vector<std::string> const example { "example.com" };
    // Matching ignores case and any trailing dots, on host and suffix alike. A suffix must match
    // at a label boundary, so badexample.com fails. "*." is not read as a pattern. An empty list
    // allows any host, the empty one included, while a non-empty list refuses the empty host.
    Case const cases[] = {
        { example, "example.com", true },
        { example, "EXAMPLE.Com.", true },
        { example, "app.example.com", true },
        { example, "a.b.example.com", true },
        { example, ".example.com", true },
        { example, "badexample.com", false },
        { example, "example.com.evil.net", false },
        { example, "", false },
        { example, "app.example.com..", true },
        { { ".example.com." }, "App.Example.com", true },
        { { "*.example.com" }, "app.example.com", false },
        { { "example.org", "example.com" }, "x.example.com", true },
        { {}, "", true },
        { {}, "anything.net", true },
    };
    for (auto const& c : cases) {
        DomainPolicy const policy { c.allowed };
        EXPECT_EQ(policy.allows(c.host), c.allowed_host) << "host '" << c.host << "'";
    }
}

}
