#include "vorla-core/message_text.hpp"

#include <fmt/format.h>

namespace vorla::core {

std::string quote_for_message(std::string_view text, NulEscape nul)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0':
            out += nul == NulEscape::Zero ? "\\0" : "\\u{0}";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}
