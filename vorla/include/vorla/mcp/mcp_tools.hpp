#pragma once

#include "vorla/cli/cli.hpp"
#include "vorla/mcp/mcp_server.hpp"

#include <vorla-core/runtime.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The MCP tools: six run this executable's own node commands as a child
// process, one tails the detached agent's log.
namespace vorla::node {

// The seven tool descriptions, in the order tools/list shows them.
nlohmann::json mcp_tools_list();

// The answer to a tools/call request's params. A call that names no tool of
// the list, or whose arguments do not fit that tool's inputSchema, runs
// nothing and is answered -32602 (the arguments as `rules` say). Otherwise
// the tool runs: its child is given the global options of `cli`, the
// server's own command line, with a "file" argument of the call in place of
// its node file, and whatever fails then is a result with "isError" true.
core::Task<McpOutcome> call_mcp_tool(nlohmann::json const& params, Cli const& cli, McpRules const& rules);

struct SelfRun {
    bool success = false;
    std::string text; // standard output, then standard error
};

// Variables set (a value) or removed (nullopt) on top of the inherited environment.
using ChildEnvironment = std::map<std::string, std::optional<std::string>>;

// Runs this executable with the arguments (environment, working directory and
// standard input inherited, both output streams captured) and waits for it.
core::Task<SelfRun> run_self(std::vector<std::string> const& arguments, ChildEnvironment const& environment = {});

// The last 60 lines of ~/.vorla/up.log as they are (a tool's result escapes
// them), or a text saying why there are none; and when the last line is
// longer than what is read of the log's end, how many of its bytes before
// the text are left out.
struct LogTail {
    std::string text;
    std::uintmax_t line_left_out = 0;
};
LogTail tail_up_log();

}
