#pragma once

#include <vorla-core/text.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorla::node {

// A JSON-RPC error: the failure result of an MCP method.
struct McpError {
    std::int64_t code;
    std::string message;
};

inline constexpr std::int64_t MCP_PARSE_ERROR = -32700;
inline constexpr std::int64_t MCP_INVALID_REQUEST = -32600;
inline constexpr std::int64_t MCP_METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t MCP_INVALID_PARAMS = -32602;
inline constexpr std::int64_t MCP_INTERNAL_ERROR = -32603;

// What a method gives back: its result, or the error the reply carries instead.
using McpOutcome = std::variant<nlohmann::json, McpError>;

// The protocol versions whose rules the server follows, newest first. A
// client asking for any other is answered with the newest.
inline constexpr std::array<std::string_view, 4> MCP_PROTOCOL_VERSIONS {
    "2025-11-25",
    "2025-06-18",
    "2025-03-26",
    "2024-11-05",
};

// Where the versions served differ.
struct McpRules {
    std::string_view version;
    // Only 2025-03-26 has JSON-RPC batches.
    bool batches = false;
    // From 2025-11-25 on, arguments that do not fit a tool's schema are a
    // tool result with "isError", which the model sees and can correct;
    // before, they are the protocol error -32602.
    bool argument_errors_are_results = false;
};

// The rules of a version of MCP_PROTOCOL_VERSIONS; any other gets the newest's.
McpRules mcp_rules(std::string_view version);

// A text as the server writes it, in a tool's text, a resource, an error's
// message or on standard error: every character of the core's table of
// those never written raw (controls but the line feed, separators, every
// format character and default-ignorable one, such as the tag characters
// that can spell an instruction no reader sees) escaped as
// core::escape_control writes it ("\x1b", "\u200b", "\U000e0041"), so that
// the client's model and terminal see them as text. One escaping for every
// text, so that the same character always looks the same; a text that is
// JSON takes JSON escapes ("\u007f"), so that it still parses.
std::string shown_to_client(std::string_view text, core::EscapeForm form = core::EscapeForm::Text);

// Whether a JSON number, as written (well-formed), is an integer: 12, -0, 1E2
// and 1.50e1 are; 1.5, 1e-1 and 1.25e-9223372036854775807 are not. An id
// must be one.
bool is_integer_text(std::string_view number);

}
