#pragma once

#include "vorla-core/utf8.hpp"

#include <string>
#include <string_view>

namespace vorla::core {

// The text without the characters of the Unicode White_Space property at
// either end (not only ASCII blanks). Text that is not valid UTF-8 is
// trimmed up to the first byte that does not decode.
std::string_view trim_white_space(std::string_view text);

// A floating-point value as the file readers' messages show it: the
// shortest digits that read back the same, with a decimal point up to 16
// digits before it and down to 0.00001 ("80.0", "0.001"), an exponent
// beyond ("1e300", "1.5e-7"); "NaN", "inf" and "-inf".
std::string float_text(double value);

// True when text holds a C0 control, DEL, a C1 control (U+0080 to U+009F)
// or a bidirectional formatting character (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069).
bool has_control_character(std::string_view text);

// The text as it may safely reach a terminal: every control character of
// has_control_character, and every byte that does not decode as UTF-8,
// written as "\x1b" or "\u009b"; everything else unchanged.
std::string escape_control(std::string_view text);

}
