/*
 * Tests the text helpers. It covers trimming by the Unicode White_Space property, validating
 * UTF-8, and escaping controls and characters that show nothing, in a plain form or a JSON form.
 * It also covers finding the longest tail whose escaped form fits a given room, and writing a
 * double with the fewest digits. escape_control is run beside has_control_character on the same
 * inputs. The latter flags controls and invisible characters but not bytes that fail to decode,
 * which are escaped all the same.
 */
#include "vorla-core/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vorla::core {

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Non-ASCII white space is removed only when its whole encoded character is there. A lone
    // undecodable byte is not white space, so it stays once its blanks are removed.
    Case const cases[] = {
        { "", "" },
        { "abc", "abc" },
        { " \t\n\v\f\r abc \t\n\v\f\r", "abc" },
        { "  a b  ", "a b" },
        { "\u0085\u00a0\u1680x\u2000\u200a", "x" },
        { "\u2028\u2029\u202f\u205f\u3000x\u3000", "x" },
        { "\u00a0\u2005\u3000", "" },
        // Not White_Space: zero-width space, word joiner, BOM, U+200B.
        { "\u200bx\u200b", "\u200bx\u200b" },
        { "\ufeffx\u2060", "\ufeffx\u2060" },
        // A look-alike byte inside another character is not a blank.
        { "x\u0120", "x\u0120" },
        { "  \xff  ", "\xff" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(trim_white_space(c.input), c.expected) << "input: " << c.input;
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly)
{
    struct Case {
        std::string input;
        bool valid;
    };
    // Each ill-formed case is a different way to fail, and a single bad byte anywhere makes the
    // whole text invalid.
    Case const cases[] = {
        { "", true },
        { "plain", true },
        { "vorla \u2014 \U0001f600", true },
        { "\xff", false },
        { "\xc3", false },             // cut short
        { "\xc0\xaf", false },         // overlong
        { "\xed\xa0\x80", false },     // surrogate
        { "\xf4\x90\x80\x80", false }, // above U+10FFFF
        { "a\x80"
          "b",
            false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << "input: " << c.input;
}

TEST(EscapeControl, WritesControlsAndUndecodableBytesAsEscapesAndKeepsTheRest)
{
    struct Case {
        std::string input;
        std::string escaped;
        bool has_control;
    };
    Case const cases[] = {
        { "home-box_1", "home-box_1", false },
        { "caf\u00e9 \u2014 \U0001f600 a\\b", "caf\u00e9 \u2014 \U0001f600 a\\b", false },
        { "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07", true },
        { "row\nfake row", "row\\x0afake row", true },
        { "tab\there\r", "tab\\x09here\\x0d", true },
        { "del\x7f", "del\\x7f", true },
        { "csi\u009b2J", "csi\\u009b2J", true }, // C1 control, written as UTF-8
        { "raw\x9b"
          "2J",
            "raw\\x9b2J", false }, // the same byte alone is no UTF-8
        { std::string("nul\0x", 5), "nul\\x00x", true },
        { "\u00a0\u0085", "\u00a0\\u0085", true },
        { "evil\u202egnp.exe", "evil\\u202egnp.exe", true }, // right-to-left override
        { "\u061c\u200e\u200f\u202a\u202d\u2066\u2069", "\\u061c\\u200e\\u200f\\u202a\\u202d\\u2066\\u2069", true },
        // Characters that show nothing: a tag run spells a hidden text after "ok".
        { "ok\U000e0063\U000e007f", "ok\\U000e0063\\U000e007f", true },
        { "a\u200b\u200d\u2060\u2064\u206a\u206f", "a\\u200b\\u200d\\u2060\\u2064\\u206a\\u206f", true },
        { "\u00ad\u034f\u115f\u17b4\u180e\u3164\ufe0f\uffa0\ufff9\ufeff",
            "\\u00ad\\u034f\\u115f\\u17b4\\u180e\\u3164\\ufe0f\\uffa0\\ufff9\\ufeff", true },
        { "\u2028\u2029\U0001d173\U000e0100\U000e0fff", "\\u2028\\u2029\\U0001d173\\U000e0100\\U000e0fff", true },
        // Their neighbours show and stay.
        { "\u00ac\u00ae\u200a\u2010\u2027\u205f\u3163\ufdff\ufe10\ufffc\U0001d172\U000e1000",
            "\u00ac\u00ae\u200a\u2010\u2027\u205f\u3163\ufdff\ufe10\ufffc\U0001d172\U000e1000", false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(escape_control(c.input), c.escaped) << "input: " << c.input;
        // The same input must be flagged exactly where the expected escape shows a control or
        // invisible character, and the lone-byte case shows that a bad byte alone is not flagged.
        EXPECT_EQ(has_control_character(c.input), c.has_control) << "input: " << c.input;
    }
}

TEST(EscapeControl, KeepsLineFeedsWhereAskedAndWritesJsonEscapesThatStillParse)
{
    // With LineFeeds::Kept a line feed passes through unchanged, but a carriage return is still
    // escaped.
    EXPECT_EQ(escape_control("a\nb\rc", LineFeeds::Kept), "a\nb\\x0dc");
    EXPECT_FALSE(has_control_character("two\nlines", LineFeeds::Kept));
    // Kept line feeds do not hide another invisible character in the same text.
    EXPECT_TRUE(has_control_character("two\nlines\u200b", LineFeeds::Kept));

    std::string const raw = "{\"k\":\"del\x7f zw\u200b tag\U000e0041 bad\xff\"}\n";
    std::string const escaped = escape_control(raw, LineFeeds::Kept, EscapeForm::Json);
    EXPECT_EQ(escaped, "{\"k\":\"del\\u007f zw\\u200b tag\\udb40\\udc41 bad\\ufffd\"}\n");
    // Parsing gives back each escaped character as itself, with the bad byte replaced by U+FFFD.
    auto const parsed = nlohmann::json::parse(escaped);
    EXPECT_EQ(parsed["k"], "del\x7f zw\u200b tag\U000e0041 bad\ufffd");
}

// The end that fits is found from the front, as escape_control decodes:
// whole characters and undecodable bytes, each at its escaped size.
TEST(EscapedEndStart, FindsTheLongestEndWhoseEscapedFormFits)
{
    struct Case {
        std::string text;
        std::size_t room;
        EscapeForm form;
        std::size_t start;
    };
    // start is a byte offset into text, and room counts bytes of the escaped form. For "a\x1bb" in
    // 5, ESC's escape takes 4 and "b" 1, so the tail starts at byte 1; in 4 only "b" fits, so it
    // starts at 2. A tail that cannot fit at all starts at the text's length.
    std::vector<Case> const cases {
        { "abc", 3, EscapeForm::Text, 0 },
        { "abc", 2, EscapeForm::Text, 1 },
        { "abc", 0, EscapeForm::Text, 3 },
        { "", 0, EscapeForm::Text, 0 },
        // "\x1b" is four, "\u200b" six, "\U000e0041" ten; in JSON twelve.
        { "a\x1b"
          "b",
            5, EscapeForm::Text, 1 },
        { "a\x1b"
          "b",
            4, EscapeForm::Text, 2 },
        { "a\u200bb", 7, EscapeForm::Text, 1 },
        { "a\u200bb", 6, EscapeForm::Text, 4 },
        { "a\U000e0041", 10, EscapeForm::Text, 1 },
        { "a\U000e0041", 9, EscapeForm::Text, 5 },
        { "a\U000e0041", 12, EscapeForm::Json, 1 },
        { "a\U000e0041", 11, EscapeForm::Json, 5 },
        // Not cut inside a character shown as itself.
        { "a\u20ac", 2, EscapeForm::Text, 4 },
        { "a\u20ac", 3, EscapeForm::Text, 1 },
        // A sequence cut short is bytes of their own: "\xe2" and "\x82",
        // or "\ufffd" each in JSON.
        { "\xE2\x82"
          "b",
            5, EscapeForm::Text, 1 },
        { "\xE2\x82"
          "b",
            7, EscapeForm::Json, 1 },
        { "\xE2\x82"
          "b",
            13, EscapeForm::Json, 0 },
        // A line feed is one where it is kept.
        { "a\nb", 2, EscapeForm::Text, 1 },
    };
    for (auto const& c : cases) {
        // Checks the result directly as well: escaping the found tail never goes over the room.
        EXPECT_EQ(escaped_end_start(c.text, c.room, LineFeeds::Kept, c.form), c.start) << c.text << " in " << c.room;
        EXPECT_LE(escape_control(std::string_view(c.text).substr(c.start), LineFeeds::Kept, c.form).size(), c.room) << c.text;
    }
    // Where line feeds are escaped, "\n" costs four bytes, so only "b" fits in 2.
    EXPECT_EQ(escaped_end_start("a\nb", 2, LineFeeds::Escaped), 2u);
}

TEST(FloatText, WritesTheShortestDigitsWithAPointOrAnExponent)
{
    // Whole values keep ".0", and plain decimals are written from 1e-5 up to 1e15. Outside that
    // range the exponent form is used, with no "+" sign and no leading zeros.
    std::pair<double, std::string> const cases[] = {
        { 80.0, "80.0" },
        { 80.5, "80.5" },
        { -0.0, "-0.0" },
        { 0.001, "0.001" },
        { 0.0001, "0.0001" },
        { 0.00001, "0.00001" },
        { 0.000001, "1e-6" },
        { 1.5e-7, "1.5e-7" },
        { 1e15, "1000000000000000.0" },
        { 1e16, "1e16" },
        { 1.2345678901234568e17, "1.2345678901234568e17" },
        { 1e300, "1e300" },
        { std::numeric_limits<double>::quiet_NaN(), "NaN" },
        { std::numeric_limits<double>::infinity(), "inf" },
        { -std::numeric_limits<double>::infinity(), "-inf" },
    };
    for (auto const& [value, text] : cases)
        EXPECT_EQ(float_text(value), text) << text;
}

}
