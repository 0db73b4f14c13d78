#pragma once

#include "vorla-core/utf8.hpp"

#include <string>
#include <string_view>

namespace vorla::core {

// The text without the characters of the Unicode White_Space property at
// either end (not only ASCII blanks). Text that is not valid UTF-8 is
// trimmed up to the first byte that does not decode.
std::string_view trim_white_space(std::string_view text);

// A floating-point value as the file readers' messages show it: the
// shortest digits that read back the same, with a decimal point up to 16
// digits before it and down to 0.00001 ("80.0", "0.001"), an exponent
// beyond ("1e300", "1.5e-7"); "NaN", "inf" and "-inf".
std::string float_text(double value);

// The one table of the characters never written raw to a terminal, a log
// or a client, since they show nothing, move what follows or hide text
// from the reader (a node name of tag characters reads "gm-ok" while it
// spells an instruction): the C0 controls but the line feed, DEL, the C1
// controls, U+2028 and U+2029, every character of Unicode's category Cf and
// every default-ignorable code point.
bool is_never_shown_raw(char32_t c);

// Whether a text keeps its line feeds: a value of one line takes none, a
// log or a tool's text keeps them.
enum class LineFeeds { Escaped,
    Kept };

// How an escaped character is written: as text for a person
// ("\x1b", "\u200b", "\U000e0041") or as a JSON escape ("\u001b",
// "\udb40\udc41"), for a text that must stay JSON.
enum class EscapeForm { Text,
    Json };

// True when text holds a character of the table (or a line feed, unless
// kept). A value holding one is refused, never trimmed.
bool has_control_character(std::string_view text, LineFeeds line_feeds = LineFeeds::Escaped);

// The text as it may safely reach a terminal: every character of the table
// (and the line feed, unless kept), and every byte that does not decode as
// UTF-8, escaped in the form asked; everything else unchanged. In the JSON
// form an undecodable byte becomes "\ufffd", as a JSON text holds only
// characters.
std::string escape_control(std::string_view text, LineFeeds line_feeds = LineFeeds::Escaped,
    EscapeForm form = EscapeForm::Text);

// Where the longest end of text begins whose escaped form (as
// escape_control writes it) takes at most `room` bytes: a whole character
// or undecodable byte, text.size() when not even the last one fits. Nothing
// is escaped to find it, so a text far beyond the room costs no more.
std::size_t escaped_end_start(std::string_view text, std::size_t room, LineFeeds line_feeds = LineFeeds::Escaped,
    EscapeForm form = EscapeForm::Text);
}
