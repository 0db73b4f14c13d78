#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Plain-text output of the commands.
namespace vorla::core {

// The text padded with blanks on the right to width characters (code points,
// not bytes); a longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);

// Writes the text to standard output and flushes it, so that a closed pipe
// or a full disk is reported as a failure of the command.
void write_stdout(std::string_view text);

}
