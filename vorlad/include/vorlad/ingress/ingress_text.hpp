#pragma once

// What a value of the ingress file can hold without breaking out of the
// quotes it is written between.

#include <string_view>

namespace vorla::edge {

// No double quote, backslash or control character: the value cannot end
// the double quotes around it or escape out of them.
bool fits_in_quotes(std::string_view text);

// fits_in_quotes and no backquote: hosts and prefixes also sit between
// backquotes inside a Traefik rule.
bool fits_in_rule(std::string_view text);

}
