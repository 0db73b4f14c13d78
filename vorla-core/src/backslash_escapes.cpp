/*
 * Wraps text in double quotes; each byte is written through the set's short escapes, control bytes
 * and DEL through the caller's function, others raw.
 */
#include "vorla-core/backslash_escapes.hpp"

namespace vorla::core {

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
