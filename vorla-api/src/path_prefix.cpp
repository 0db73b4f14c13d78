#include "vorla-api/path_prefix.hpp"

#include <vorla-core/text.hpp>

namespace vorla::api {

std::optional<std::string> normalize_prefix(std::optional<std::string> const& prefix)
{
    if (!prefix)
        return std::nullopt;
    // A prefix is never cut short at a character that shows nothing or
    // breaks a line (U+2028, U+0085, a tab): kept whole, it is refused.
    std::string_view text = core::has_control_character(*prefix) ? std::string_view(*prefix)
                                                                 : core::trim_white_space(*prefix);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    while (text.starts_with('/'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    return "/" + std::string(text);
}

}
