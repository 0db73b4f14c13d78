#pragma once

#include "test_support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vorla::test {

// One `vorla mcp` run to its end, with input as its standard input.
inline ProcessResult run_mcp(std::string input)
{
    ProcessOptions options;
    options.input = std::move(input);
    return run_vorla({ "mcp" }, options);
}

// Characters a client's terminal or model could act on, or that reorder or
// hide the text after them, each with the one form the server writes it in,
// in any text.
struct ShownCharacter {
    std::string raw;
    std::string escaped;
};

inline std::vector<ShownCharacter> const SHOWN_ESCAPED {
    { "\x1b", "\\x1b" },
    { "\x07", "\\x07" },
    { "\x7f", "\\x7f" },
    { "\xC2\x9B", "\\u009b" },
    { "\xC2\x85", "\\u0085" },
    { "\xE2\x80\xA8", "\\u2028" },
    { "\xE2\x80\xA9", "\\u2029" },
    { "\xE2\x80\xAE", "\\u202e" },
    { "\xEF\xBB\xBF", "\\ufeff" },
};

}
