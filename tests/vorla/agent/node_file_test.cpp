/*
 * Tests `VorlaFile::load` on the node file vorla.yml through a shared reader fixture. The
 * fixture's `load` takes YAML text and gives back the parsed `VorlaFile`, while `refusal` and
 * `expect_refusals` check the `EdgeError` that a bad text raises. The cases show how scalars are
 * read, in what order services are kept, how aliases are handled, and that mistakes are named by
 * entry path and position. Files that cannot be read are refused with the I/O kind.
 */
#include "vorla/agent/node_file.hpp"

#include <vorla-api/edge_error.hpp>

#include "file_reader_test.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vorla::node {

using api::EdgeError;

namespace {

// Binds the reader fixture to `VorlaFile` and `EdgeError`, under the file name vorla.yml.
class NodeFile : public test::FileReaderTest<VorlaFile, EdgeError> {
protected:
    NodeFile()
        : FileReaderTest("vorla.yml", EdgeError::parse(""))
    {
    }
};

TEST_F(NodeFile, ReadsAFullFile)
{
    // Block and flow mappings both load. The unquoted password 1234 is kept as the text "1234",
    // port 0 is taken, and a missing path-prefix or auth loads as nullopt.
    auto const file = load(R"(server: https://edge.example.com
node: home
services:
  web:
    host: app.example.com
    port: 8080
    path-prefix: /api
    auth:
      basic:
        - user: alice
          password: 1234
        - { user: bob, password: "s3cret" }
  blog:
    host: blog.example.com
    port: 0
)");
    EXPECT_EQ(file.server, "https://edge.example.com");
    EXPECT_EQ(file.node, "home");
    ASSERT_EQ(file.services.size(), 2u);
    EXPECT_EQ(file.services.at("blog"), (ServiceSpec { "blog.example.com", 0, std::nullopt, std::nullopt }));
    EXPECT_EQ(file.services.at("web"),
        (ServiceSpec { "app.example.com", 8080, "/api",
            Auth { { BasicUser { "alice", "1234" }, BasicUser { "bob", "s3cret" } } } }));
}

TEST_F(NodeFile, EmptyStreamsAndEmptyValuesLoadAsAbsent)
{
    // An empty stream, blank lines, a comment alone, a bare document marker and keys with empty
    // values all equal a default `VorlaFile`.
    for (std::string const text : { "", "\n\n", "# only a comment\n", "---\n", "server:\nnode:\nservices:\n" }) {
        EXPECT_EQ(load(text), VorlaFile {}) << text;
    }
}

TEST_F(NodeFile, ReadsScalarsByTheirText)
{
    // Each string field keeps the scalar's text: 42 becomes "42", and a top-level `server: ~`
    // becomes "~". Port 0x50 is read as hexadecimal 80. An empty `auth:` is no auth, while `auth:
    // {}` and an empty `basic:` both give an empty `Auth`. `path-prefix: null` is absent, but a
    // quoted '~' is kept as text.
    auto const file = load(R"(node: 42
server: ~
services:
  a:
    host: true
    port: 0x50
    path-prefix: ""
    auth:
  b:
    host: b
    port: 1
    path-prefix: null
    auth: {}
  c:
    host: c
    port: 2
    path-prefix: '~'
    auth:
      basic:
)");
    EXPECT_EQ(file.node, "42");
    EXPECT_EQ(file.server, "~");
    auto const& a = file.services.at("a");
    EXPECT_EQ(a.host, "true");
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(a.path_prefix, std::optional<std::string>(""));
    EXPECT_FALSE(a.auth.has_value());
    auto const& b = file.services.at("b");
    EXPECT_FALSE(b.path_prefix.has_value());
    EXPECT_EQ(b.auth, std::optional<Auth>(Auth {}));
    auto const& c = file.services.at("c");
    EXPECT_EQ(c.path_prefix, std::optional<std::string>("~"));
    EXPECT_EQ(c.auth, std::optional<Auth>(Auth {}));
}

TEST_F(NodeFile, KeepsServicesInByteOrder)
{
    // Service names are ordered by bytes: "B" (0x42) sorts before "a" (0x61) and "b" (0x62).
    auto const file = load(R"(services:
  b: { host: b1, port: 1 }
  a: { host: a, port: 2 }
  B: { host: B, port: 3 }
)");
    std::vector<std::string> names;
    for (auto const& [name, service] : file.services)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string> { "B", "a", "b" }));
}

TEST_F(NodeFile, ExpandsAliases)
{
    auto const file = load(R"(services:
  web:
    host: w
    port: 1
    auth: &team
      basic: [{ user: u, password: p }]
  api:
    host: a
    port: 2
    auth: *team
)");
    // The alias `*team` gives api an auth equal to web's anchored one, with its single user.
    EXPECT_EQ(file.services.at("api").auth, file.services.at("web").auth);
    EXPECT_EQ(file.services.at("api").auth->basic.size(), 1u);
}

TEST_F(NodeFile, RefusesMistakesNamingTheEntryAndPosition)
{
    std::vector<Refusal> const cases = {
        { "a: 1\n---\nb: 2\n",
            "parse error: deserializing from YAML containing more than one document is not supported" },
        { "- a\n", "parse error: invalid type: sequence, expected struct VorlaFile" },
        { "# c\nhello\n", "parse error: invalid type: string, expected struct VorlaFile at line 2 column 1" },
        { "server: a\nnodes: b\n",
            "parse error: unknown field `nodes`, expected one of `server`, `node`, `services` at line 2 column 1" },
        { "server: a\nserver: b\n", "parse error: duplicate field `server` at line 2 column 1" },
        { "node: a\nnode: b\n", "parse error: duplicate field `node` at line 2 column 1" },
        { "services:\n  b: { host: b1, port: 1 }\n  a: { host: a, port: 2 }\n  b: { host: b2, port: 4 }\n",
            "parse error: services: duplicate service `b` at line 4 column 3" },
        { "services:\n  \"b\": { host: b1, port: 1 }\n  b: { host: b2, port: 4 }\n",
            "parse error: services: duplicate service `b` at line 3 column 3" },
        { "node: [x]\n", "parse error: node: invalid type: sequence, expected a string at line 1 column 7" },
        { "services: [web]\n", "parse error: services: invalid type: sequence, expected a map at line 1 column 11" },
        { "services:\n  web:\n    host: h\n    path_prefix: /x\n    port: 1\n",
            "parse error: services.web: unknown field `path_prefix`, expected one of `host`, `port`, "
            "`path-prefix`, `auth` at line 4 column 5" },
        { "services:\n  web:\n    host: h\n", "parse error: services.web: missing field `port` at line 3 column 5" },
        { "services:\n  web:\n    port: 1\n", "parse error: services.web: missing field `host` at line 3 column 5" },
        { "services:\n  web:\n  api: { host: a, port: 1 }\n",
            "parse error: services.web: missing field `host` at line 3 column 3" },
        { "services:\n  web: { host: h, port: \"80\" }\n",
            "parse error: services.web.port: invalid type: string \"80\", expected u16 at line 2 column 25" },
        { "services:\n  web: { host: h, port: 65536 }\n",
            "parse error: services.web.port: invalid value: integer `65536`, expected u16 at line 2 column 25" },
        { "services:\n  web: { host: h, port: -1 }\n",
            "parse error: services.web.port: invalid value: integer `-1`, expected u16 at line 2 column 25" },
        { "services:\n  web: { host: h, port: 80.5 }\n",
            "parse error: services.web.port: invalid type: floating point `80.5`, expected u16 at line 2 column 25" },
        { "services:\n  web: { host: h, port: }\n",
            "parse error: services.web.port: invalid type: unit value, expected u16 at line 2 column 25" },
        { "services:\n  web: { host: h, host: i, port: 1 }\n",
            "parse error: services.web: duplicate field `host` at line 2 column 19" },
        { "services:\n  web: { host: h, port: 1, auth: yes }\n",
            "parse error: services.web.auth: invalid type: string \"yes\", expected struct Auth at line 2 column 34" },
        { "services:\n  web: { host: h, port: 1, auth: { users: [] } }\n",
            "parse error: services.web.auth: unknown field `users`, expected `basic` at line 2 column 36" },
        { "services:\n  web: { host: h, port: 1, auth: { basic: {} } }\n",
            "parse error: services.web.auth.basic: invalid type: map, expected a sequence at line 2 column 43" },
        { "services:\n  web:\n    host: h\n    port: 1\n    auth:\n      basic:\n        - user: u\n",
            "parse error: services.web.auth.basic[0]: missing field `password` at line 7 column 11" },
        { "services:\n  web:\n    host: h\n    port: 1\n    auth:\n      basic:\n        - { user: u, password: p }\n"
          "        - { user: v, pass: q }\n",
            "parse error: services.web.auth.basic[1]: unknown field `pass`, expected `user` or `password` "
            "at line 8 column 22" },
        { "services:\n  web: { host: h, port: 1, auth: { basic: [x] } }\n",
            "parse error: services.web.auth.basic[0]: invalid type: string \"x\", expected struct BasicUser "
            "at line 2 column 44" },
        { "? [a]\n: b\n", "parse error: invalid type: sequence, expected field identifier at line 1 column 3" },
        { "services:\n  web:\n    - host\n",
            "parse error: services.web: invalid type: sequence, expected struct ServiceSpec at line 3 column 5" },
    };
    expect_refusals(cases, EdgeError::Kind::Parse);
}

TEST_F(NodeFile, ReportsSyntaxErrorsWithTheirPosition)
{
    auto const error = refusal("services: [web\n");
    EXPECT_EQ(error.kind(), EdgeError::Kind::Parse);
    EXPECT_TRUE(error.message().starts_with("parse error: ")) << error.message();
    EXPECT_TRUE(error.message().ends_with(" at line 2 column 1")) << error.message();
}

TEST_F(NodeFile, ReportsUnreadableFilesAsIo)
{
    struct Case {
        std::string path;
        std::string message;
    };
    // The byte here is not valid UTF-8, so the read stops with the UTF-8 message.
    test::write_file(m_dir / "latin1.yml", "node: caf\xe9\n");
    auto const fifo = m_dir / "fifo.yml";
    // A FIFO with no writer, like the endless character devices, is refused as not a regular file
    // and is not read as the node file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Case const cases[] = {
        { (m_dir / "absent.yml").string(), "No such file or directory" },
        { m_dir.path().string(), "Is a directory" },
        { (m_dir / "latin1.yml").string(), "stream did not contain valid UTF-8" },
        { (m_dir / "vorla.yml").string() + std::string(1, '\0') + "x", "file name contained an unexpected NUL byte" },
        { fifo.string(), fifo.string() + " is a FIFO, not a regular file" },
        { "/dev/zero", "/dev/zero is a character device, not a regular file" },
        { "/dev/urandom", "/dev/urandom is a character device, not a regular file" },
    };
    for (auto const& c : cases) {
        // Each load runs inside `expect_read_without_waiting`, and each must end in an I/O-kind
        // error with the exact expected message.
        test::expect_read_without_waiting(c.path, [&] {
            try {
                VorlaFile::load(c.path);
                ADD_FAILURE() << "loaded " << c.path;
            } catch (EdgeError const& error) {
                EXPECT_EQ(error.kind(), EdgeError::Kind::Io) << c.path;
                EXPECT_EQ(error.message(), c.message) << c.path;
            }
        });
    }
}

}

}
