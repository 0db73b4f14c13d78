// `vorla mcp` driven by a client nobody here wrote: the official MCP
// TypeScript SDK's stdio client, installed by scripts/bootstrap.sh.
#include "vorla/mcp/mcp_docs.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Directory holding the SDK's node_modules and the client.mjs script that drives the server; fixed
// at build time.
std::filesystem::path const SDK_DIR = VORLA_MCP_SDK_DIR;

// True only when `node --version` runs and exits 0; any exception from run_process counts as no
// node, so the test skips instead of failing.
bool have_node()
{
    try {
        return vorla::test::run_process({ "node", "--version" }).status == 0;
    } catch (...) {
        return false;
    }
}

}

TEST(McpSdk, TheOfficialClientInitializesListsReadsAndCallsATool)
{
    if (!have_node())
        GTEST_SKIP() << "node is not installed (scripts/bootstrap.sh installs it)";
    // The SDK's package.json stands for a complete install; without it the test skips.
    if (!std::filesystem::exists(SDK_DIR / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
        GTEST_SKIP() << "@modelcontextprotocol/sdk is not installed in " << SDK_DIR.string() << " (run scripts/bootstrap.sh)";

    // A fresh HOME whose .vorla/up.log mixes a CRLF and an LF ending, so the logs tool has known
    // text to return.
    vorla::test::TempDir home;
    std::filesystem::create_directories(home / ".vorla");
    vorla::test::write_file(home / ".vorla" / "up.log", "first\r\nsecond\n");
    vorla::test::ProcessOptions options;
    options.env = { { "HOME", home.path().string() } };
    options.cwd = home.path();
    // client.mjs gets the server executable as its argument and prints one JSON object of what it
    // saw; the parse fails the test if the output holds anything else.
    auto run = vorla::test::run_process({ "node", (SDK_DIR / "client.mjs").string(), VORLA_EXECUTABLE }, options);
    ASSERT_EQ(run.status, 0) << run.err;
    auto seen = json::parse(run.out);

    EXPECT_EQ(seen["server"], (json { { "name", "vorla" }, { "version", "0.2.1" } }));
    EXPECT_EQ(seen["capabilities"], (json { { "tools", json::object() }, { "resources", json::object() } }));
    EXPECT_EQ(seen["instructions"], std::string(vorla::node::MCP_INSTRUCTIONS));
    EXPECT_EQ(seen["tools"], json::parse(R"(["vorla_diagnose","vorla_status","vorla_ls","vorla_check","vorla_up","vorla_down","vorla_logs"])"));
    EXPECT_EQ(seen["resources"], json::parse(R"(["vorla://docs/overview","vorla://docs/commands","vorla://docs/playbook"])"));
    EXPECT_EQ(seen["playbook"], (json::array({ { { "uri", "vorla://docs/playbook" }, { "mimeType", "text/markdown" }, { "text", std::string(vorla::node::DOC_PLAYBOOK) } } })));
    // The log "first\r\nsecond\n" comes back as "first\nsecond": the carriage return and the final
    // line feed are gone.
    EXPECT_EQ(seen["logs"], (json { { "content", { { { "type", "text" }, { "text", "first\nsecond" } } } }, { "isError", false } }));
    // The error as the SDK reports it, with its own "MCP error -32602:" prefix before the server's
    // message.
    EXPECT_EQ(seen["lone"], (json { { "code", -32602 }, { "message", R"(MCP error -32602: invalid params: a text with a lone surrogate (\ud800), which the server cannot take)" } }));
}
