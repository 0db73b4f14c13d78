#pragma once

#include <optional>
#include <string>
#include <string_view>

// A value that a command is given from outside (an option, a variable, a
// file) as every command takes it: trimmed of ASCII white space at both
// ends, never of any other space, so that nothing is cut short at a
// character a terminal does not show; and refused whole, by where it came
// from, when it holds a character that is never shown raw.
namespace vorla::node {

// Whether a refusal may show the value: a token is never shown.
enum class Shown { Value,
    Nothing };

// The text without ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return) at either end.
std::string_view trim_blanks(std::string_view text);

// Why the value from source cannot be taken ("--server holds a control
// character: …"), or nothing when it holds no character of the table.
std::optional<std::string> control_character_fault(std::string_view source, std::string_view value, Shown shown);

// The value trimmed of blanks, or nothing when that leaves it empty. A value
// that control_character_fault refuses is a usage error (ErrorWithStatus
// with USAGE_STATUS) carrying its message.
std::optional<std::string> given_value(std::string_view source, std::string_view value, Shown shown = Shown::Value);

}
