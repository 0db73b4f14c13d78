/*
 * Classifies and escapes text for display. A sorted range table marks code points that are never
 * shown raw, and only line feeds depend on the caller's choice. Escapes come in a C-like form or a
 * JSON form. escaped_piece and escape_size mirror the byte counts escape_control writes, so
 * escaped_end_start can find the longest tail whose escaped form fits a budget. White-space
 * trimming and float formatting with a fixed decimal layout complete the set.
 */
#include "vorla-core/text.hpp"

#include "vorla-core/utf8.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace vorla::core {

namespace {

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
        return true;
    default:
        // Beyond the listed ones, the block from U+2000 through U+200A counts as white space.
        return c >= 0x2000 && c <= 0x200a;
    }
}

// The ranges of the table, sorted, from Unicode 15's UnicodeData (Cf) and
// DerivedCoreProperties (Default_Ignorable_Code_Point), with the controls.
struct CodeRange {
    char32_t first;
    char32_t last;
};
// Ranges are inclusive, sorted by first and non-overlapping, as the binary search in
// is_never_shown_raw requires. Line feed (0x0a) is left out; is_escaped decides it separately.
constexpr CodeRange NEVER_SHOWN_RAW[] = {
    { 0x0000, 0x0009 },
    { 0x000b, 0x001f },
    { 0x007f, 0x009f },
    { 0x00ad, 0x00ad },
    { 0x034f, 0x034f },
    { 0x0600, 0x0605 },
    { 0x061c, 0x061c },
    { 0x06dd, 0x06dd },
    { 0x070f, 0x070f },
    { 0x0890, 0x0891 },
    { 0x08e2, 0x08e2 },
    { 0x115f, 0x1160 },
    { 0x17b4, 0x17b5 },
    { 0x180b, 0x180f },
    { 0x200b, 0x200f },
    { 0x2028, 0x202e },
    { 0x2060, 0x206f },
    { 0x3164, 0x3164 },
    { 0xfe00, 0xfe0f },
    { 0xfeff, 0xfeff },
    { 0xffa0, 0xffa0 },
    { 0xfff0, 0xfffb },
    { 0x110bd, 0x110bd },
    { 0x110cd, 0x110cd },
    { 0x13430, 0x1343f },
    { 0x1bca0, 0x1bca3 },
    { 0x1d173, 0x1d17a },
    { 0xe0000, 0xe0fff },
};

bool is_escaped(char32_t c, LineFeeds line_feeds)
{
    // A line feed is escaped only when asked for; everything else goes by the table, so tab is
    // always escaped.
    return c == '\n' ? line_feeds == LineFeeds::Escaped : is_never_shown_raw(c);
}

void append_escape(std::string& out, char32_t c, EscapeForm form)
{
    auto const to = std::back_inserter(out);
    auto const code = static_cast<std::uint32_t>(c);
    if (form == EscapeForm::Json) {
        if (code < 0x10000) {
            fmt::format_to(to, FMT_COMPILE("\\u{:04x}"), code);
        } else {
            auto const offset = code - 0x10000;
            fmt::format_to(to, FMT_COMPILE("\\u{:04x}\\u{:04x}"), 0xd800 + (offset >> 10), 0xdc00 + (offset & 0x3ff));
        }
    } else if (code < 0x80) {
        fmt::format_to(to, FMT_COMPILE("\\x{:02x}"), code);
    } else if (code < 0x10000) {
        fmt::format_to(to, FMT_COMPILE("\\u{:04x}"), code);
    } else {
        fmt::format_to(to, FMT_COMPILE("\\U{:08x}"), code);
    }
}

// What append_escape writes for c takes.
std::size_t escape_size(char32_t c, EscapeForm form)
{
    if (form == EscapeForm::Json)
        return c < 0x10000 ? 6 : 12;
    return c < 0x80 ? 4 : c < 0x10000 ? 6
                                      : 10;
}

// The escaped size of the character or undecodable byte that text begins
// with, and how many bytes of text it stands for.
std::pair<std::size_t, std::size_t> escaped_piece(std::string_view text, LineFeeds line_feeds, EscapeForm form)
{
    auto decoded = decode_utf8(text);
    if (!decoded)
        return { form == EscapeForm::Json ? 6 : 4, 1 };
    if (is_escaped(decoded->code_point, line_feeds))
        return { escape_size(decoded->code_point, form), decoded->length };
    return { decoded->length, decoded->length };
}

// The length of the white-space character that ends text, or 0.
std::size_t white_space_suffix(std::string_view text)
{
    // A UTF-8 sequence is at most four bytes; find where the last one starts.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        auto start = text.size() - length;
        // Walking backwards, continuation bytes are skipped until a lead byte is found. For U+3000
        // (three bytes), lengths 1 and 2 hit continuations, and length 3 decodes to exactly 3
        // bytes.
        if (is_utf8_continuation(text[start]))
            continue;
        auto decoded = decode_utf8(text.substr(start));
        if (decoded && decoded->length == length && is_white_space(decoded->code_point))
            return length;
        // Only the last lead byte is tried: if it is malformed, too short or not white space, the
        // text has no white-space suffix.
        return 0;
    }
    return 0;
}

}

std::string_view trim_white_space(std::string_view text)
{
    // Front trimming stops at the first non-space character or at an undecodable byte.
    while (auto decoded = decode_utf8(text)) {
        if (!is_white_space(decoded->code_point))
            break;
        text.remove_prefix(decoded->length);
    }
    while (auto length = white_space_suffix(text))
        text.remove_suffix(length);
    return text;
}

std::string float_text(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Scientific form with no precision gives the shortest digits that read back to the same
    // double, e.g. 1234.5 gives "1.2345e+03".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc())
        return fmt::format("{}", value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.')
            digits += c;
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    int const length = static_cast<int>(digits.size());
    // For "1.2345e+03", digits is "12345" and point is 4.
    int const point = exponent + 1; // digits before the decimal point
    // A whole number: 100.0 gives digits "1" and point 3, so "1" + "00" + ".0" = "100.0". Zero
    // gives "0e+00", point 1, so "0.0".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Anything else keeps the exponent: 1e20 gives "1e20" and 1.5e-7 gives "1.5e-7". point - 1
        // equals the exponent from to_chars.
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

bool is_never_shown_raw(char32_t c)
{
    // Printable ASCII never reaches the table search.
    if (c >= 0x20 && c < 0x7f)
        return false;
    // upper_bound finds the first range starting after c, so only the range before it can hold c.
    // For 0x200c, the previous range is 0x200b..0x200f, which holds it.
    auto const after = std::upper_bound(std::begin(NEVER_SHOWN_RAW), std::end(NEVER_SHOWN_RAW), c,
        [](char32_t code, CodeRange const& range) { return code < range.first; });
    return after != std::begin(NEVER_SHOWN_RAW) && c <= std::prev(after)->last;
}

bool has_control_character(std::string_view text, LineFeeds line_feeds)
{
    while (!text.empty()) {
        // Most text is ASCII, decoded as itself: no need to go through the decoder.
        if (auto const c = static_cast<unsigned char>(text.front()); c < 0x80) {
            if (is_escaped(c, line_feeds))
                return true;
            text.remove_prefix(1);
            continue;
        }
        auto decoded = decode_utf8(text);
        // An undecodable byte does not count here; it is stepped over one byte at a time.
        if (decoded && is_escaped(decoded->code_point, line_feeds))
            return true;
        text.remove_prefix(decoded ? decoded->length : 1);
    }
    return false;
}

std::string escape_control(std::string_view text, LineFeeds line_feeds, EscapeForm form)
{
    std::string out;
    // Output is never shorter than input, since each escape is longer than the bytes it replaces.
    out.reserve(text.size());
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        if (!decoded) {
            // JSON cannot carry a raw invalid byte, so it becomes the replacement character's
            // escape; the C-like form keeps the byte's value as \xXX.
            if (form == EscapeForm::Json)
                out += "\\ufffd";
            else
                fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\x{:02x}"), static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (is_escaped(decoded->code_point, line_feeds))
            append_escape(out, decoded->code_point, form);
        else
            out += text.substr(0, decoded->length);
        text.remove_prefix(decoded->length);
    }
    return out;
}

// Returns the byte offset of the longest tail whose escaped size is at most room, dropping whole
// pieces from the front. For "ab\x01" in C form with room 5, the sizes are 1+1+4 = 6, so dropping
// "a" gives start 1.
std::size_t escaped_end_start(std::string_view text, std::size_t room, LineFeeds line_feeds, EscapeForm form)
{
    // Decoded from the front, as escape_control decodes it: an undecodable
    // byte is only known as such from where its sequence begins.
    std::size_t total = 0;
    for (std::string_view rest = text; !rest.empty();) {
        auto const [size, length] = escaped_piece(rest, line_feeds, form);
        total += size;
        rest.remove_prefix(length);
    }
    std::size_t start = 0;
    // start always lands on a piece boundary from the first pass, so each piece decodes the same
    // way again. If even the last piece is too big, start reaches text.size() and the tail is
    // empty.
    while (total > room && start < text.size()) {
        auto const [size, length] = escaped_piece(text.substr(start), line_feeds, form);
        total -= size;
        start += length;
    }
    return start;
}

}
