#include "vorla-core/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace vorla::core {

namespace {

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200a;
    }
}

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point that starts at text[0], or nothing when the bytes there
// are not well-formed UTF-8.
std::optional<Decoded> decode_at(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    if (text.empty())
        return std::nullopt;
    std::uint8_t lead = byte(0);
    if (lead < 0x80)
        return Decoded { lead, 1 };
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return std::nullopt;
    return Decoded { value, length };
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The length of the white-space character that ends text, or 0.
std::size_t white_space_suffix(std::string_view text)
{
    // A UTF-8 sequence is at most four bytes; find where the last one starts.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        auto start = text.size() - length;
        if ((static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80)
            continue;
        auto decoded = decode_at(text.substr(start));
        if (decoded && decoded->length == length && is_white_space(decoded->code_point))
            return length;
        return 0;
    }
    return 0;
}

}

std::string_view trim_white_space(std::string_view text)
{
    while (auto decoded = decode_at(text)) {
        if (!is_white_space(decoded->code_point))
            break;
        text.remove_prefix(decoded->length);
    }
    while (auto length = white_space_suffix(text))
        text.remove_suffix(length);
    return text;
}

bool is_valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode_at(text);
        if (!decoded)
            return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

bool has_control_character(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode_at(text);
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
        auto decoded = decode_at(text);
        if (!decoded) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (!is_control(decoded->code_point))
            out += text.substr(0, decoded->length);
        else if (decoded->code_point < 0x80)
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(decoded->code_point));
        else
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(decoded->code_point));
        text.remove_prefix(decoded->length);
    }
    return out;
}

}
