#pragma once

// Reading UTF-8, one character at a time. What a caller does with bytes
// that are not well-formed (refuse, replace, count) stays the caller's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::core {

struct Utf8Char {
    char32_t code_point;
    std::size_t length; // bytes
};

// The well-formed character that starts text (no overlong form, no
// surrogate, nothing above U+10FFFF), or nothing.
std::optional<Utf8Char> decode_utf8(std::string_view text);

// True when text is a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed sequence (its maximal subpart) replaced by
// one U+FFFD.
std::string replace_ill_formed_utf8(std::string_view bytes);

// The bytes of the character that starts text (not empty), read loosely:
// a lead byte with the continuation bytes that follow it, up to the count
// its high bits announce; any other byte stands alone.
std::size_t loose_utf8_length(std::string_view text);

inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}
