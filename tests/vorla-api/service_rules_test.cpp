/*
 * Checks the rules for node and service names and for per-route basic-auth users. Each rule
 * returns std::nullopt when the input is accepted, or its first fault as a message. Name faults
 * are the same for nodes and services apart from the leading word. The basic-auth rules bound the
 * number of users, forbid some characters in user names and keep passwords within what bcrypt
 * reads.
 */
#include "vorla-api/service_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace vorla::api;

namespace {

using Users = std::vector<std::pair<std::string, std::string>>;

// Keeps the pairs in the given order, which matters because basic_auth_fault reports the first
// fault in list order.
Auth auth_of(Users const& users)
{
    Auth auth;
    for (auto const& [user, password] : users)
        auth.basic.push_back({ user, password });
    return auth;
}

}

TEST(NameRules, RefuseControlsOuterWhiteSpaceAndLengthAlikeForNodesAndServices)
{
    // Both texts start with a space, so that expected("node") or expected("service") joins them
    // into a whole message.
    std::string const control = " name must not hold control or bidirectional formatting characters";
    std::string const spaced = " name must not begin or end with white space";
    struct Case {
        std::string name;
        std::optional<std::string> fault; // after "node" or "service"
    };
    // The length limit counts characters, not bytes. 62 ASCII letters plus two two-byte é make 64
    // characters and pass; 63 plus two make 65 and fail.
    Case const cases[] = {
        { "n1", std::nullopt },
        { "my home box", std::nullopt },
        { "caf\u00e9-\U0001f600", std::nullopt },
        { std::string(64, 'a'), std::nullopt },
        { std::string(62, 'a') + "\u00e9\u00e9", std::nullopt }, // 64 characters, 66 bytes
        { "a\u200db", control },                                 // a joiner shows nothing
        { "gm-ok\U000E0067", control },                          // nor does a tag character
        { "n1 ", spaced },
        { " n1", spaced },
        { "n1\u2003", spaced },
        { "\u0085n1", control }, // NEL is both: the control is named
        { "a\x1b[2Jb", control },
        { "a\tb", control },
        { "evil\u202egnp.exe", control },
        { "\u2067rtl\u2069", control },
        { "\u061cx", control },
        { std::string(65, 'a'), " name must be at most 64 characters (it has 65)" },
        { std::string(63, 'a') + "\u00e9\u00e9", " name must be at most 64 characters (it has 65)" },
    };
    for (auto const& c : cases) {
        // Builds the prefixed message only for cases with a fault, so one table serves both rule
        // functions.
        auto expected = [&](std::string const& what) -> std::optional<std::string> {
            return c.fault ? std::optional(what + *c.fault) : std::nullopt;
        };
        EXPECT_EQ(node_name_fault(c.name), expected("node")) << c.name;
        EXPECT_EQ(service_name_fault(c.name), expected("service")) << c.name;
    }
}

TEST(BasicAuthRules, RefuseWhatBcryptOrTraefikWouldNotKeepWhole)
{
    std::string const chars = "must not hold a colon, double quote, backslash or control character";
    // All 33 entries in many share one name, yet the expected fault is the count, so the count is
    // checked before duplicates. The 32 distinct names in most are the largest accepted list.
    Users many(33, { "u", "p" });
    Users most;
    for (int i = 0; i < 32; ++i)
        most.emplace_back("u" + std::to_string(i), "p");
    struct Case {
        char const* what;
        Users users;
        std::optional<std::string> fault;
    };
    Case const cases[] = {
        { "no users", {}, std::nullopt },
        { "plain", { { "alice", "s3cret" }, { "bob", "s3cret" } }, std::nullopt },
        { "72 bytes, all of which bcrypt reads", { { "alice", std::string(72, 'p') } }, std::nullopt },
        { "32 users", most, std::nullopt },
        { "33 users", many, "too many basic-auth users: 33 (at most 32 per route)" },
        { "empty user", { { "", "pw" } }, "basic-auth user name is empty" },
        { "colon", { { "bad:user", "pw" } }, "basic-auth user bad:user " + chars },
        { "quote", { { "al\"ice", "pw" } }, "basic-auth user al\"ice " + chars },
        { "line feed", { { "al\nice", "pw" } }, "basic-auth user al\\x0aice " + chars },
        { "bidi", { { "al\u202eice", "pw" } }, "basic-auth user al\\u202eice " + chars },
        { "empty password", { { "alice", "" } }, "basic-auth password of user alice is empty" },
        { "NUL", { { "alice", std::string("a\0b", 3) } },
            "basic-auth password of user alice holds a NUL byte, where bcrypt would cut it" },
        { "73 bytes", { { "alice", std::string(73, 'p') } },
            "basic-auth password of user alice is 73 bytes long; bcrypt uses only the first 72" },
        { "80 bytes", { { "alice", std::string(80, 'p') } },
            "basic-auth password of user alice is 80 bytes long; bcrypt uses only the first 72" },
        { "one user twice", { { "alice", "one" }, { "bob", "x" }, { "alice", "two" } },
            "basic-auth user alice is listed twice" },
        { "the first fault in list order", { { "alice", "" }, { "", "x" } },
            "basic-auth password of user alice is empty" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(basic_auth_fault(auth_of(c.users)), c.fault) << c.what;
    // No Auth at all has no fault, just as an empty user list has none.
    EXPECT_EQ(basic_auth_fault(std::nullopt), std::nullopt);
}
