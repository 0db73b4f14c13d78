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

}
