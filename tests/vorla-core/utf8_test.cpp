/*
 * Tests the two UTF-8 readers. decode_utf8 gives the code point and byte length of the first
 * character only when it is well formed. loose_utf8_length gives how many bytes the lead byte
 * announces, cut at the first byte that is not a continuation, so text that is not well formed can
 * still be stepped through one unit at a time.
 */
#include "vorla-core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using vorla::core::decode_utf8;
using vorla::core::loose_utf8_length;

TEST(DecodeUtf8, ReadsTheCharacterAtTheStartOrNothingWhenIllFormed)
{
    struct Case {
        std::string input;
        char32_t code_point; // 0: ill-formed
        std::size_t length;
    };
    // The edges of the ranges are tried: U+10FFFF and U+D7FF decode, and one step past each is
    // refused. Only the first character counts, so "a" followed by more text reads as length 1.
    Case const cases[] = {
        { "a\xc3\xa9", U'a', 1 },
        { "\xc3\xa9x", 0xe9, 2 },
        { "\xe2\x80\x94", 0x2014, 3 },
        { "\xf0\x9f\x98\x80", 0x1f600, 4 },
        { "\xf4\x8f\xbf\xbf", 0x10ffff, 4 },
        { "\xed\x9f\xbf", 0xd7ff, 3 },
        { "\xc1\xbf", 0, 0 },         // overlong two bytes
        { "\xe0\x9f\xbf", 0, 0 },     // overlong three bytes
        { "\xf0\x8f\xbf\xbf", 0, 0 }, // overlong four bytes
        { "\xed\xa0\x80", 0, 0 },     // surrogate
        { "\xf5\x80\x80\x80", 0, 0 }, // above U+10FFFF
        { "\xe2\x80", 0, 0 },         // cut short
        { "\xe2\x28\xa1", 0, 0 },     // not a continuation
        { "\x80", 0, 0 },
        { "", 0, 0 },
    };
    for (auto const& c : cases) {
        auto const decoded = decode_utf8(c.input);
        if (c.length == 0) {
            EXPECT_FALSE(decoded) << c.input;
            continue;
        }
        ASSERT_TRUE(decoded) << c.input;
        EXPECT_EQ(decoded->code_point, c.code_point) << c.input;
        EXPECT_EQ(decoded->length, c.length) << c.input;
    }
}

TEST(LooseUtf8Length, TakesTheContinuationsTheLeadAnnouncesWhetherWellFormedOrNot)
{
    // A lead byte beyond the four-byte forms still takes only four of the five bytes here, and a
    // length is never below one, so stepping always moves on.
    std::pair<std::string, std::size_t> const cases[] = {
        { "ab", 1 },
        { "\xe2\x82\xac!", 3 },
        { "\xc0\x80", 2 }, // overlong, still one character
        { "\xe2\x82"
          "a",
            2 }, // cut short by a non-continuation
        { "\xf8\x80\x80\x80\x80", 4 },
        { "\x80\x80", 1 }, // a stray continuation stands alone
        { "\xe2", 1 },
    };
    // Input of at least one byte is given in every case, so each length is at least 1.
    for (auto const& [input, length] : cases)
        EXPECT_EQ(loose_utf8_length(input), length) << input;
}
