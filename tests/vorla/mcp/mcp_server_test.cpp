// The line protocol of `vorla mcp`, driven through the real executable.
#include "mcp_process.hpp"
#include "test_support.hpp"

#include <vorla-core/child_process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using vorla::test::run_mcp;

namespace {

std::string const MALFORMED = "vorla mcp: ignoring malformed JSON: ";

}

TEST(McpServer, AnswersEachLineByTheProtocolRules)
{
    struct Case {
        char const* name;
        std::string input;
        std::string output;
        bool malformed = false; // one diagnostic on standard error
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
        { "not objects", "[" R"({"id":1,"method":"ping"})" "]\n5\n\"ping\"\nnull\n", "" },
        { "blank lines", "\n   \n\t \r\n\xC2\xA0\xE3\x80\x80\n", "" },
        { "unicode white space around a message", "\xE3\x80\x80\t" R"({"id":1,"method":"ping"})" "\xC2\xA0 \n", pong },
        { "two objects on a line", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})"
                                   "\n",
            "", true },
        { "text after an object", R"({"id":1,"method":"ping"}x)"
                                  "\n",
            "", true },
        { "cut short", R"({"id":1,"method":)"
                       "\n"
                       R"({"id":1,"method":"ping"})"
                       "\n",
            pong, true },
        { "CRLF", R"({"id":1,"method":"ping"})"
                  "\r\n"
                  R"({"id":2,"method":"ping"})"
                  "\r\n",
            pong + R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n" },
        { "last line without line feed", R"({"id":1,"method":"ping"})", pong },
        { "a line far longer than one read", R"({"id":1,"method":"ping","params":{"pad":")" + long_text + "\"}}\n", pong },
        { "nesting of 128 levels", R"({"id":1,"method":"ping","params":)" + std::string(127, '[') + std::string(127, ']') + "}\n", pong },
        { "nesting far deeper", R"({"id":1,"method":"ping","params":)" + std::string(200000, '[') + std::string(200000, ']') + "}\n", "", true },
        { "empty input", "", "" },
    };
    for (auto const& c : cases) {
        auto result = run_mcp(c.input);
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.err;
        EXPECT_EQ(result.out, c.output) << c.name;
        if (c.malformed) {
            EXPECT_EQ(result.err.find(MALFORMED), 0u) << c.name << "\n" << result.err;
            EXPECT_EQ(result.err.find(MALFORMED, 1), std::string::npos) << c.name << "\n" << result.err;
            EXPECT_TRUE(result.err.ends_with("\n")) << c.name;
        } else {
            EXPECT_EQ(result.err, "") << c.name;
        }
    }
}

TEST(McpServer, InvalidUtf8EndsTheServerWithStatusOneAfterEarlierReplies)
{
    auto result = run_mcp(R"({"id":1,"method":"ping"})"
                      "\n"
                      "{\"id\":2,\"method\":\"p\xFFing\"}\n"
                      R"({"id":3,"method":"ping"})"
                      "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(result.err, "Error: stream did not contain valid UTF-8\n");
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
