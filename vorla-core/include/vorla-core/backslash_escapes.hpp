#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorla::core {

// Which two-character escapes a quoted form knows: all take \" \\ \t \n \r;
// JSON and TOML also write \b and \f.
enum class ShortEscapes { Common,
    WithBackspaceAndFormFeed };

// Appends c's two-character escape to out, where the set has one; says
// whether it did. Inline: the JSON writer asks it for every byte.
inline bool append_short_escape(std::string& out, char c, ShortEscapes set)
{
    bool const with_b_f = set == ShortEscapes::WithBackspaceAndFormFeed;
    switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\b':
        if (with_b_f)
            out += "\\b";
        return with_b_f;
    case '\f':
        if (with_b_f)
            out += "\\f";
        return with_b_f;
    default: return false;
    }
}

// text in double quotes, each byte as it stands but for the short escapes and
// the control characters (below 0x20, and DEL), which control_escape writes.
std::string quote_escaping_controls(std::string_view text, ShortEscapes set,
    std::function<std::string(unsigned char)> const& control_escape);

}
