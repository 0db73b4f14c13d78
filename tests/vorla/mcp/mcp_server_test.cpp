// The line protocol of `vorla mcp`, driven through the real executable.
#include "ci_skips.hpp"
#include "mcp_process.hpp"
#include "test_support.hpp"

#include "vorla/mcp/mcp_server.hpp"

#include <vorla-core/child_process.hpp>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using vorla::test::run_mcp;

namespace {

std::string const MALFORMED = "vorla mcp: ignoring malformed JSON: ";
std::string const PARSE_ERROR = "(the parse error reply)";
std::string const INVALID_REQUEST = R"({"error":{"code":-32600,"message":"invalid request: batches are not supported in protocol version 2025-11-25"},"id":null,"jsonrpc":"2.0"})"
                                    "\n";

std::string parse_error_reply(std::string const& fault)
{
    return R"({"error":{"code":-32700,"message":)" + nlohmann::json("parse error: " + fault).dump()
        + R"(},"id":null,"jsonrpc":"2.0"})"
          "\n";
}

}

std::string invalid_request(std::string const& id, std::string const& why)
{
    return R"({"error":{"code":-32600,"message":)" + nlohmann::json("invalid request: " + why).dump() + R"(},"id":)" + id
        + R"(,"jsonrpc":"2.0"})"
          "\n";
}

std::string error_reply(int code, std::string const& message, std::string const& id = "1")
{
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + nlohmann::json(message).dump() + R"(},"id":)"
        + id + R"(,"jsonrpc":"2.0"})"
               "\n";
}

// One line per case, each with its exact answer: JSON-RPC 2.0 and MCP say
// what a request, a notification and a response are, and what each gets.
TEST(McpServer, AnswersEachLineByTheProtocolRules)
{
    struct Case {
        char const* name;
        std::string input;
        std::string output;
    };
    std::string const pong = R"({"id":1,"jsonrpc":"2.0","result":{}})"
                             "\n";
    std::string const no_jsonrpc = R"("jsonrpc" must be "2.0")";
    std::string const bad_id = "the id must be a string or an integer";
    std::string const not_object = "a message is a JSON object";
    std::string const bad_method = R"("method" must be a string)";
    std::string const long_text(100000, 'x');
    std::vector<Case> const cases {
        { "ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                  "\n",
            pong },
        { "text id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})"
                     "\n",
            R"({"id":"a-1","jsonrpc":"2.0","result":{}})"
            "\n" },
        // MCP ids are strings or integers, never null; JSON-RPC's own types
        // stop at numbers.
        { "null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
                     "\n",
            invalid_request("null", bad_id) },
        { "ids of other types", R"({"jsonrpc":"2.0","id":true,"method":"ping"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":{},"method":"ping"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":[1],"method":"ping"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})"
                                "\n",
            invalid_request("null", bad_id) + invalid_request("null", bad_id) + invalid_request("null", bad_id)
                + invalid_request("null", bad_id) },
        // A fraction however far its exponent reaches: the point is not
        // moved past the digits by an exponent that wraps around.
        { "fractions with vast exponents", R"({"jsonrpc":"2.0","id":1.25e-9223372036854775807,"method":"ping"})"
                                           "\n"
                                           R"({"jsonrpc":"2.0","id":1.5e-9223372036854775807,"method":"ping"})"
                                           "\n",
            invalid_request("null", bad_id) + invalid_request("null", bad_id) },
        { "jsonrpc missing or not 2.0", R"({"id":1,"method":"ping"})"
                                        "\n"
                                        R"({"jsonrpc":"1.0","id":1,"method":"ping"})"
                                        "\n"
                                        R"({"jsonrpc":2.0,"id":1,"method":"ping"})"
                                        "\n",
            invalid_request("1", no_jsonrpc) + invalid_request("1", no_jsonrpc) + invalid_request("1", no_jsonrpc) },
        { "no method", R"({"jsonrpc":"2.0","id":1})"
                       "\n",
            invalid_request("1", bad_method) },
        { "method not text", R"({"jsonrpc":"2.0","id":1,"method":5})"
                             "\n",
            invalid_request("1", bad_method) },
        { "an invalid notification", R"({"method":"ping"})"
                                     "\n"
                                     R"({"jsonrpc":"2.0","method":7})"
                                     "\n",
            invalid_request("null", no_jsonrpc) + invalid_request("null", bad_method) },
        { "method case-sensitive", R"({"jsonrpc":"2.0","id":1,"method":"Ping"})"
                                   "\n",
            error_reply(-32601, "method not found: Ping") },
        { "notifications", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"ping"})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"nope","params":"x"})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vorla_ls"}})"
                           "\n",
            "" },
        { "responses", R"({"jsonrpc":"2.0","id":34,"result":{}})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":35,"error":{"code":-32601,"message":"x"}})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})"
                       "\n",
            "" },
        { "not objects", "1\nnull\n\"hello\"\n{}\n",
            invalid_request("null", not_object) + invalid_request("null", not_object) + invalid_request("null", not_object)
                + invalid_request("null", no_jsonrpc) },
        { "params not an object", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})"
                                  "\n"
                                  R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[1,2]})"
                                  "\n"
                                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":null})"
                                  "\n",
            error_reply(-32602, "invalid params: params must be an object")
                + error_reply(-32602, "invalid params: params must be an object")
                + error_reply(-32602, "invalid params: params must be an object") },
        { "params of an unknown method", R"({"jsonrpc":"2.0","id":1,"method":"nope","params":"x"})"
                                         "\n",
            error_reply(-32601, "method not found: nope") },
        { "params an object", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{}}})"
                              "\n",
            pong },
        // Before an initialize says otherwise, the newest version's rules:
        // no batches, and what a batch holds is not run.
        { "a batch", "["
                     R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                     "]\n[]\n"
                     "["
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorla_logs"}})"
                     "]\n",
            INVALID_REQUEST + INVALID_REQUEST + INVALID_REQUEST },
        { "blank lines", "\n   \n\t \r\n\xC2\xA0\xE3\x80\x80\n", "" },
        { "unicode white space around a message", "\xE3\x80\x80\t"
                                                  R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                                  "\xC2\xA0 \n",
            pong },
        { "two objects on a line", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"})"
                                   "\n",
            PARSE_ERROR },
        { "text after an object", R"({"jsonrpc":"2.0","id":1,"method":"ping"}x)"
                                  "\n",
            PARSE_ERROR },
        { "cut short", R"({"jsonrpc":"2.0","id":1,"method":)"
                       "\n"
                       R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                       "\n",
            PARSE_ERROR + pong },
        { "CRLF", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                  "\r\n"
                  R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                  "\r\n",
            pong + R"({"id":2,"jsonrpc":"2.0","result":{}})"
                   "\n" },
        { "last line without line feed", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", pong },
        { "a line far longer than one read", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + long_text + "\"}}\n", pong },
        { "nesting of 128 levels", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}\n", pong },
        { "nesting far deeper", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(200000, '[') + std::string(200000, ']') + "}\n", PARSE_ERROR },
        // Good JSON holding a value the server cannot take is a message all
        // the same: refused, with its id as written wherever the value is.
        { "a number past the range of a double", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})"
                                                 "\n"
                                                 R"({"jsonrpc":"2.0","method":"ping","params":{"a":[-1e999]},"id":1})"
                                                 "\n"
                                                 R"({"jsonrpc":"2.0","id":"x","method":"ping","x":)"
                + std::string(400, '9') + "}\n"
                                          R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                          "\n",
            invalid_request("1e400", "a number beyond the range of a double (1e400), which the server cannot take")
                + error_reply(-32602, "invalid params: a number beyond the range of a double (-1e999), which the server cannot take")
                + invalid_request(R"("x")", "a number beyond the range of a double (" + std::string(32, '9') + "…), which the server cannot take")
                + pong },
        { "a lone surrogate", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vorla_check","arguments":{"file":"a\ud800"}},"id":7})"
                              "\n"
                              R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"\udc00\ud800":1}})"
                              "\n"
                              R"({"jsonrpc":"2.0","id":"\ud83d\udE00\uDBFF","method":"ping"})"
                              "\n",
            error_reply(-32602, R"(invalid params: a text with a lone surrogate (\ud800), which the server cannot take)", "7")
                + error_reply(-32602, R"(invalid params: a text with a lone surrogate (\udc00), which the server cannot take)")
                + invalid_request(R"("\ud83d\udE00\uDBFF")", R"(a text with a lone surrogate (\uDBFF), which the server cannot take)") },
        { "values near the bounds, taken", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":"\ud83d\ude00","b":1e-400,"c":1.7e308,"d":"1e400 \\ud800"}})"
                                           "\n",
            pong },
        { "a line that is only such a number", "1e400\n -1e400 \n1e400 x\n",
            invalid_request("null", not_object) + invalid_request("null", not_object) + PARSE_ERROR },
        { "an untakable value in a notification", R"({"jsonrpc":"2.0","method":"ping","params":{"a":1e999}})"
                                                  "\n",
            "" },
        { "a lone surrogate and a fault of syntax", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":"\ud800" x}})"
                                                    "\n",
            PARSE_ERROR },
        { "empty input", "", "" },
    };
    for (auto const& c : cases) {
        auto result = run_mcp(c.input);
        EXPECT_EQ(result.status, 0) << c.name << "\n"
                                    << result.err;
        // Each malformed line: one diagnostic on standard error, and a parse
        // error reply carrying the same description.
        std::string expected = c.output;
        std::size_t line_start = 0;
        for (auto at = expected.find(PARSE_ERROR); at != std::string::npos; at = expected.find(PARSE_ERROR)) {
            ASSERT_EQ(result.err.compare(line_start, MALFORMED.size(), MALFORMED), 0) << c.name << "\n"
                                                                                      << result.err;
            auto line_end = result.err.find('\n', line_start);
            ASSERT_NE(line_end, std::string::npos) << c.name;
            auto fault = result.err.substr(line_start + MALFORMED.size(), line_end - line_start - MALFORMED.size());
            expected.replace(at, PARSE_ERROR.size(), parse_error_reply(fault));
            line_start = line_end + 1;
        }
        EXPECT_EQ(result.err.size(), line_start) << c.name << "\n"
                                                 << result.err;
        EXPECT_EQ(result.out, expected) << c.name;
    }
}

TEST(McpServer, ALineThatIsNotUtf8IsAParseErrorAndTheServerGoesOn)
{
    auto result = run_mcp(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n"
                          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"p\xFFing\"}\n"
                          "\xFF\n"
                          R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                          "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    auto const invalid = parse_error_reply("stream did not contain valid UTF-8");
    EXPECT_EQ(result.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n"
            + invalid + invalid + R"({"id":3,"jsonrpc":"2.0","result":{}})"
                                  "\n");
    EXPECT_EQ(result.err, MALFORMED + "stream did not contain valid UTF-8\n" + MALFORMED + "stream did not contain valid UTF-8\n");
}

// Ids come back as written: an integer as its own text, never rounded
// through a double; a text as that text.
TEST(McpServer, EchoesIdsAsWritten)
{
    struct Case {
        std::string request;
        std::string id;
    };
    std::vector<Case> const cases {
        { R"({"id":123456789012345678901234567890,"method":"ping"})", "123456789012345678901234567890" },
        { R"({"id":-123456789012345678901234567890,"method":"ping"})", "-123456789012345678901234567890" },
        { R"({"id":18446744073709551616,"method":"ping"})", "18446744073709551616" },
        { R"({"id":9007199254740993,"method":"ping"})", "9007199254740993" },
        { R"({"id":1.50e1,"method":"ping"})", "1.50e1" },
        { R"({"id":100e-2,"method":"ping"})", "100e-2" },
        { R"({"id":1E2,"method":"ping"})", "1E2" },
        { R"({"id":-0,"method":"ping"})", "-0" },
        { R"({"id":"123456789012345678901234567890","method":"ping"})", R"("123456789012345678901234567890")" },
        { R"({ "method" : "ping" , "id" : 12345678901234567890123 })", "12345678901234567890123" },
        { R"({"params":{"id":5,"s":"\"id\":6"},"\u0069d":1e30,"method":"ping"})", "1e30" },
        { R"({"id":1,"method":"ping","id":123456789012345678901234567890})", "123456789012345678901234567890" },
    };
    for (auto const& c : cases) {
        auto result = run_mcp(R"({"jsonrpc":"2.0",)" + c.request.substr(1) + "\n");
        EXPECT_EQ(result.status, 0) << c.request << "\n"
                                    << result.err;
        EXPECT_EQ(result.out, R"({"id":)" + c.id + R"(,"jsonrpc":"2.0","result":{}})"
                                                   "\n")
            << c.request;
    }
    auto result = run_mcp(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"nope"})"
                          "\n");
    EXPECT_EQ(result.out, R"({"error":{"code":-32601,"message":"method not found: nope"},"id":123456789012345678901234567890,"jsonrpc":"2.0"})"
                          "\n");
}

TEST(McpServer, TellsAnIntegerFromAFractionAsWritten)
{
    struct Case {
        std::string_view number;
        bool integer;
    };
    Case const cases[] = {
        { "0", true },
        { "-0", true },
        { "0.000", true },
        { "-12", true },
        { "123456789012345678901234567890", true },
        { "1E2", true },
        { "1.0e0", true },
        { "1.50e1", true },
        { "10e-1", true },
        { "100e-2", true },
        { "1000e-3", true },
        { "1.2345e4", true },
        { "1e9223372036854775807", true },
        { "10e9223372036854775807", true },
        { "1e+99999999999999999999", true },
        { "0e-99999999999999999999", true },
        { "1.5", false },
        { "-1.5", false },
        { "1e-1", false },
        { "1000e-4", false },
        { "1.2345e3", false },
        { "1.25e-9223372036854775807", false },
        { "1.5e-9223372036854775807", false },
        { "1e-9223372036854775808", false },
        { "5e-99999999999999999999", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(vorla::node::is_integer_text(c.number), c.integer) << c.number;
}

namespace {

// A ping whose params are as many pieces as fit in `size` bytes, between
// `open` and `close`, joined by commas.
std::string ping_of_pieces(std::size_t size, std::string const& id, std::string const& open,
    std::function<std::string(std::size_t)> const& piece, std::string const& close)
{
    std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":)" + open;
    std::string const tail = close + "}";
    for (std::size_t i = 0;; ++i) {
        std::string const next = (i > 0 ? "," : "") + piece(i);
        if (line.size() + next.size() + tail.size() > size)
            break;
        line += next;
    }
    return line + tail;
}

}

// Lines of nothing but structure, just under the bound, are read in time
// linear in their length, and each of their values costs memory: past a
// hundred thousand, a message is refused with its id, wherever the id
// stands, and the ping after them is answered, well within the run's
// time-out. (A parser that scanned each container again as one of its
// values ended took eleven minutes on the first; the tree of the first
// took thirty times the line.)
TEST(McpServer, ALineOfManySmallValuesIsAnsweredAndTheServerGoesOn)
{
    std::size_t const bound = 4 * 1024 * 1024;
    std::string const empties
        = ping_of_pieces(
            bound, "1", R"({"pad":[)", [](std::size_t) { return std::string("{}"); }, "]}");
    std::string const keys
        = ping_of_pieces(
            bound, "2", "{", [](std::size_t i) { return fmt::format(R"("k{:07}":{{}})", i); }, "}");
    std::string id_last = R"({"jsonrpc":"2.0","method":"ping","params":{"a":[[])";
    for (int i = 1; i < 1000000; ++i)
        id_last += ",[]";
    id_last += R"(]},"id":"late"})";
    std::string many_but_fewer = R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"a":[{})";
    for (int i = 1; i < 50000; ++i)
        many_but_fewer += ",{}";
    many_but_fewer += "]}}";
    std::string too_many_notified = R"({"jsonrpc":"2.0","method":"ping","params":{"a":[1)";
    for (int i = 1; i < 200000; ++i)
        too_many_notified += ",1";
    too_many_notified += "]}}";
    auto result = run_mcp(empties + "\n" + keys + "\n" + id_last + "\n" + too_many_notified + "\n"
        + many_but_fewer + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    std::string const too_many = "a message holds at most 100000 values";
    EXPECT_EQ(result.out, invalid_request("1", too_many) + invalid_request("2", too_many) + invalid_request(R"("late")", too_many) + R"({"id":4,"jsonrpc":"2.0","result":{}})"
                                                                                                                                     "\n"
                                                                                                                                     R"({"id":3,"jsonrpc":"2.0","result":{}})"
                                                                                                                                     "\n");
    EXPECT_EQ(result.err, "");
}

TEST(McpServer, AClosedOutputEndsTheServerWithStatusOne)
{
    vorla::test::TempDir dir;
    vorla::test::write_file(dir / "input", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                           "\n");
    int input = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]); // nobody will ever read the replies

    using namespace vorla::core;
    ChildCommand command;
    command.program = VORLA_EXECUTABLE;
    command.arguments = { "mcp" };
    command.input = ChildStream::duplicate_of(input);
    command.output = ChildStream::duplicate_of(ends[1]);
    command.error = ChildStream::capture();
    ChildExit exit;
    Runtime runtime;
    runtime.block_on([&]() -> Task<> { exit = co_await run_child(command); });
    ::close(input);
    ::close(ends[1]);

    EXPECT_EQ(exit.code, 1) << exit.error;
    EXPECT_EQ(exit.error, "Error: Broken pipe\n");
}

namespace {

std::string initialize(std::string const& version_member)
{
    return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)" + version_member + "}}\n";
}

// The protocol version of the initialize reply on the first line of `out`.
std::string agreed(std::string const& out)
{
    auto reply = nlohmann::json::parse(out.substr(0, out.find('\n')));
    return reply.at("result").at("protocolVersion");
}

}

// The server answers with the version asked for when it follows that
// version's rules, and with the newest it does otherwise.
TEST(McpServer, AgreesOnAVersionItFollows)
{
    struct Case {
        std::string member;
        std::string version;
    };
    std::vector<Case> const cases {
        { R"("protocolVersion":"2024-11-05")", "2024-11-05" },
        { R"("protocolVersion":"2025-03-26")", "2025-03-26" },
        { R"("protocolVersion":"2025-06-18")", "2025-06-18" },
        { R"("protocolVersion":"2025-11-25")", "2025-11-25" },
        { R"("protocolVersion":"1999-01-01")", "2025-11-25" },
        { R"("protocolVersion":"2099-01-01")", "2025-11-25" },
        { R"("protocolVersion":"banana")", "2025-11-25" },
        { R"("protocolVersion":"")", "2025-11-25" },
        { R"("protocolVersion":20250618)", "2025-11-25" },
        { "", "2025-11-25" },
    };
    for (auto const& c : cases) {
        auto result = run_mcp(initialize(c.member));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(agreed(result.out), c.version) << c.member;
    }
}

// Having agreed on a version, the server keeps to its rules: batches are
// served under 2025-03-26 only, the one version that has them.
TEST(McpServer, ServesBatchesOnlyUnderTheVersionThatHasThem)
{
    std::string const batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                              R"(7,{"jsonrpc":"2.0","id":"b","method":"nope"},{"jsonrpc":"2.0","id":2,"result":{}}])"
                              "\n"
                              "[]\n"
                              R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"
                              "\n"
                              R"([{"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}])"
                              "\n"
                              R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                              "\n";
    auto served = run_mcp(initialize(R"("protocolVersion":"2025-03-26")") + batch);
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(agreed(served.out), "2025-03-26");
    EXPECT_EQ(served.out.substr(served.out.find('\n') + 1),
        R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
        R"({"error":{"code":-32600,"message":"invalid request: a message is a JSON object"},"id":null,"jsonrpc":"2.0"},)"
        R"({"error":{"code":-32601,"message":"method not found: nope"},"id":"b","jsonrpc":"2.0"}])"
        "\n"
            + invalid_request("null", "a batch holds at least one message")
            + R"([{"error":{"code":-32600,"message":"invalid request: initialize cannot be part of a batch"},"id":3,"jsonrpc":"2.0"}])"
              "\n"
              R"({"id":4,"jsonrpc":"2.0","result":{}})"
              "\n");

    for (std::string version : { "2024-11-05", "2025-06-18", "2025-11-25" }) {
        auto refused = run_mcp(initialize(R"("protocolVersion":")" + version + "\"") + batch);
        EXPECT_EQ(refused.status, 0) << refused.err;
        std::string const no_batches = invalid_request("null", "batches are not supported in protocol version " + version);
        EXPECT_EQ(refused.out.substr(refused.out.find('\n') + 1),
            no_batches + no_batches + no_batches + no_batches + R"({"id":4,"jsonrpc":"2.0","result":{}})"
                                                                "\n")
            << version;
    }
}

// A batch's answers cost many times its line: past a thousand messages it
// is refused whole, with one error. Each message of a batch is its own, with
// its own id, also when it holds a value the server cannot take.
TEST(McpServer, ABatchIsBoundedAndEachOfItsMessagesAnsweredWithItsId)
{
    auto pings = [](std::size_t count) {
        std::string batch = "[";
        for (std::size_t i = 0; i < count; ++i)
            batch += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"ping"}})", i > 0 ? "," : "", i);
        return batch + "]\n";
    };
    std::string pongs = "[";
    for (std::size_t i = 0; i < 1000; ++i)
        pongs += fmt::format(R"({}{{"id":{},"jsonrpc":"2.0","result":{{}}}})", i > 0 ? "," : "", i);
    pongs += "]\n";
    std::string many_numbers = "[";
    for (std::size_t i = 0; i < 2000000; ++i)
        many_numbers += i > 0 ? ",1" : "1";
    many_numbers += "]\n";
    auto served = run_mcp(initialize(R"("protocolVersion":"2025-03-26")") + pings(1000) + pings(1001) + many_numbers
        + R"([{"jsonrpc":"2.0","id":"a","method":"ping","params":{"a":1e400}},{"jsonrpc":"2.0","id":"b","method":"ping"}])"
          "\n"
          R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
          "\n");
    EXPECT_EQ(served.status, 0) << served.err;
    std::string const too_many = invalid_request("null", "a batch holds at most 1000 messages");
    EXPECT_EQ(served.out.substr(served.out.find('\n') + 1),
        pongs + too_many + too_many
            + R"([{"error":{"code":-32602,"message":"invalid params: a number beyond the range of a double (1e400), which the server cannot take"},"id":"a","jsonrpc":"2.0"},)"
              R"({"id":"b","jsonrpc":"2.0","result":{}}])"
              "\n"
              R"({"id":1,"jsonrpc":"2.0","result":{}})"
              "\n");
}

namespace {

// A ping of exactly `size` bytes, padded in its params.
std::string ping_of_size(std::size_t size, std::string const& id)
{
    std::string const head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"pad":")";
    std::string const tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}

// A line longer than 4 MiB is answered with an error and dropped as it
// arrives; the server goes on with the next line. (That it holds none of
// it is measured, not tested: bench/mcp_long_line.sh.)
TEST(McpServer, ALineLongerThanTheBoundIsRefusedAndTheServerGoesOn)
{
    std::size_t const bound = 4 * 1024 * 1024;
    std::string const too_long = invalid_request("null", "a message is at most 4194304 bytes");
    std::string const pong = R"({"id":1,"jsonrpc":"2.0","result":{}})"
                             "\n";
    auto result = run_mcp(ping_of_size(bound, "7") + "\r\n" + ping_of_size(bound + 1, "8") + "\n"
        + ping_of_size(8 * bound, "9") + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n"
        + ping_of_size(bound + 1, "10"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, R"({"id":7,"jsonrpc":"2.0","result":{}})"
                          "\n"
            + too_long + too_long + pong + too_long);
    std::string const dropped = "vorla mcp: ignoring a line longer than 4194304 bytes\n";
    EXPECT_EQ(result.err, dropped + dropped + dropped);
}

// An error that echoes what the client sent (its method, its URI, a tool's
// name, an argument's name) shows it as a tool's text would: escaped once,
// in the same form wherever it stands.
TEST(McpServer, ErrorsShowTheClientsTextEscapedOnce)
{
    struct Case {
        nlohmann::json message;
        std::string expected; // "{}" stands for the escaped character
    };
    auto with = [](std::string text, std::string const& filler) { return text.replace(text.find("{}"), 2, filler); };
    std::vector<Case> cases;
    for (auto const& shown : vorla::test::SHOWN_ESCAPED) {
        cases.push_back({ { { "method", with("a{}b", shown.raw) } }, "method not found: a{}b" });
        cases.push_back({ { { "method", "resources/read" }, { "params", { { "uri", with("vorla://docs/{}", shown.raw) } } } },
            "unknown resource: vorla://docs/{}" });
        cases.push_back({ { { "method", "tools/call" }, { "params", { { "name", with("vorla_{}", shown.raw) } } } }, "unknown tool: vorla_{}" });
        cases.push_back({ { { "method", "tools/call" },
                              { "params", { { "name", "vorla_ls" }, { "arguments", { { with("x{}", shown.raw), 1 } } } } } },
            R"(invalid arguments for vorla_ls: unknown argument "x{}" (it takes none))" });
    }
    // Before 2025-11-25, an argument that does not fit is a protocol error.
    std::string input = initialize(R"("protocolVersion":"2025-06-18")");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto message = cases[i].message;
        message["jsonrpc"] = "2.0";
        message["id"] = i + 1;
        input += message.dump() + "\n";
    }
    auto result = run_mcp(input);
    EXPECT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out.substr(result.out.find('\n') + 1));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << i;
        auto const& shown = vorla::test::SHOWN_ESCAPED[i / 4];
        EXPECT_EQ(line.find(shown.raw), std::string::npos) << line;
        auto reply = nlohmann::json::parse(line);
        EXPECT_EQ(reply.at("error").at("message"), with(cases[i].expected, shown.escaped)) << cases[i].message.dump();
    }
}

namespace {

// The executable, run under an address-space limit of `mebibytes`. A
// sanitizer's shadow memory takes terabytes of address space, so under one
// the limit is left out and only the answers are checked.
std::vector<std::string> limited_mcp(int mebibytes)
{
#if defined(__SANITIZE_ADDRESS__)
    (void)mebibytes;
    return { VORLA_EXECUTABLE, "mcp" };
#else
    return { "/bin/sh", "-c", fmt::format("ulimit -v {} && exec \"$0\" mcp", mebibytes * 1024), VORLA_EXECUTABLE };
#endif
}

}

// A batch's answers cost what one answer costs, and one tool text is
// bounded: thirty calls of a log of 4 MiB that is not UTF-8 (each byte shown
// as "\xff") are answered under a 256 MiB limit, and the ping after them too.
// (Its peak is measured in bench/mcp_long_line.sh.)
TEST(McpServer, ABatchOfLargeToolTextsIsAnsweredWithinItsMemoryAndTheServerGoesOn)
{
    vorla::test::TempDir home;
    std::filesystem::create_directories(home / ".vorla");
    std::string log;
    for (int i = 0; i < 64; ++i)
        log += std::string(65535, '\xFF') + "\n";
    vorla::test::write_file(home / ".vorla" / "up.log", log);

    std::size_t const calls = 30;
    vorla::test::ProcessOptions options;
    options.env = { { "HOME", home.path().string() } };
    options.timeout = std::chrono::seconds(280); // escaping 120 MiB under a sanitizer
    options.input = initialize(R"("protocolVersion":"2025-03-26")") + "[";
    for (std::size_t i = 1; i <= calls; ++i)
        options.input += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"vorla_logs"}}}})",
            i > 1 ? "," : "", i);
    options.input += "]\n"
                     R"({"jsonrpc":"2.0","id":"last","method":"ping"})"
                     "\n";
    auto result = vorla::test::run_process(limited_mcp(256), options);
    ASSERT_EQ(result.status, 0) << result.err;

    std::istringstream lines(result.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)); // initialize
    ASSERT_TRUE(std::getline(lines, line));
    auto const answers = nlohmann::json::parse(line);
    ASSERT_TRUE(answers.is_array());
    ASSERT_EQ(answers.size(), calls);
    std::size_t const bound = 4 * 1024 * 1024;
    for (std::size_t i = 0; i < calls; ++i) {
        EXPECT_EQ(answers[i].at("id"), i + 1);
        std::string const text = answers[i].at("result").at("content").at(0).at("text");
        // The newest of the log, from a whole escape, said to be cut.
        auto const first_line = text.find('\n');
        ASSERT_NE(first_line, std::string::npos) << i;
        EXPECT_TRUE(text.starts_with("(the first ")) << text.substr(0, 100);
        std::string_view const shown = std::string_view(text).substr(first_line + 1);
        EXPECT_LE(shown.size(), bound);
        EXPECT_GT(shown.size(), bound - 4);
        EXPECT_TRUE(shown.starts_with("\\xff")) << shown.substr(0, 16);
        EXPECT_TRUE(shown.ends_with("\\xff")) << i;
        std::size_t at = 0;
        while (at < shown.size() && (shown[at] == '\n' || shown.substr(at, 4) == "\\xff"))
            at += shown[at] == '\n' ? 1 : 4;
        EXPECT_EQ(at, shown.size()) << i << ": " << shown.substr(at, 16);
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, R"({"id":"last","jsonrpc":"2.0","result":{}})");
    EXPECT_FALSE(std::getline(lines, line));
}

// The line of the attack, a ping of 4 MiB that is all `{}`, costs a small
// multiple of itself: under a limit of 128 MiB it is answered with its id,
// and so is the ping after it.
TEST(McpServer, ALineOfEmptyObjectsIsAnsweredWithinItsMemory)
{
    std::size_t const bound = 4 * 1024 * 1024;
    vorla::test::ProcessOptions options;
    options.input = ping_of_pieces(
                        bound, "1", R"({"a":[)", [](std::size_t) { return std::string("{}"); }, "]}")
        + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
    auto result = vorla::test::run_process(limited_mcp(128), options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, invalid_request("1", "a message holds at most 100000 values") + R"({"id":2,"jsonrpc":"2.0","result":{}})"
                                                                                          "\n");
}

namespace {

// A `vorla mcp` fed a piece at a time, for what depends on how the bytes of
// a line arrive, under a limit of its address space if one is given. Its
// standard error is the test's.
class McpChild {
public:
    explicit McpChild(std::optional<rlim_t> address_space = std::nullopt)
    {
        char const* const program = VORLA_EXECUTABLE;
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            if (address_space) {
                rlimit const limit { *address_space, *address_space };
                ::setrlimit(RLIMIT_AS, &limit);
            }
            ::execl(program, program, "mcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
    }

    ~McpChild()
    {
        if (m_input >= 0)
            ::close(m_input);
        ::close(m_output);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto const count = ::write(m_input, bytes.data(), bytes.size());
            if (count < 0 && errno == EINTR)
                continue;
            ASSERT_GT(count, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
    }

    // The next line of its output, without the line feed; empty when it
    // ends or stays silent for a minute.
    std::string reply()
    {
        for (;;) {
            if (auto const end = m_pending.find('\n'); end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            pollfd watch { m_output, POLLIN, 0 };
            if (::poll(&watch, 1, 60000) <= 0)
                return {};
            char buffer[65536];
            auto const count = ::read(m_output, buffer, sizeof buffer);
            if (count <= 0)
                return {};
            m_pending.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // A figure of /proc/<pid>/<file>: the number after `key`.
    std::uintmax_t figure(char const* file, std::string_view key) const
    {
        std::ifstream in(fmt::format("/proc/{}/{}", m_pid, file));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key))
                return std::stoull(line.substr(key.size()));
        return 0;
    }

    // Waits until the server has read `count` more bytes than `before`.
    void wait_until_read(std::uintmax_t before, std::size_t count) const
    {
        for (int i = 0; i < 6000 && figure("io", "rchar:") < before + count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Whether it holds a reservation of address space of 32 MiB or more.
    bool holds_a_reservation() const
    {
        std::ifstream in(fmt::format("/proc/{}/maps", m_pid));
        for (std::string line; std::getline(in, line);) {
            std::uintmax_t first = 0;
            std::uintmax_t last = 0;
            char permissions[5] = {};
            if (std::sscanf(line.c_str(), "%jx-%jx %4s", &first, &last, permissions) == 3
                && std::string_view(permissions) == "---p" && last - first >= (std::uintmax_t { 32 } << 20))
                return true;
        }
        return false;
    }

    // Its exit status once its input has ended, or -1 when it did not exit normally.
    int finish()
    {
        ::close(std::exchange(m_input, -1));
        int status = 0;
        ::waitpid(std::exchange(m_pid, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};

std::string const PONG_1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";

}

// The bound holds for a line without its line ending, however the bytes
// arrive: a line of exactly 4 MiB whose carriage return is read before its
// line feed is answered as one read whole.
TEST(McpServer, ALineOfTheBoundIsAnsweredWhenItsLineFeedComesApart)
{
    std::size_t const bound = 4 * 1024 * 1024;
    std::string const line = ping_of_size(bound, "7");
    McpChild server;
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                "\n");
    ASSERT_EQ(server.reply(), PONG_1);
    for (std::string const first : { "\r", "" }) {
        auto const before = server.figure("io", "rchar:");
        server.send(line + first);
        server.wait_until_read(before, line.size() + first.size());
        server.send(first.empty() ? "\r\n" : "\n");
        EXPECT_EQ(server.reply(), R"({"id":7,"jsonrpc":"2.0","result":{}})") << (first.empty() ? "CRLF apart" : "CR apart");
    }
    // One byte more is refused wherever the carriage return falls.
    server.send(line + "x\r");
    server.send("\n");
    EXPECT_EQ(server.reply() + "\n", invalid_request("null", "a message is at most 4194304 bytes"));
    EXPECT_EQ(server.finish(), 0);
}

// An allocation that fails is answered, with the message's id where it
// was read, and the server goes on: each case runs under a limit of the
// address space a little above what the server holds once it has answered
// a ping. (That size is taken from a server without a limit, less the 64 MiB
// that glibc reserves for the second of the two malloc arenas the server
// keeps: under the limit that reservation fails, and every allocation then
// counts against it.)
TEST(McpServer, AnAllocationThatFailsIsAnsweredAndTheServerGoesOn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << vorla::test::NO_ADDRESS_LIMIT_UNDER_SANITIZERS;
#endif
    std::uintmax_t const mebibyte = 1024 * 1024;
    std::string const ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                             "\n";
    std::uintmax_t held = 0;
    {
        McpChild probe;
        probe.send(ping);
        ASSERT_EQ(probe.reply(), PONG_1);
        held = probe.figure("status", "VmSize:") * 1024 - (probe.holds_a_reservation() ? 64 * mebibyte : 0);
        ASSERT_EQ(probe.finish(), 0);
    }

    // 90,000 texts of 40 bytes: a line of 3.7 MB, whose values take about
    // three times that.
    std::string texts = R"({"jsonrpc":"2.0","id":"t","method":"ping","params":{"a":[)";
    for (int i = 0; i < 90000; ++i)
        texts += fmt::format(R"({}"{:038}")", i > 0 ? "," : "", i);
    texts += "]}}";
    struct Case {
        char const* name;
        std::uintmax_t room; // beyond what the server holds
        std::string line;
        std::string id; // of the answer
    };
    std::vector<Case> const cases {
        { "a line that cannot be held", 2 * mebibyte, ping_of_size(4 * mebibyte - 16, "2"), "null" },
        { "a text that cannot be held", 10 * mebibyte, ping_of_size(4 * mebibyte - 16, "2"), "2" },
        { "values that cannot be held", 10 * mebibyte, texts, R"("t")" },
    };
    for (auto const& c : cases) {
        McpChild server(held + c.room);
        server.send(ping);
        ASSERT_EQ(server.reply(), PONG_1) << c.name;
        server.send(c.line + "\n");
        EXPECT_EQ(server.reply(),
            R"({"error":{"code":-32603,"message":"internal error: not enough memory for this message"},"id":)" + c.id
                + R"(,"jsonrpc":"2.0"})")
            << c.name;
        // Within that limit still.
        server.send(ping);
        EXPECT_EQ(server.reply(), PONG_1) << c.name;
        EXPECT_EQ(server.finish(), 0) << c.name;
    }
}
