/*
 * Checks the JSON writers and readers of the API records against exact text. Each test writes a
 * record to an exact string with a fixed key order, reads that output back to an equal record, and
 * probes what the readers tolerate and what they refuse. expect_json_refusals pairs each bad body
 * with its full message, including a line and column, and with the kind Syntax where the text
 * itself is malformed. The column counts characters from 1 up to the last one consumed.
 */
#include "vorla-api/api_records.hpp"

#include "vorla-core/json_error.hpp"

#include "json_refusals.hpp"

#include <gtest/gtest.h>

using namespace vorla::api;
using vorla::core::JsonError;
using vorla::test::expect_json_refusals;

namespace {

// Used below only for trailing characters and early end of input, where the JSON text itself is
// malformed.
constexpr auto Syntax = JsonError::Kind::Syntax;
constexpr auto Data = JsonError::Kind::Data;

// Passed through as plain text; these tests check no property of the key beyond carrying it
// unchanged.
std::string const key44 = "b3mzV0CkxJvIsmN0pSpq0RA8xYQW6wAX3lO2nQvYaRY=";

}

TEST(RegisterReqRecord, WritesAndReads)
{
    // The literal is split so that "de" is not taken as more hex digits of the \xb6 escape; the
    // writer leaves the high bytes raw but escapes the newline.
    RegisterReq const req { "n\xc3\xb6"
                            "de\n1",
        key44, std::nullopt };
    EXPECT_EQ(to_json(req), "{\"name\":\"n\xc3\xb6"
                            "de\\n1\",\"public_key\":\""
            + key44 + "\",\"proof\":null}");
    // An absent proof is written as null and read back as nullopt.
    EXPECT_EQ(read_register_req(to_json(req)), req);
    // The proof of a re-registration; an edge that predates it skips the key.
    RegisterReq const proven { "home", key44, RegisterProof { 1700000000, "n0", "m1" } };
    EXPECT_EQ(to_json(proven),
        "{\"name\":\"home\",\"public_key\":\"" + key44 + "\",\"proof\":{\"time\":1700000000,\"nonce\":\"n0\",\"mac\":\"m1\"}}");
    EXPECT_EQ(read_register_req(to_json(proven)), proven);
    // Empty texts are the route's business; unknown keys are skipped.
    EXPECT_EQ(read_register_req(R"({"extra":[1,{"a":null}],"public_key":"","name":"","extra":2})"), (RegisterReq { "", "", std::nullopt }));

    // Unknown keys may repeat (extra appeared twice above), but a known key may not. Columns point
    // just past the consumed text: {"name":"a"} has 12 characters and reports column 12, and in
    // the trailing-x case the object ends at 29, so x sits at column 30.
    expect_json_refusals(read_register_req, {
                                                { R"({"name":"a"})", "missing field `public_key` at line 1 column 12" },
                                                { R"({"name":"a","public_key":"k","proof":{"time":1,"nonce":"n"}})", "missing field `mac` at line 1 column 59" },
                                                { R"({"name":"a","public_key":"k","proof":{"time":"1","nonce":"n","mac":"m"}})", "invalid type: string \"1\", expected i64 at line 1 column 48" },
                                                { R"({"name":"a","name":"b","public_key":"k"})", "duplicate field `name` at line 1 column 18" },
                                                { R"({"name":null,"public_key":"k"})", "invalid type: null, expected a string at line 1 column 12" },
                                                { R"("name")", "invalid type: string \"name\", expected struct RegisterReq at line 1 column 6" },
                                                { R"(["a","k"])", "invalid type: sequence, expected struct RegisterReq at line 1 column 0" },
                                                { R"({"name":"a","public_key":"k"}x)", "trailing characters at line 1 column 30", Syntax },
                                                { "{\"name\":\"a\",", "EOF while parsing an object at line 1 column 12", Syntax },
                                            });
}

// The ports 80 and 65535 are written as bare integers, and an absent path_prefix is written as
// null.
TEST(CheckReqRecord, WritesAndReads)
{
    CheckReq const req { "edge-1", { { "web", "w.example.com", std::nullopt, 80 }, { "api", "a.example.com", "/v1", 65535 } } };
    EXPECT_EQ(to_json(req),
        R"({"node":"edge-1","services":[{"name":"web","host":"w.example.com","path_prefix":null,"port":80},)"
        R"({"name":"api","host":"a.example.com","path_prefix":"/v1","port":65535}]})");
    EXPECT_EQ(read_check_req(to_json(req)), req);
    // A missing services key reads as an empty list, yet services written out are always an array.
    EXPECT_EQ(read_check_req(R"({"node":"n"})"), (CheckReq { "n", {} }));
    EXPECT_EQ(to_json(CheckReq { "n", {} }), R"({"node":"n","services":[]})");
    // Port 0 is accepted, and a missing path_prefix reads as nullopt.
    EXPECT_EQ(read_check_req(R"({"node":"n","services":[{"name":"a","host":"h","port":0}]})").services.at(0),
        (ProposedService { "a", "h", std::nullopt, 0 }));

    // Unlike path_prefix, services may be missing but not null; a null is refused as a wrong type.
    expect_json_refusals(read_check_req, {
                                             { R"({"node":"n","services":null})", "invalid type: null, expected a sequence at line 1 column 27" },
                                             { R"({"node":"n","services":{}})", "invalid type: map, expected a sequence at line 1 column 23" },
                                             { R"({"node":"n","services":[{"name":"a","host":"h"}]})", "missing field `port` at line 1 column 47" },
                                             { R"({"node":"n","services":[7]})", "invalid type: integer `7`, expected struct ProposedService at line 1 column 25" },
                                             { R"({"services":[]})", "missing field `node` at line 1 column 15" },
                                             { R"({})", "missing field `node` at line 1 column 2" },
                                             { R"(5)", "invalid type: integer `5`, expected struct CheckReq at line 1 column 1" },
                                         });
}

TEST(ExposeReqRecord, WritesAndReads)
{
    // The quote in the password comes out escaped as \", and the users keep their order.
    ExposeReq const with_auth { "web", "w.example.com", "/app", 8080, Auth { { { "alice", "pa\"ss" }, { "bob", "x" } } } };
    EXPECT_EQ(to_json(with_auth),
        R"({"name":"web","host":"w.example.com","path_prefix":"/app","port":8080,)"
        R"("auth":{"basic":[{"user":"alice","password":"pa\"ss"},{"user":"bob","password":"x"}]}})");
    EXPECT_EQ(read_expose_req(to_json(with_auth)), with_auth);

    ExposeReq const plain { "web", "h\xc3\xa9.example", std::nullopt, 80, std::nullopt };
    EXPECT_EQ(to_json(plain), "{\"name\":\"web\",\"host\":\"h\xc3\xa9.example\",\"path_prefix\":null,\"port\":80,\"auth\":null}");
    // An empty Auth is written as {"basic":[]}, which is distinct from a missing auth written as
    // null.
    EXPECT_EQ(to_json(ExposeReq { "a", "h", std::nullopt, 1, Auth {} }),
        R"({"name":"a","host":"h","path_prefix":null,"port":1,"auth":{"basic":[]}})");

    // Missing and null mean the same; an Auth may have no users.
    for (std::string_view body : { R"({"name":"web","host":"h","port":80})",
             R"({"name":"web","host":"h","port":80,"path_prefix":null,"auth":null,"extra":{"x":1}})" }) {
        auto const req = read_expose_req(body);
        EXPECT_FALSE(req.path_prefix);
        EXPECT_FALSE(req.auth);
    }
    // Inside auth, basic may be missing; both bodies give an empty Auth rather than nullopt.
    for (std::string_view body : { R"({"name":"web","host":"h","port":80,"auth":{}})",
             R"({"name":"web","host":"h","port":80,"auth":{"basic":[]}})" })
        EXPECT_EQ(read_expose_req(body).auth, Auth {});

    // The top-level record skips unknown keys, but Auth and BasicUser refuse them. Port must be an
    // integer from 0 to 65535, so 80.0 is refused as floating point despite its whole value.
    expect_json_refusals(read_expose_req, {
                                              { R"({"name":"w","host":"h","port":80,"auth":{"basic":[],"extra":1}})", "unknown field `extra`, expected `basic` at line 1 column 59" },
                                              { R"({"name":"w","host":"h","port":80,"auth":{"basic":[{"user":"u","password":"p","extra":1}]}})", "unknown field `extra`, expected `user` or `password` at line 1 column 84" },
                                              { R"({"name":"w","host":"h","port":80,"auth":{"basic":[{"user":"u"}]}})", "missing field `password` at line 1 column 62" },
                                              { R"({"name":"w","host":"h","port":80,"auth":{"basic":null}})", "invalid type: null, expected a sequence at line 1 column 53" },
                                              { R"({"name":"w","host":"h","port":80,"auth":[]})", "invalid type: sequence, expected struct Auth at line 1 column 40" },
                                              { R"({"name":"w","host":"h","port":80,"auth":{"basic":["u"]}})", "invalid type: string \"u\", expected struct BasicUser at line 1 column 53" },
                                              { R"({"name":"w","host":"h","port":80,"path_prefix":5})", "invalid type: integer `5`, expected a string at line 1 column 48" },
                                              { R"({"name":"w","host":"h","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 35" },
                                              { R"({"name":"w","host":"h","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 32" },
                                              { R"({"name":"w","host":"h","port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 34" },
                                              { R"({"name":"w","host":"h","port":80.0})", "invalid type: floating point `80.0`, expected u16 at line 1 column 34" },
                                              { R"({"name":"w","host":"h","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 34" },
                                              { R"({"name":"w","host":"h","port":null})", "invalid type: null, expected u16 at line 1 column 34" },
                                              { R"({"name":"w","host":"h","port":80,"port":81})", "duplicate field `port` at line 1 column 39" },
                                          });
    EXPECT_EQ(read_expose_req(R"({"name":"w","host":"h","port":65535})").port, 65535);
}

// auth_from_json is strict about unknown fields and trailing text, while trailing whitespace
// passes.
TEST(AuthColumn, WritesAndReadsStrictly)
{
    Auth const auth { { { "alice", "$2b$12$abcdefghijklmnopqrstuv" } } };
    EXPECT_EQ(auth_to_json(auth), R"({"basic":[{"user":"alice","password":"$2b$12$abcdefghijklmnopqrstuv"}]})");
    EXPECT_EQ(auth_from_json(auth_to_json(auth)), auth);
    // Trailing space and newline are accepted, but the {} in a refusal below counts as trailing
    // characters.
    EXPECT_EQ(auth_from_json("{\"basic\":[]} \n"), Auth {});

    expect_json_refusals(auth_from_json, {
                                             { R"({"basic":[],"other":1})", "unknown field `other`, expected `basic` at line 1 column 19" },
                                             { R"({"basic":[{"password":"p"}]})", "missing field `user` at line 1 column 26" },
                                             { R"({"basic":[]}{})", "trailing characters at line 1 column 13", Syntax },
                                             { "", "EOF while parsing a value at line 1 column 0", Syntax },
                                         });
}

TEST(RegisterRespRecord, WritesAndDecodes)
{
    RegisterResp const resp { std::string(32, 'a'), "10.100.0.2", 24, std::string(64, 'f'),
        ServerPeer { key44, "edge.example.com:51820", "10.100.0.0/24", 25 }, "10.100.0.0/24" };
    // Fixes the key order the writer must produce, with server nested before overlay_cidr.
    std::string const body = R"({"node_id":")" + std::string(32, 'a') + R"(","tunnel_ip":"10.100.0.2","prefix":24,"token":")"
        + std::string(64, 'f') + R"(","server":{"public_key":")" + key44
        + R"(","endpoint":"edge.example.com:51820","allowed_ips":"10.100.0.0/24","keepalive":25},"overlay_cidr":"10.100.0.0/24"})";
    EXPECT_EQ(to_json(resp), body);
    // A trailing newline after the body is accepted.
    EXPECT_EQ(decode_register_resp(body + "\n"), resp);

    std::string const server = R"("server":{"public_key":"k","endpoint":"e","allowed_ips":"a","keepalive":25})";
    // Builds a body from three fixed members plus the given ones and a closing brace, so members
    // must not end in a comma; server is put last for that reason.
    auto const with = [&](std::string_view members) {
        return std::string(R"({"node_id":"i","tunnel_ip":"t","token":"x",)") + std::string(members) + "}";
    };
    // 255 is the largest prefix accepted, and 256 is refused below; the unknown key later is
    // skipped.
    EXPECT_EQ(decode_register_resp(with(R"("prefix":255,"overlay_cidr":"c","later":[],)" + server)).prefix, 255);
    // Column example: the fixed start is 43 characters, "prefix":24, adds 12 and server adds 75,
    // giving 130, and the closing brace makes 131. For 256, 43 + 12 puts the end of the number at
    // 55.
    expect_json_refusals(decode_register_resp, {
                                                   { with(R"("prefix":24,)" + server), "missing field `overlay_cidr` at line 1 column 131" },
                                                   { with(R"("prefix":256,"overlay_cidr":"c",)" + server), "invalid value: integer `256`, expected u8 at line 1 column 55" },
                                                   { with(R"("prefix":24,"overlay_cidr":"c","server":{"public_key":"k","endpoint":"e","allowed_ips":"a"})"), "missing field `keepalive` at line 1 column 134" },
                                                   { with(R"("prefix":24,"overlay_cidr":"c","server":{"public_key":"k","endpoint":"e","allowed_ips":["a"],"keepalive":25})"), "invalid type: sequence, expected a string at line 1 column 130" },
                                                   { with(R"("prefix":24,"overlay_cidr":null,)" + server), "invalid type: null, expected a string at line 1 column 74" },
                                                   { with(R"("prefix":24,"overlay_cidr":"c","server":null)"), "invalid type: null, expected struct ServerPeer at line 1 column 87" },
                                                   { with(R"("prefix":24,"overlay_cidr":"c",)" + server) + "{}", "trailing characters at line 1 column 151", Syntax },
                                                   { "", "EOF while parsing a value at line 1 column 0", Syntax },
                                               });
}

TEST(CheckRespRecord, WritesAndDecodes)
{
    // The empty service is written as "", not omitted.
    CheckResp const resp { false, { { Severity::Error, "web", "host taken" }, { Severity::Warning, "", "note" } } };
    EXPECT_EQ(to_json(resp),
        R"({"ok":false,"problems":[{"severity":"error","service":"web","message":"host taken"},)"
        R"({"severity":"warning","service":"","message":"note"}]})");
    EXPECT_EQ(decode_check_resp(to_json(resp)), resp);
    EXPECT_EQ(to_json(CheckResp { true, {} }), R"({"ok":true,"problems":[]})");
    // A missing problems key reads as an empty list.
    EXPECT_EQ(decode_check_resp(R"({"ok":true})"), (CheckResp { true, {} }));
    // A missing service reads as "" and the unknown x is skipped, yet a null service is refused
    // below.
    EXPECT_EQ(decode_check_resp(R"({"ok":true,"problems":[{"message":"m","severity":"warning","x":{}}]})"),
        (CheckResp { true, { { Severity::Warning, "", "m" } } }));

    // Severity must be exactly "error" or "warning"; any other text is an unknown variant.
    expect_json_refusals(decode_check_resp, {
                                                { R"({"ok":true,"problems":null})", "invalid type: null, expected a sequence at line 1 column 26" },
                                                { R"({"ok":true,"problems":[{"severity":"info","message":"m"}]})", "unknown variant `info`, expected `error` or `warning` at line 1 column 41" },
                                                { R"({"ok":true,"problems":[{"severity":"error","service":null,"message":"m"}]})", "invalid type: null, expected a string at line 1 column 57" },
                                                { R"({"ok":true,"problems":[{"severity":"error"}]})", "missing field `message` at line 1 column 43" },
                                                { R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 11" },
                                                { R"({"problems":[]})", "missing field `ok` at line 1 column 15" },
                                            });
}

TEST(NodesRespRecord, WritesAndDecodes)
{
    // last_seen is signed, so -1 round-trips; auth here is a boolean, not the Auth record.
    NodesResp const resp { { NodeView { "id1", "n1", "10.100.0.2", "active", 1700000000,
                                 { ServiceView { "web", "w.example.com", std::nullopt, 80, true },
                                     ServiceView { "api", "a.example.com", "/api", 81, false } } },
        NodeView { "id2", "n2", "10.100.0.3", "dead", -1, {} } } };
    EXPECT_EQ(to_json(resp),
        R"({"nodes":[{"id":"id1","name":"n1","tunnel_ip":"10.100.0.2","status":"active","last_seen":1700000000,"services":[)"
        R"({"name":"web","host":"w.example.com","path_prefix":null,"port":80,"auth":true},)"
        R"({"name":"api","host":"a.example.com","path_prefix":"/api","port":81,"auth":false}]},)"
        R"({"id":"id2","name":"n2","tunnel_ip":"10.100.0.3","status":"dead","last_seen":-1,"services":[]}]})");
    EXPECT_EQ(decode_nodes_resp(to_json(resp)), resp);
    // A missing nodes key gives an empty NodesResp.
    EXPECT_EQ(decode_nodes_resp("{}"), NodesResp {});
    EXPECT_EQ(to_json(NodesResp {}), R"({"nodes":[]})");
    // Any status text; no services key; path_prefix missing.
    auto const decoded = decode_nodes_resp(
        R"({"nodes":[{"id":"i","name":"n","tunnel_ip":"t","status":"weird","last_seen":5},)"
        R"({"id":"j","name":"m","tunnel_ip":"u","status":"","last_seen":6,"services":[{"name":"s","host":"h","port":1,"auth":false}]}]})");
    ASSERT_EQ(decoded.nodes.size(), 2u);
    EXPECT_EQ(decoded.nodes[0].status, "weird");
    EXPECT_TRUE(decoded.nodes[0].services.empty());
    EXPECT_FALSE(decoded.nodes[1].services.at(0).path_prefix);

    // This prefix is 72 characters long, so a value written right after it ends at column 75, as
    // with 1.5.
    std::string const node = R"({"nodes":[{"id":"i","name":"n","tunnel_ip":"t","status":"s","last_seen":)";
    expect_json_refusals(decode_nodes_resp, {
                                                { R"({"nodes":null})", "invalid type: null, expected a sequence at line 1 column 13" },
                                                { node + "1.5}]}", "invalid type: floating point `1.5`, expected i64 at line 1 column 75" },
                                                { node + "5,\"services\":null}]}", "invalid type: null, expected a sequence at line 1 column 89" },
                                                { node + "5,\"services\":[{\"name\":\"a\",\"host\":\"h\",\"port\":1}]}]}", "missing field `auth` at line 1 column 118" },
                                                { node + "5,\"services\":[{\"name\":\"a\",\"host\":\"h\",\"port\":1,\"auth\":1}]}]}", "invalid type: integer `1`, expected a boolean at line 1 column 126" },
                                                { node + "5}]}\n5", "trailing characters at line 2 column 1", Syntax },
                                            });
}

TEST(SmallRecords, Write)
{
    EXPECT_EQ(to_json(OkResp {}), R"({"ok":true})");
    // The quotes and the newline in the message are escaped.
    EXPECT_EQ(to_json(ErrorResp { "node name \"a\" is taken\n" }), R"({"error":"node name \"a\" is taken\n"})");
    EXPECT_EQ(severity_text(Severity::Error), "error");
    EXPECT_EQ(severity_text(Severity::Warning), "warning");
}
