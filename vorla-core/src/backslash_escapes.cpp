#include "vorla-core/backslash_escapes.hpp"

namespace vorla::core {

bool append_short_escape(std::string& out, char c, ShortEscapes set)
{
    bool const with_b_f = set == ShortEscapes::WithBackspaceAndFormFeed;
    switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\b': if (with_b_f) out += "\\b"; return with_b_f;
    case '\f': if (with_b_f) out += "\\f"; return with_b_f;
    default: return false;
    }
}

std::string quote_escaping_controls(std::string_view text, ShortEscapes set,
    std::function<std::string(unsigned char)> const& control_escape)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (append_short_escape(out, static_cast<char>(c), set))
            continue;
        if (c < 0x20 || c == 0x7f)
            out += control_escape(c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

}
