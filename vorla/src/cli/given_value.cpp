/*
 * Normalises a user-given value: surrounding blanks are trimmed, control characters are a usage
 * error, and a blank value counts as none.
 */
#include "vorla/cli/given_value.hpp"

#include "vorla/cli/exit_status.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace vorla::node {

namespace {

// The six characters std::isspace accepts in the C locale, tested without any locale lookup.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// With Shown::Nothing the message leaves the value out, so the value itself never reaches the
// error text.
std::optional<std::string> control_character_fault(std::string_view source, std::string_view value, Shown shown)
{
    if (!core::has_control_character(value))
        return std::nullopt;
    switch (shown) {
    case Shown::Value:
        return fmt::format("{} holds a control character: {}", source, core::escape_control(value));
    case Shown::Nothing:
        return fmt::format("{} holds a control character, which no token has", source);
    }
    std::abort();
}

std::optional<std::string> given_value(std::string_view source, std::string_view value, Shown shown)
{
    auto const trimmed = trim_blanks(value);
    // The check sees the trimmed text, so a trailing newline is dropped rather than reported: "
    // tok\n" gives "tok".
    if (auto fault = control_character_fault(source, trimmed, shown))
        throw ErrorWithStatus(core::Error(std::move(*fault)), USAGE_STATUS);
    // All-blank input such as "  \t" gives no value, not an error.
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

}
