// `vorla check` promises that `vorla up` will not be refused half-way: for
// each thing an exposure refuses, the check of the same node file reports a
// problem in the same words, against a real edge.
#include <edge_process.hpp>
#include <netns.hpp>
#include <matchers.hpp>
#include <test_support.hpp>
#include <vorla-wg/keys.hpp>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorla::test {
namespace {

using nlohmann::json;

// One service as both the node file and the expose request describe it. The defaults make a
// service that the check passes and the edge takes, so each case below changes just one field
// through a designated initializer.
struct Service {
    std::string name = "web";
    std::string host = "web.example.com";
    // Left empty, the node file gets no path-prefix line and the request sends path_prefix as
    // null.
    std::optional<std::string> prefix;
    // User and password pairs, kept in order and not deduplicated, so a case can list one user
    // twice. Empty means no auth section at all.
    std::vector<std::pair<std::string, std::string>> users;
};

// Every text as a double-quoted YAML scalar, whose escapes JSON's are.
std::string node_file(Service const& service)
{
    // dump() writes each text as a JSON string with its quotes and escapes, so a name holding a
    // space, a colon or a NUL byte reaches the YAML parser intact. The port is fixed at 8080 to
    // match expose_request.
    std::string text = "node: home\nservices:\n  " + json(service.name).dump() + ":\n    host: "
        + json(service.host).dump() + "\n    port: 8080\n";
    if (service.prefix)
        text += "    path-prefix: " + json(*service.prefix).dump() + "\n";
    if (!service.users.empty()) {
        text += "    auth:\n      basic:\n";
        for (auto const& [user, password] : service.users)
            text += "        - { user: " + json(user).dump() + ", password: " + json(password).dump() + " }\n";
    }
    return text;
}

// The same service as the JSON body of the edge's expose call, with the same fixed port 8080. auth
// stays null when there are no users, rather than an empty basic list.
json expose_request(Service const& service)
{
    json auth = nullptr;
    if (!service.users.empty()) {
        auth = { { "basic", json::array() } };
        for (auto const& [user, password] : service.users)
            auth["basic"].push_back({ { "user", user }, { "password", password } });
    }
    return { { "name", service.name }, { "host", service.host },
        { "path_prefix", service.prefix ? json(*service.prefix) : json(nullptr) }, { "port", 8080 }, { "auth", auth } };
}

TEST(CheckAgreesWithExposure, EveryRefusalOfTheEdgeIsAProblemOfTheCheckInTheSameWords)
{
    REQUIRE_TUNNELS();
    EdgeProcess edge(VORLA_EXECUTABLE);
    edge.start();
    auto const home = edge.register_node("home", wg::generate_keypair().public_key);
    auto const url = "http://127.0.0.1:" + std::to_string(edge.port());
    TempDir dir;
    auto const file = dir / "vorla.yml";
    // Writes the case's node file and runs `check` inside the edge's namespace against the edge's
    // API. HOME points at the temp dir so no saved settings of the host are read, and NO_COLOR
    // keeps the output plain so substrings match.
    auto check_of = [&](Service const& service) {
        write_file(file, node_file(service));
        ProcessOptions options;
        options.env = { { "HOME", dir.path().string() }, { "NO_COLOR", "1" } };
        return edge.ns().run(
            { VORLA_EXECUTABLE, "--file", file.string(), "--server", url, "--token", EdgeProcess::ENROLLMENT, "check" },
            options);
    };

    std::string const user_chars = "must not hold a colon, double quote, backslash or control character";
    struct Case {
        Service service;
        std::string message;
    };
    std::vector<Case> const cases {
        { { .name = "web " }, "service name must not begin or end with white space" },
        { { .name = std::string(65, 'w') }, "service name must be at most 64 characters (it has 65)" },
        { { .name = "evil\u202egnp" }, "service name must not hold control or bidirectional formatting characters" },
        { { .host = "localhost" }, "host localhost is not a DNS name: it needs a domain, as in app.example.com" },
        { { .host = "10.0.0.1" }, "host 10.0.0.1 is not a DNS name: its last label is all digits, as in an address" },
        { { .host = "X.EXAMPLE.ORG.." },
            "host X.EXAMPLE.ORG.. is not a DNS name: each label between dots must be 1 to 63 characters" },
        { { .prefix = "/a`b" },
            "path prefix /a`b must not hold a backquote, double quote, backslash or control character" },
        { { .prefix = "/api\u2028" },
            "path prefix /api\\u2028 must not hold a backquote, double quote, backslash or control character" },
        { { .users = { { "bad:user", "pw" } } }, "basic-auth user bad:user " + user_chars },
        { { .users = { { "", "pw" } } }, "basic-auth user name is empty" },
        { { .users = { { "alice", "" } } }, "basic-auth password of user alice is empty" },
        { { .users = { { "alice", std::string("a\0b", 3) } } },
            "basic-auth password of user alice holds a NUL byte, where bcrypt would cut it" },
        { { .users = { { "alice", std::string(80, 'p') } } },
            "basic-auth password of user alice is 80 bytes long; bcrypt uses only the first 72" },
        { { .users = { { "alice", "one" }, { "alice", "two" } } }, "basic-auth user alice is listed twice" },
    };
    // Each case is sent to the edge first, which must refuse it with 400 and this error. The check
    // of the same service must then exit 1 and name the same message.
    for (auto const& c : cases) {
        // Names the case in any failure below, since every case runs in this one test.
        SCOPED_TRACE(c.message);
        // A refused request creates nothing, so the same service name "web" can be tried again by
        // every case and by the passing service at the end.
        auto const refused = edge.api("POST", "/v1/nodes/" + home.id + "/services", expose_request(c.service), home.token);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(refused.parsed().value("error", ""), c.message);

        auto const check = check_of(c.service);
        EXPECT_EQ(check.status, 1) << check.out << check.err;
        // "] " is what the check prints just before a problem's message, so this anchors the match
        // to a whole problem line.
        EXPECT_THAT(check.out, HasSubstr("] " + c.message + "\n"));
        // Exactly one problem is counted, so the check flags this field alone and nothing else
        // about the default service.
        EXPECT_THAT(check.out, HasSubstr("\n✗ 1 problem(s) — fix these before `vorla up`\n"));
    }

    // And what the check passes, the edge takes.
    Service fine { .users = { { "alice", std::string(72, 'p') }, { "bob", "s3cret" } } };
    // Seventy-two bytes is the most bcrypt uses, so a password of exactly that length must pass
    // both sides. Two distinct users show that only a repeated name is refused.
    auto const check = check_of(fine);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(edge.api("POST", "/v1/nodes/" + home.id + "/services", expose_request(fine), home.token).status, 200);
}

}
}
