// What a node may send and the edge must refuse: names that would reach an
// operator's terminal as escapes, hosts that are no DNS names or that are
// another node's or the edge's own under another spelling, and values the
// Traefik file could not carry. A refusal stores nothing and leaves the
// Traefik file as it was.
#include "api_fixture.hpp"

#include <vorla-core/text.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace vorla::edge::test_api {
namespace {

using ::testing::HasSubstr;

// Builds an expose body with port 80 and no auth. A null prefix means none.
nlohmann::json service(std::string name, std::string host, nlohmann::json prefix = nullptr)
{
    return { { "name", name }, { "host", host }, { "port", 80 }, { "path_prefix", prefix }, { "auth", nullptr } };
}

// Gives the body one basic-auth user with the password "pw", so only the user name is under test.
nlohmann::json with_user(nlohmann::json body, std::string user)
{
    body["auth"] = { { "basic", { { { "user", user }, { "password", "pw" } } } } };
    return body;
}

// Adds a shared Case table and helpers that snapshot the store and the Traefik file, ask /v1/check
// for its problems, and set the edge's own host.
class HostileInput : public ApiTest {
protected:
    struct Case {
        nlohmann::json body;
        unsigned status;
        std::string error;
    };

    // Every case refused as stated, with nothing stored beyond what was
    // there and the Traefik file byte for byte as before.
    void expect_refused(Registered const& node, std::vector<Case> const& cases)
    {
        // The snapshots are taken before any case runs, so a partial write by any case shows as a
        // difference.
        auto services = store->list_services();
        auto file = traefik_file();
        for (auto const& c : cases) {
            auto reply = expose(node, c.body);
            EXPECT_EQ(reply.status, c.status) << c.body.dump();
            EXPECT_EQ(reply.error(), c.error) << c.body.dump();
        }
        EXPECT_EQ(store->list_services(), services);
        EXPECT_EQ(traefik_file(), file);
    }

    // Asks /v1/check with the enrollment bearer and returns each problem's message in order.
    // Problems arrive in a 200 answer, not as a refusal.
    std::vector<std::string> check_problems(std::string const& node, nlohmann::json services)
    {
        nlohmann::json body { { "node", node }, { "services", services } };
        auto reply = call("POST", "/v1/check", body.dump(), bearer(ENROLLMENT));
        EXPECT_EQ(reply.status, 200u) << reply.body;
        std::vector<std::string> found;
        auto const json = reply.json();
        for (auto const& problem : json["problems"])
            found.push_back(problem["message"].get<std::string>());
        return found;
    }

    void set_edge_host(std::string host)
    {
        // Replaces the whole dns section with one that sets only the control-plane host.
        DnsConfig section;
        section.control_plane_host = std::move(host);
        config.dns = section;
    }
};

TEST_F(HostileInput, HostsThatAreNoDnsNamesAreRefusedAtExposureAndInTheCheck)
{
    auto home = register_node("home");
    std::string const characters = "it may hold only letters, digits, hyphens and dots";
    std::string const label = "each label between dots must be 1 to 63 characters";
    std::string const hyphen = "a label must not begin or end with a hyphen";
    // This label has 64 characters, one more than a label may hold.
    std::string const long_label(64, 'a');
    std::string long_name;
    // Four 63-character labels, each followed by a dot, make 256 characters, and "com" brings the
    // total to 259.
    for (int i = 0; i < 4; ++i)
        long_name += std::string(63, 'a') + ".";
    long_name += "com"; // 259 characters
    struct Host {
        std::string host;
        std::string rule;
    };
    // Two trailing dots leave an empty last label. One trailing dot is stripped, so "localhost."
    // is still a single label. An all-digit last label is taken for an address.
    std::vector<Host> const hosts {
        { "a b.example.com", characters },
        { "*.example.com", characters },
        { "a_b.example.com", characters },
        { "caf\u00e9.example.com", characters },
        { "a.example.com/x", characters },
        { "a`.example.com", characters },
        { "a.example.com\n", characters },
        { "..example.com", label },
        { "a..b.example.com", label },
        { ".", label },
        { long_label + ".example.com", label },
        { "-bad.example.com", hyphen },
        { "bad-.example.com", hyphen },
        { long_name, "it is longer than 253 characters" },
        { "X.EXAMPLE.ORG..", label },
        { "localhost", "it needs a domain, as in app.example.com" },
        { "localhost.", "it needs a domain, as in app.example.com" },
        { "10.0.0.1", "its last label is all digits, as in an address" },
        { "127.0.0.1.", "its last label is all digits, as in an address" },
        { "app.example.123", "its last label is all digits, as in an address" },
    };
    std::vector<Case> cases;
    for (auto const& [host, rule] : hosts) {
        // The host passes through core::escape_control in the message, so the newline case reads
        // escaped, and the check endpoint must give the same text.
        auto message = fmt::format("host {} is not a DNS name: {}", core::escape_control(host), rule);
        cases.push_back({ service("web", host), 400, message });
        EXPECT_EQ(check_problems("home", { service("web", host) }), std::vector<std::string> { message }) << host;
    }
    expect_refused(home, cases);

    // The edges of the rule are still names, and one trailing dot and case are free as before.
    std::string const longest_label(63, 'a');
    // The first 250 characters are three full labels and 58 a's. Adding ".co." makes 254
    // characters, which is 253 without the final dot, the longest name allowed.
    std::string longest_name = long_name.substr(0, 250) + ".co."; // 253 without the dot
    // Each host is exposed under the same name "web", so each exposure updates the one service
    // instead of clashing with the last.
    for (std::string host : { longest_label + ".example.com", longest_name, std::string("A-1.Example.COM."),
             std::string("9.example.com"), std::string("app.example.c0m") }) {
        EXPECT_EQ(expose(home, service("web", host)).status, 200u) << host;
        EXPECT_EQ(check_problems("home", { service("web", host) }), std::vector<std::string> {}) << host;
    }
}

TEST_F(HostileInput, NamesAreRefusedAtRegistrationAndExposureAndInTheCheck)
{
    // The control rule covers C0 and C1 characters and the bidi overrides, isolates and marks
    // below. White space at either end includes no-break and ideographic spaces.
    std::string const control = "name must not hold control or bidirectional formatting characters";
    std::string const spaced = "name must not begin or end with white space";
    struct Name {
        std::string name;
        std::string rule; // after "node " or "service "
    };
    // Length counts characters, not bytes. "é" followed by 64 n's is 65 characters in 66 bytes,
    // and the length 100000 is reported in full.
    std::vector<Name> const names {
        { "\x1b]0;pwned\x07", control },
        { "box\x1b[2J", control },
        { "two\nlines", control },
        { "tab\there", control },
        { "c1\u009b", control },
        { "evil\u202egnp", control },
        { "\u2066isolate\u2069", control },
        { "mark\u200f", control },
        { "n1 ", spaced },
        { " n1", spaced },
        { "n1\u00a0", spaced },
        { "\u3000n1", spaced },
        { std::string(65, 'n'), "name must be at most 64 characters (it has 65)" },
        { std::string(100000, 'n'), "name must be at most 64 characters (it has 100000)" },
        { "\u00e9" + std::string(64, 'n'), "name must be at most 64 characters (it has 65)" },
    };
    auto home = register_node("home");
    std::vector<Case> cases;
    for (auto const& [name, rule] : names) {
        // Each try gets a fresh key, so only the name can be at fault.
        nlohmann::json body { { "name", name }, { "public_key", wg::generate_keypair().public_key } };
        auto reply = call("POST", "/v1/register", body.dump(), bearer(ENROLLMENT));
        EXPECT_EQ(reply.status, 400u) << name;
        EXPECT_EQ(reply.error(), "node " + rule) << name;
        cases.push_back({ service(name, "a.example.com"), 400, "service " + rule });
        // For one name the check reports the node problem first, then the service problem.
        EXPECT_EQ(check_problems(name, { service(name, "a.example.com") }),
            (std::vector<std::string> { "node " + rule, "service " + rule }))
            << name;
    }
    // Only home was ever registered.
    EXPECT_EQ(store->list_nodes().size(), 1u);
    expect_refused(home, cases);

    // The edges of the rules pass: inner blanks, non-ASCII letters, 64 characters.
    int n = 0;
    // These are the passing edges: an inner space, a non-ASCII letter, 64 ASCII characters, and
    // "é" with 63 n's, which is 64 characters in 65 bytes. Each name is registered as a node and
    // also exposed by home on its own host, s1 to s4, so the routes never clash.
    for (std::string name : { std::string("my box"), std::string("caf\u00e9"), std::string(64, 'n'),
             "\u00e9" + std::string(63, 'n') }) {
        register_node(name);
        auto host = fmt::format("s{}.example.com", ++n);
        EXPECT_EQ(expose(home, service(name, host)).status, 200u) << name;
        EXPECT_EQ(check_problems("home", { service(name, host) }), std::vector<std::string> {}) << name;
    }
}

TEST_F(HostileInput, ValuesTheTraefikFileWouldLeaveOutAreRefused)
{
    auto home = register_node("home");
    // A stored service gives the Traefik file content, so the refusals below are seen to leave it
    // unchanged.
    ASSERT_EQ(expose(home, service("kept", "kept.example.com")).status, 200u);
    // The prefix rule forbids the backquote that wraps the prefix in the file's PathPrefix rule.
    // The user rule forbids the colon that separates user from hash in the file's entries.
    std::string const prefix = "must not hold a backquote, double quote, backslash or control character";
    std::string const user = "must not hold a colon, double quote, backslash or control character";
    // Only control characters are escaped in the messages, as \x1b and \x0a. Quotes, backslashes
    // and colons are echoed as sent.
    expect_refused(home, {
                             { service("web", "a.example.com", "/a`b"), 400, "path prefix /a`b " + prefix },
                             { service("web", "a.example.com", "/a\"b"), 400, "path prefix /a\"b " + prefix },
                             { service("web", "a.example.com", "/a\\b"), 400, "path prefix /a\\b " + prefix },
                             { service("web", "a.example.com", "/a\x1b"
                                                               "b"),
                                 400, "path prefix /a\\x1bb " + prefix },
                             { with_user(service("web", "a.example.com"), "al\"ice"), 400, "basic-auth user al\"ice " + user },
                             { with_user(service("web", "a.example.com"), "al\\ice"), 400, "basic-auth user al\\ice " + user },
                             { with_user(service("web", "a.example.com"), "al:ice"), 400, "basic-auth user al:ice " + user },
                             { with_user(service("web", "a.example.com"), "al\nice"), 400, "basic-auth user al\\x0aice " + user },
                         });
    // What is accepted is routed.
    ASSERT_EQ(expose(home, with_user(service("web", "a.example.com", "/a b"), "al ice")).status, 200u);
    // A space is allowed in both values. It lands inside the backquotes of the prefix and before
    // the bcrypt hash of the user.
    EXPECT_THAT(traefik_file(), HasSubstr("Host(`a.example.com`) && PathPrefix(`/a b`)"));
    EXPECT_THAT(traefik_file(), HasSubstr("- \"al ice:$2b$12$"));
}

TEST_F(HostileInput, AnotherSpellingOfAHeldHostIsTheSameRoute)
{
    auto first = register_node("first");
    auto second = register_node("second");
    // The node first holds hello.example.com, and each of second's respellings by case and
    // trailing dot is refused. The message echoes the host as sent, and the check also names the
    // holder.
    ASSERT_EQ(expose(first, service("web", "hello.example.com")).status, 200u);
    std::vector<Case> cases;
    for (std::string host : { "HELLO.example.com", "hello.example.com.", "Hello.Example.Com." }) {
        cases.push_back({ service("web", host), 409, fmt::format("route {} already in use", host) });
        EXPECT_EQ(check_problems("second", { service("web", host) }),
            std::vector<std::string> { fmt::format("route {} is already in use by node 'first'", host) });
    }
    expect_refused(second, cases);
    // Another prefix is another route.
    EXPECT_EQ(expose(second, service("api", "HELLO.example.com", "/api")).status, 200u);
    // The holder itself may respell its own host.
    EXPECT_EQ(expose(first, service("web", "Hello.Example.com.")).status, 200u);
}

TEST_F(HostileInput, TheEdgesOwnHostIsRefusedInAnySpelling)
{
    // The edge's own host is set in the dns section before any call.
    set_edge_host("edge.example.com");
    auto home = register_node("home");
    std::vector<Case> cases;
    for (std::string host : { "edge.example.com", "EDGE.Example.com", "Edge.example.com." }) {
        auto message = fmt::format("host {} belongs to the edge itself", host);
        cases.push_back({ service("web", host), 409, message });
        EXPECT_EQ(check_problems("home", { service("web", host) }), std::vector<std::string> { message });
    }
    expect_refused(home, cases);
    // A name under the edge's host is another host and is allowed.
    EXPECT_EQ(expose(home, service("web", "app.edge.example.com")).status, 200u);
}

// Node c1 with service x-y and node c1-x with service y both make
// vorla-c1-x-y; "my.box" and "my box" both sanitise to my-box.
TEST_F(HostileInput, RoutesWhoseRouterKeysCollideEachKeepTheirOwn)
{
    // Of the five nodes, c1 with x-y and c1-x with y collide, and "my.box" and "my box" collide,
    // while "alone" collides with none. Only the first two services have users, so two middlewares
    // are expected.
    auto c1 = register_node("c1");
    auto c1x = register_node("c1-x");
    auto dotted = register_node("my.box");
    auto blank = register_node("my box");
    auto alone = register_node("alone");
    ASSERT_EQ(expose(c1, with_user(service("x-y", "one.example.com"), "ann")).status, 200u);
    ASSERT_EQ(expose(c1x, with_user(service("y", "two.example.com"), "bob")).status, 200u);
    ASSERT_EQ(expose(dotted, service("web", "three.example.com")).status, 200u);
    ASSERT_EQ(expose(blank, service("web", "four.example.com")).status, 200u);
    ASSERT_EQ(expose(alone, service("web", "five.example.com")).status, 200u);

    auto file = traefik_file();
    // Every key of a section (indent 4) once; a YAML reader keeps only the last of two.
    std::map<std::string, std::map<std::string, int>> keys;
    std::string section;
    std::istringstream lines(file);
    // A line indented by exactly two spaces marks a section such as "  routers:", and exactly four
    // spaces marks a key inside it. Deeper lines are skipped, and each key is counted per section.
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("  ") && !line.starts_with("   "))
            section = line;
        else if (line.starts_with("    ") && !line.starts_with("     "))
            ++keys[section][line];
    }
    for (auto const& [name, counts] : keys) {
        for (auto const& [key, count] : counts)
            EXPECT_EQ(count, 1) << name << key << "\n"
                                << file;
    }
    // Five routes give five routers and five services, and only the two with users add a
    // middleware.
    EXPECT_EQ(keys["  routers:"].size(), 5u) << file;
    EXPECT_EQ(keys["  services:"].size(), 5u) << file;
    EXPECT_EQ(keys["  middlewares:"].size(), 2u) << file;
    for (auto host : { "one", "two", "three", "four", "five" })
        EXPECT_THAT(file, HasSubstr(fmt::format("Host(`{}.example.com`)", host)));
    // A unique name stays as it was; colliding ones share the stem.
    EXPECT_THAT(file, HasSubstr("    vorla-alone-web:\n"));
    // Neither colliding route takes the bare key, so each is told apart by a suffix on the shared
    // stem.
    EXPECT_EQ(keys["  routers:"].count("    vorla-c1-x-y:"), 0u) << file;

    // The suffixes are stable: the next reconciliation writes the same file.
    ASSERT_EQ(expose(alone, service("web", "five.example.com")).status, 200u);
    // Re-exposing an unchanged service rewrites the file byte for byte, so the suffixes come out
    // the same on a second pass.
    EXPECT_EQ(traefik_file(), file);
}

}
}
