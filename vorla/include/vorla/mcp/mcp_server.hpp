#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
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

// What a method gives back: its result, or the error the reply carries instead.
using McpOutcome = std::variant<nlohmann::json, McpError>;

}
