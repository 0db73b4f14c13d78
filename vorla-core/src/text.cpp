#include "vorla-core/text.hpp"

#include "vorla-core/utf8.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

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
        return c >= 0x2000 && c <= 0x200a;
    }
}

// The bidirectional formatting characters reorder what a terminal shows
// after them ("evil\u202egnp.exe"), so they count as controls.
bool is_bidi_control(char32_t c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || is_bidi_control(c); }

// The length of the white-space character that ends text, or 0.
std::size_t white_space_suffix(std::string_view text)
{
    // A UTF-8 sequence is at most four bytes; find where the last one starts.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        auto start = text.size() - length;
        if (is_utf8_continuation(text[start]))
            continue;
        auto decoded = decode_utf8(text.substr(start));
        if (decoded && decoded->length == length && is_white_space(decoded->code_point))
            return length;
        return 0;
    }
    return 0;
}

}

std::string_view trim_white_space(std::string_view text)
{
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
    int const point = exponent + 1; // digits before the decimal point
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
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

bool has_control_character(std::string_view text)
{
    while (!text.empty()) {
        // Most text is ASCII, decoded as itself: no need to go through the decoder.
        if (auto const c = static_cast<unsigned char>(text.front()); c < 0x80) {
            if (is_control(c))
                return true;
            text.remove_prefix(1);
            continue;
        }
        auto decoded = decode_utf8(text);
        if (decoded && is_control(decoded->code_point))
            return true;
        text.remove_prefix(decoded ? decoded->length : 1);
    }
    return false;
}

std::string escape_control(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        if (!decoded) {
            fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\x{:02x}"), static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (!is_control(decoded->code_point))
            out += text.substr(0, decoded->length);
        else if (decoded->code_point < 0x80)
            fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\x{:02x}"), static_cast<std::uint32_t>(decoded->code_point));
        else
            fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\u{:04x}"), static_cast<std::uint32_t>(decoded->code_point));
        text.remove_prefix(decoded->length);
    }
    return out;
}

}
