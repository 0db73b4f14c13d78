#include "vorlad/ingress/ingress_text.hpp"

#include <vorla-core/text.hpp>

namespace vorla::edge {

// A text fits when it has no double quote, backslash or control character; fits_in_rule also
// refuses a backtick.
bool fits_in_quotes(std::string_view text)
{
    return text.find_first_of("\"\\") == std::string_view::npos && !core::has_control_character(text);
}

bool fits_in_rule(std::string_view text) { return text.find('`') == std::string_view::npos && fits_in_quotes(text); }

}
