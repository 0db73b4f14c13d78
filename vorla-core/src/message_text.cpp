#include "vorla-core/message_text.hpp"
#include "vorla-core/backslash_escapes.hpp"

#include <fmt/format.h>

namespace vorla::core {

std::string quote_for_message(std::string_view text, NulEscape nul)
{
    return quote_escaping_controls(text, ShortEscapes::Common, [nul](unsigned char c) {
        if (c == '\0')
            return std::string(nul == NulEscape::Zero ? "\\0" : "\\u{0}");
        return fmt::format("\\u{{{:x}}}", c);
    });
}

}
