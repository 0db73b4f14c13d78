#pragma once

#include "vorla/mcp/mcp_server.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

// The fixed content of the MCP server: the initialize result with its
// instructions, and the built-in Markdown documents.
namespace vorla::node {

extern std::string_view const MCP_INSTRUCTIONS;
extern std::string_view const DOC_OVERVIEW;
extern std::string_view const DOC_COMMANDS;
extern std::string_view const DOC_PLAYBOOK;

// The initialize result: the client's protocolVersion when the server
// follows that version's rules, else the newest it does. Nothing else of
// params is read.
nlohmann::json mcp_initialize(nlohmann::json const& params);

// The three resource records, always in the same order.
nlohmann::json mcp_resources_list();

// The document whose URI equals params' "uri" byte for byte, or -32602
// "unknown resource: {}".
McpOutcome mcp_resources_read(nlohmann::json const& params);

}
