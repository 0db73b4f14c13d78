// The line protocol of `vorla mcp`, driven through the real executable.
#include "mcp_process.hpp"
#include "test_support.hpp"

#include <vorla-core/child_process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

using vorla::test::run_mcp;

namespace {

std::string const MALFORMED = "vorla mcp: ignoring malformed JSON: ";
std::string const PARSE_ERROR = "(the parse error reply)";
std::string const INVALID_REQUEST = R"({"error":{"code":-32600,"message":"invalid request: batches are not supported"},"id":null,"jsonrpc":"2.0"})"
                                    "\n";

std::string parse_error_reply(std::string const& fault)
{
    return R"({"error":{"code":-32700,"message":)" + nlohmann::json("parse error: " + fault).dump()
        + R"(},"id":null,"jsonrpc":"2.0"})"
          "\n";
}

}

TEST(McpServer, AnswersEachLineByTheProtocolRules)
{
    struct Case {
        char const* name;
        std::string input;
        std::string output;
    };
    std::string const pong = R"({"id":1,"jsonrpc":"2.0","result":{}})"
                             "\n";
    std::string const long_text(100000, 'x');
    std::vector<Case> const cases {
        { "ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                  "\n",
            pong },
        { "text id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})"
                     "\n",
            R"({"id":"a-1","jsonrpc":"2.0","result":{}})"
            "\n" },
        { "null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
                     "\n",
            R"({"id":null,"jsonrpc":"2.0","result":{}})"
            "\n" },
        { "structured id, keys sorted", R"({"id":[2.5,{"b":1,"a":"é","ab":true}],"method":"ping"})"
                                        "\n",
            R"({"id":[2.5,{"a":"é","ab":true,"b":1}],"jsonrpc":"2.0","result":{}})"
            "\n" },
        { "jsonrpc missing or odd", R"({"id":1,"method":"ping"})"
                                    "\n"
                                    R"({"jsonrpc":7,"id":1,"method":"ping"})"
                                    "\n",
            pong + pong },
        { "params of any type", R"({"id":1,"method":"ping","params":[1,2]})"
                                "\n",
            pong },
        { "no method", R"({"jsonrpc":"2.0","id":1})"
                       "\n",
            R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"
            "\n" },
        { "method not text", R"({"id":1,"method":3})"
                             "\n",
            R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"
            "\n" },
        { "method case-sensitive", R"({"id":1,"method":"Ping"})"
                                   "\n",
            R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":1,"jsonrpc":"2.0"})"
            "\n" },
        { "notifications", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"ping"})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vorla_ls"}})"
                           "\n",
            "" },
        { "not objects", "5\n\"ping\"\nnull\n", "" },
        // The version announced has no batches; what a batch holds is not run.
        { "a batch", "["
                     R"({"id":1,"method":"ping"})"
                     "]\n[]\n"
                     "["
                     R"({"id":2,"method":"tools/call","params":{"name":"vorla_logs"}})"
                     "]\n",
            INVALID_REQUEST + INVALID_REQUEST + INVALID_REQUEST },
        { "blank lines", "\n   \n\t \r\n\xC2\xA0\xE3\x80\x80\n", "" },
        { "unicode white space around a message", "\xE3\x80\x80\t"
                                                  R"({"id":1,"method":"ping"})"
                                                  "\xC2\xA0 \n",
            pong },
        { "two objects on a line", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})"
                                   "\n",
            PARSE_ERROR },
        { "text after an object", R"({"id":1,"method":"ping"}x)"
                                  "\n",
            PARSE_ERROR },
        { "cut short", R"({"id":1,"method":)"
                       "\n"
                       R"({"id":1,"method":"ping"})"
                       "\n",
            PARSE_ERROR + pong },
        { "CRLF", R"({"id":1,"method":"ping"})"
                  "\r\n"
                  R"({"id":2,"method":"ping"})"
                  "\r\n",
            pong + R"({"id":2,"jsonrpc":"2.0","result":{}})"
                   "\n" },
        { "last line without line feed", R"({"id":1,"method":"ping"})", pong },
        { "a line far longer than one read", R"({"id":1,"method":"ping","params":{"pad":")" + long_text + "\"}}\n", pong },
        { "nesting of 128 levels", R"({"id":1,"method":"ping","params":)" + std::string(127, '[') + std::string(127, ']') + "}\n", pong },
        { "nesting far deeper", R"({"id":1,"method":"ping","params":)" + std::string(200000, '[') + std::string(200000, ']') + "}\n", PARSE_ERROR },
        { "a number past the range of a double", R"({"id":1e400,"method":"ping"})"
                                                 "\n"
                                                 R"({"id":1,"method":"ping","params":[-1e999]})"
                                                 "\n"
                                                 R"({"id":1,"method":"ping"})"
                                                 "\n",
            PARSE_ERROR + PARSE_ERROR + pong },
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
    auto result = run_mcp(R"({"id":1,"method":"ping"})"
                          "\n"
                          "{\"id\":2,\"method\":\"p\xFFing\"}\n"
                          "\xFF\n"
                          R"({"id":3,"method":"ping"})"
                          "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    auto const invalid = parse_error_reply("stream did not contain valid UTF-8");
    EXPECT_EQ(result.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n"
            + invalid + invalid + R"({"id":3,"jsonrpc":"2.0","result":{}})"
                                  "\n");
    EXPECT_EQ(result.err, MALFORMED + "stream did not contain valid UTF-8\n" + MALFORMED + "stream did not contain valid UTF-8\n");
}

// Ids come back as written: a number as its own text, never rounded through
// a double; a text as that text.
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
        { R"({"id":1.50,"method":"ping"})", "1.50" },
        { R"({"id":1E2,"method":"ping"})", "1E2" },
        { R"({"id":-0,"method":"ping"})", "-0" },
        { R"({"id":"123456789012345678901234567890","method":"ping"})", R"("123456789012345678901234567890")" },
        { R"({ "method" : "ping" , "id" : 12345678901234567890123 })", "12345678901234567890123" },
        { R"({"params":{"id":5,"s":"\"id\":6"},"\u0069d":1e30,"method":"ping"})", "1e30" },
        { R"({"id":1,"method":"ping","id":123456789012345678901234567890})", "123456789012345678901234567890" },
    };
    for (auto const& c : cases) {
        auto result = run_mcp(c.request + "\n");
        EXPECT_EQ(result.status, 0) << c.request << "\n"
                                    << result.err;
        EXPECT_EQ(result.out, R"({"id":)" + c.id + R"(,"jsonrpc":"2.0","result":{}})"
                                                   "\n")
            << c.request;
    }
    auto result = run_mcp(R"({"id":123456789012345678901234567890,"method":"nope"})"
                          "\n");
    EXPECT_EQ(result.out, R"({"error":{"code":-32601,"message":"method not found: nope"},"id":123456789012345678901234567890,"jsonrpc":"2.0"})"
                          "\n");
}

TEST(McpServer, AClosedOutputEndsTheServerWithStatusOne)
{
    vorla::test::TempDir dir;
    vorla::test::write_file(dir / "input", R"({"id":1,"method":"ping"})"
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
