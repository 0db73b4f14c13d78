/*
 * Pads text to a width counted in code points, not display columns, and writes to standard output.
 * It flushes each time and turns a broken pipe into StdoutClosed.
 */
#include "vorla-core/text_output.hpp"

#include "vorla-core/error.hpp"
#include "vorla-core/utf8.hpp"

#include <cerrno>
#include <cstdio>

namespace vorla::core {

std::string pad_right(std::string_view text, std::size_t width)
{
    std::size_t characters = 0;
    for (char c : text) {
        // A character is counted at each byte that is not a UTF-8 continuation, so "é" (two bytes)
        // counts as one.
        if (!is_utf8_continuation(c))
            ++characters;
    }
    std::string out(text);
    if (characters < width)
        out.append(width - characters, ' ');
    return out;
}

void write_stdout(std::string_view text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        int const saved = errno;
        // The stream's error flag is sticky; clearing it keeps later writes from failing because
        // of this one.
        std::clearerr(stdout);
        if (saved == EPIPE)
            throw StdoutClosed {};
        throw Error::from_io(saved).context("write to standard output");
    }
}

}
