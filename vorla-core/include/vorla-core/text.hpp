#pragma once

#include <string>
#include <string_view>

namespace vorla::core {

// The text without the characters of the Unicode White_Space property at
// either end (not only ASCII blanks). Text that is not valid UTF-8 is
// trimmed up to the first byte that does not decode.
std::string_view trim_white_space(std::string_view text);

// True when text is a well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// True when text holds a C0 control, DEL or a C1 control (U+0080 to U+009F).
bool has_control_character(std::string_view text);

// The text as it may safely reach a terminal: every control character of
// has_control_character, and every byte that does not decode as UTF-8,
// written as "\x1b" or "\u009b"; everything else unchanged.
std::string escape_control(std::string_view text);

}
