#pragma once

#include <string>
#include <string_view>

namespace vorla::core {

// How a NUL byte is written: "\u{0}" like the other controls, or "\0".
enum class NulEscape { Unicode,
    Zero };

// A found text as the file readers show it in their messages: in double
// quotes, with quotes, backslashes and control characters escaped.
std::string quote_for_message(std::string_view text, NulEscape nul = NulEscape::Unicode);

}
