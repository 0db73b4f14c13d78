#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorla::core {

// Which two-character escapes a quoted form knows: all take \" \\ \t \n \r;
// JSON and TOML also write \b and \f.
enum class ShortEscapes { Common, WithBackspaceAndFormFeed };

// Appends c's two-character escape to out, where the set has one; says whether it did.
bool append_short_escape(std::string& out, char c, ShortEscapes set);

// text in double quotes, each byte as it stands but for the short escapes and
// the control characters (below 0x20, and DEL), which control_escape writes.
std::string quote_escaping_controls(std::string_view text, ShortEscapes set,
    std::function<std::string(unsigned char)> const& control_escape);

}
