#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Plain-text output of the commands.
namespace vorla::core {

// The text padded with blanks on the right to width characters (code points,
// not bytes); a longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);

// Thrown by write_stdout when the reader of standard output has gone away
// (`vorla nodes | head -3`). It is no Error on purpose: nothing on the way
// adds context to it or carries on, and the command ends quietly.
struct StdoutClosed { };

// The exit status of a command that ended on StdoutClosed: the one a shell
// shows for a tool that the pipe's signal ended (128 + SIGPIPE).
inline constexpr int STDOUT_CLOSED_STATUS = 141;

// Writes the text to standard output and flushes it, so that a full disk is
// reported as a failure of the command. A closed pipe throws StdoutClosed.
void write_stdout(std::string_view text);

}
