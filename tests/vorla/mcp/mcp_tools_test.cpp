#include "vorla/mcp/mcp_tools.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <unistd.h>

using nlohmann::json;
using vorla::test::run_vorla;

namespace {

// The tools run /proc/self/exe, which in this test is the test program
// itself. Started with FAKE_VORLA_RECORD set, it plays vorla: it records its
// arguments, prints the given texts and ends as told, before any test runs.
std::vector<std::string> own_arguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    arguments.erase(arguments.begin());
    return arguments;
}

[[maybe_unused]] int const fake_vorla = [] {
    char const* record = std::getenv("FAKE_VORLA_RECORD");
    if (!record)
        return 0;
    std::ofstream(record) << json(own_arguments()).dump();
    auto text = [](char const* name) { char const* value = std::getenv(name); return std::string(value ? value : ""); };
    std::cout << text("FAKE_VORLA_OUT") << std::flush;
    std::cerr << text("FAKE_VORLA_ERR") << std::flush;
    std::string end = text("FAKE_VORLA_END");
    if (end == "signal")
        std::raise(SIGKILL);
    std::_Exit(end.empty() ? 0 : std::atoi(end.c_str()));
}();

struct Fake {
    std::string out;
    std::string err;
    std::string end; // an exit status, or "signal"
};

struct Call {
    json result;
    std::optional<json> arguments; // of the child, when one ran
};

Call call_tool(json const& params, Fake const& fake = {})
{
    vorla::test::TempDir dir;
    auto record = (dir / "arguments").string();
    ::setenv("FAKE_VORLA_RECORD", record.c_str(), 1);
    ::setenv("FAKE_VORLA_OUT", fake.out.c_str(), 1);
    ::setenv("FAKE_VORLA_ERR", fake.err.c_str(), 1);
    ::setenv("FAKE_VORLA_END", fake.end.c_str(), 1);
    Call call;
    vorla::core::Runtime runtime;
    runtime.block_on([&]() -> vorla::core::Task<> { call.result = co_await vorla::node::call_mcp_tool(params); });
    for (auto name : { "FAKE_VORLA_RECORD", "FAKE_VORLA_OUT", "FAKE_VORLA_ERR", "FAKE_VORLA_END" })
        ::unsetenv(name);
    if (std::filesystem::exists(record))
        call.arguments = json::parse(vorla::test::read_file(record));
    return call;
}

json text_result(std::string const& text, bool is_error)
{
    return { { "content", { { { "type", "text" }, { "text", text } } } }, { "isError", is_error } };
}

std::string const REFUSAL = "refused: set \"confirm\": true to bring the node/service down "
                            "(this withdraws routes and, without a service, the tunnel).";

}

TEST(McpTools, ToolCallsRunTheMatchingCommandLine)
{
    struct Case {
        json params;
        std::vector<std::string> arguments;
    };
    std::vector<Case> const cases {
        { { { "name", "vorla_diagnose" } }, { "diagnose", "--json" } },
        { { { "name", "vorla_diagnose" }, { "arguments", { { "file", "site/vorla.yml" } } } }, { "--file", "site/vorla.yml", "diagnose", "--json" } },
        { { { "name", "vorla_status" }, { "arguments", { { "file", "a b.yml" } } } }, { "--file", "a b.yml", "ps" } },
        { { { "name", "vorla_status" } }, { "ps" } },
        { { { "name", "vorla_ls" }, { "arguments", { { "file", "x.yml" } } } }, { "ls" } },
        { { { "name", "vorla_check" }, { "arguments", { { "file", "x.yml" } } } }, { "--file", "x.yml", "check" } },
        { { { "name", "vorla_up" }, { "arguments", { { "file", "/p/v.yml" } } } }, { "--file", "/p/v.yml", "up", "-d" } },
        { { { "name", "vorla_up" } }, { "up", "-d" } },
        { { { "name", "vorla_up" }, { "arguments", { { "file", 7 } } } }, { "up", "-d" } },
        { { { "name", "vorla_up" }, { "arguments", "file" } }, { "up", "-d" } },
        { { { "name", "vorla_down" }, { "arguments", { { "confirm", true }, { "service", "web" }, { "file", "x.yml" } } } }, { "down", "web" } },
        { { { "name", "vorla_down" }, { "arguments", { { "confirm", true } } } }, { "down" } },
        { { { "name", "vorla_down" }, { "arguments", { { "confirm", true }, { "service", 3 } } } }, { "down" } },
    };
    for (auto const& c : cases) {
        auto call = call_tool(c.params);
        ASSERT_TRUE(call.arguments) << c.params.dump();
        EXPECT_EQ(*call.arguments, json(c.arguments)) << c.params.dump();
        std::string line;
        for (auto const& argument : c.arguments)
            line += (line.empty() ? "" : " ") + argument;
        EXPECT_EQ(call.result, text_result("(`vorla " + line + "` produced no output)", false)) << c.params.dump();
    }
}

TEST(McpTools, RefusedAndUnknownCallsStartNoChild)
{
    struct Case {
        json params;
        std::string text;
    };
    std::vector<Case> const cases {
        { { { "name", "vorla_down" } }, REFUSAL },
        { { { "name", "vorla_down" }, { "arguments", json::object() } }, REFUSAL },
        { { { "name", "vorla_down" }, { "arguments", { { "confirm", false }, { "service", "web" } } } }, REFUSAL },
        { { { "name", "vorla_down" }, { "arguments", { { "confirm", "true" } } } }, REFUSAL },
        { { { "name", "vorla_down" }, { "arguments", { { "confirm", 1 } } } }, REFUSAL },
        { { { "name", "vorla_down" }, { "arguments", json::array({ true }) } }, REFUSAL },
        { { { "name", "VORLA_LS" } }, "unknown tool: VORLA_LS" },
        { { { "name", "vorla_shell" } }, "unknown tool: vorla_shell" },
        { { { "name", 5 } }, "unknown tool: " },
        { { { "arguments", { { "confirm", true } } } }, "unknown tool: " },
        { json::array({ "vorla_ls" }), "unknown tool: " },
        { "vorla_ls", "unknown tool: " },
    };
    EXPECT_EQ(REFUSAL.size(), 119u);
    for (auto const& c : cases) {
        auto call = call_tool(c.params);
        EXPECT_FALSE(call.arguments) << c.params.dump();
        EXPECT_EQ(call.result, text_result(c.text, true)) << c.params.dump();
    }
}

TEST(McpTools, CombinesTheChildsStreamsAndReportsItsFailure)
{
    struct Case {
        Fake fake;
        std::string text;
        bool is_error;
    };
    std::vector<Case> const cases {
        { { "a\n", "b\n", "0" }, "a\n\nb\n", false },
        { { "a", "b", "0" }, "a\nb", false },
        { { " \n \n", "message\n", "0" }, " \n \nmessage\n", false },
        { { "only out\n", "", "0" }, "only out\n", false },
        { { "out\n", " \n\t", "0" }, "out\n", false },
        { { "", "Error: no edge\n", "1" }, "Error: no edge\n", true },
        { { "half", "", "3" }, "half", true },
        { { "", "", "0" }, "(`vorla ls` produced no output)", false },
        { { "  \n", "\xE3\x80\x80", "0" }, "(`vorla ls` produced no output)", false },
        { { "", "", "signal" }, "(`vorla ls` produced no output)", true },
        { { "bad \xFF byte", "", "0" }, "bad \xEF\xBF\xBD byte", false },
    };
    for (auto const& c : cases) {
        auto call = call_tool({ { "name", "vorla_ls" } }, c.fake);
        EXPECT_EQ(call.result, text_result(c.text, c.is_error)) << c.fake.out << "|" << c.fake.err << "|" << c.fake.end;
    }
}

namespace {

// One request through a real `vorla mcp`; the reply's result.
json result_of(json const& request, vorla::test::ProcessOptions options = {})
{
    options.input = request.dump() + "\n";
    auto run = run_vorla({ "mcp" }, options);
    EXPECT_EQ(run.status, 0) << run.err;
    auto reply = json::parse(run.out);
    return reply.at("result");
}

vorla::test::ProcessOptions with_home(std::optional<std::string> home)
{
    vorla::test::ProcessOptions options;
    options.env = { { "HOME", std::move(home) } };
    return options;
}

}

TEST(McpTools, ListsTheSevenToolsExactly)
{
    vorla::test::ProcessOptions options;
    options.input = R"({"id":1,"method":"tools/list"})"
                    "\n";
    auto run = run_vorla({ "mcp" }, options);
    std::string const file = R"J({"properties":{"file":{"description":"Path to vorla.yml (default: ./vorla.yml)","type":"string"}},"required":[],"type":"object"})J";
    std::string const none = R"J({"properties":{},"required":[],"type":"object"})J";
    std::string const expected = R"J({"id":1,"jsonrpc":"2.0","result":{"tools":[)J"
        R"J({"description":"Run the full health + troubleshooting chain (edge, node, tunnel, DNS, TLS cert, HTTP, local backend) and return a per-check verdict with a concrete fix for each failure. CALL THIS FIRST whenever anything is wrong.","inputSchema":)J" + file + R"J(,"name":"vorla_diagnose"},)J"
        R"J({"description":"Show this node's services and their live status on the edge (like `vorla ps`).","inputSchema":)J" + file + R"J(,"name":"vorla_status"},)J"
        R"J({"description":"List every node and service the edge knows about.","inputSchema":)J" + none + R"J(,"name":"vorla_ls"},)J"
        R"J({"description":"Validate vorla.yml against the edge (allowed domains, conflicts) without changing anything.","inputSchema":)J" + file + R"J(,"name":"vorla_check"},)J"
        R"J({"description":"Bring this node online in the background: tunnel + announce services (mutating). Requires the tool to be installed with CAP_NET_ADMIN.","inputSchema":)J" + file + R"J(,"name":"vorla_up"},)J"
        R"J({"description":"Withdraw one service, or tear the whole node down (mutating, destructive). Requires confirm:true.","inputSchema":{"properties":{"confirm":{"description":"Must be true to proceed.","type":"boolean"},"service":{"description":"Service name to withdraw; omit to tear down the whole node.","type":"string"}},"required":["confirm"],"type":"object"},"name":"vorla_down"},)J"
        R"J({"description":"Tail the local agent log (~/.vorla/up.log) from a backgrounded `vorla up`.","inputSchema":)J" + none + R"J(,"name":"vorla_logs"})J"
        R"J(]}})J"
        "\n";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}

TEST(McpTools, AFailingVorlaChildIsAToolErrorNotARpcError)
{
    // No credentials and no node file: `vorla ls` cannot find an edge and fails.
    vorla::test::TempDir home;
    vorla::test::ProcessOptions options;
    options.env = { { "HOME", home.path().string() }, { "VORLA_FILE", (home / "vorla.yml").string() } };
    options.cwd = home.path();
    auto result = result_of({ { "id", 1 }, { "method", "tools/call" }, { "params", { { "name", "vorla_ls" } } } }, options);
    EXPECT_EQ(result.at("isError"), true);
    std::string text = result.at("content").at(0).at("text");
    EXPECT_TRUE(text.starts_with("Error: ")) << text;
}

TEST(McpTools, TailsTheAgentLog)
{
    std::string hundred;
    for (int i = 1; i <= 100; ++i)
        hundred += "line " + std::to_string(i) + "\n";
    std::string last_sixty;
    for (int i = 41; i <= 100; ++i)
        last_sixty += (i == 41 ? "" : "\n") + ("line " + std::to_string(i));
    struct Case {
        std::optional<std::string> log; // nullopt: no file
        std::string text;
    };
    std::vector<Case> const cases {
        { hundred, last_sixty },
        { "a\nb\nc\n", "a\nb\nc" },
        { "a\r\nb\r\nc", "a\nb\nc" },
        { "a\rb\r", "a\rb\r" },
        { "", "(log is empty)" },
        { "\n", "" },
        { "\n\nx\n\n", "\n\nx\n" },
        { "bad \xFF\n", "no log at {} (nothing has run `vorla up -d` yet)" },
        { std::nullopt, "no log at {} (nothing has run `vorla up -d` yet)" },
    };
    for (auto const& c : cases) {
        vorla::test::TempDir home;
        auto log = home / ".vorla" / "up.log";
        if (c.log) {
            std::filesystem::create_directories(log.parent_path());
            vorla::test::write_file(log, *c.log);
        }
        std::string expected = c.text;
        if (auto at = expected.find("{}"); at != std::string::npos)
            expected.replace(at, 2, log.string());
        auto result = result_of({ { "id", 1 }, { "method", "tools/call" }, { "params", { { "name", "vorla_logs" } } } },
            with_home(home.path().string()));
        EXPECT_EQ(result, text_result(expected, false)) << (c.log ? *c.log : "(no file)");
    }
}

TEST(McpTools, LogsWithoutHomeSayWhy)
{
    auto result = result_of({ { "id", 1 }, { "method", "tools/call" }, { "params", { { "name", "vorla_logs" } } } },
        with_home(std::nullopt));
    EXPECT_EQ(result, text_result("cannot locate ~/.vorla: HOME is not set; cannot locate ~/.vorla", false));
}
