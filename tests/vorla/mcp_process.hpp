#pragma once

#include "test_support.hpp"

#include <string>
#include <string_view>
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
    // Characters that show nothing at all: tag characters (which spell an
    // instruction only a model reads), zero-width ones, the soft hyphen,
    // variation selectors and fillers.
    { "\xF3\xA0\x80\x81", "\\U000e0001" },
    { "\xF3\xA0\x80\xA0", "\\U000e0020" },
    { "\xF3\xA0\x81\xBF", "\\U000e007f" },
    { "\xE2\x80\x8B", "\\u200b" },
    { "\xE2\x80\x8D", "\\u200d" },
    { "\xE2\x81\xA0", "\\u2060" },
    { "\xE2\x81\xA4", "\\u2064" },
    { "\xE2\x81\xAA", "\\u206a" },
    { "\xE2\x81\xAF", "\\u206f" },
    { "\xE1\xA0\x8E", "\\u180e" },
    { "\xC2\xAD", "\\u00ad" },
    { "\xEF\xBF\xB9", "\\ufff9" },
    { "\xEF\xBF\xBB", "\\ufffb" },
    { "\xEF\xB8\x8F", "\\ufe0f" },
    { "\xE3\x85\xA4", "\\u3164" },
    { "\xE1\x85\x9F", "\\u115f" },
    { "\xCD\x8F", "\\u034f" },
    { "\xE1\x9E\xB4", "\\u17b4" },
    { "\xF0\x9D\x85\xB3", "\\U0001d173" },
};

// The text spelled in tag characters (U+E0020 to U+E007E), which show
// nothing, for ASCII text.
inline std::string in_tag_characters(std::string_view ascii)
{
    std::string tags;
    for (char c : ascii) {
        char32_t const tag = 0xE0000 + static_cast<unsigned char>(c);
        tags += static_cast<char>(0xF0 | (tag >> 18));
        tags += static_cast<char>(0x80 | ((tag >> 12) & 0x3F));
        tags += static_cast<char>(0x80 | ((tag >> 6) & 0x3F));
        tags += static_cast<char>(0x80 | (tag & 0x3F));
    }
    return tags;
}

}
