/*
 * Checks the process logger from outside. Each call of log_lines sets NO_COLOR and VORLA_LOG,
 * points standard error at a file or a pseudo-terminal, runs init_logging and writes one event per
 * level under two targets. It then puts standard error and the variables back and initialises
 * logging again before returning what was written. The tests match that text for the shape of each
 * line, for colour escapes and for which events the filter let through.
 */
#include "vorla-core/log.hpp"

#include <test_support.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

using vorla::core::init_logging;
using vorla::core::logger;

namespace {

// An empty optional unsets the variable instead of setting it to "", so a case can tell unset from
// set-but-empty, as the NO_COLOR cases need.
void set_variable(char const* name, std::optional<std::string> const& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Decides what the logger finds behind descriptor 2 while the events are written: a regular file,
// or the slave side of a pseudo-terminal.
enum class Stderr { File,
    Terminal };

// Installs logging with these variables and writes one event per level, with
// standard error sent to a file or to a terminal (a pseudo-terminal here).
std::string log_lines(std::optional<std::string> no_color, std::optional<std::string> filter, Stderr to = Stderr::File)
{
    set_variable("NO_COLOR", no_color);
    set_variable("VORLA_LOG", filter);
    vorla::test::TempDir dir;
    auto path = dir / "stderr";
    // Flushes anything stdio still holds for the real standard error, so none of it lands in the
    // capture.
    std::fflush(stderr);
    // A copy of the real standard error, put back once the events are written.
    int saved = dup(STDERR_FILENO);
    int terminal = -1;
    int target = -1;
    if (to == Stderr::Terminal) {
        // The master side stays with the test and is read at the end; the slave opened below
        // becomes standard error, so the logger sees a terminal.
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal, 0);
        grantpt(terminal);
        unlockpt(terminal);
        // O_NOCTTY keeps the slave from becoming the process's controlling terminal.
        target = open(ptsname(terminal), O_WRONLY | O_NOCTTY);
        // Line feeds as they were written, not as a terminal shows them.
        termios settings {};
        tcgetattr(target, &settings);
        cfmakeraw(&settings);
        tcsetattr(target, TCSANOW, &settings);
    } else {
        // O_TRUNC gives a fresh capture on each call, even when a path is reused.
        target = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // From here every write to descriptor 2 reaches the target. The target's own descriptor is
    // then closed, since the duplicate keeps the file or terminal open.
    dup2(target, STDERR_FILENO);
    close(target);

    // Logging is initialised only after the redirect and both variables are in place, so its
    // colour and filter choice is made for this case.
    init_logging();
    auto& log = logger("vorlad::api");
    log.trace("trace event");
    log.debug("debug event");
    log.info("info event");
    log.warn("warn event");
    log.error("error event");
    // A second target whose name is a string prefix of the first one's, so the filter cases can
    // show that a rule for one does not reach the other.
    logger("vorla").debug("debug of vorla");

    std::fflush(stderr);
    // Puts the real standard error back, clears both variables and initialises logging again, so
    // that later tests and gtest's own output are not coloured or filtered by this case.
    dup2(saved, STDERR_FILENO);
    close(saved);
    unsetenv("NO_COLOR");
    unsetenv("VORLA_LOG");
    init_logging();
    if (terminal < 0)
        return vorla::test::read_file(path);
    std::string text;
    char buffer[4096];
    // Non-blocking, so once everything written has been drained, read fails instead of waiting and
    // the loop ends.
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    for (ssize_t count; (count = read(terminal, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    close(terminal);
    return text;
}

std::string without_colours(std::string text)
{
    // Removes colour sequences: ESC, "[", any digits and semicolons, then "m".
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

}

TEST(Logging, WritesTimeLevelTargetAndMessageOnePerLine)
{
    // NO_COLOR is set and there is no filter, so with the default of info only the info, warn and
    // error lines of vorlad::api may appear.
    auto text = log_lines("1", std::nullopt);
    // UTC time with six fractional digits, the level right-aligned to five characters, then the
    // target, a colon and the message.
    std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN|ERROR) vorlad::api: (info|warn|error) event\n)");
    std::smatch match;
    std::string rest = text;
    for (char const* level : { " INFO", " WARN", "ERROR" }) {
        // match_continuous anchors each match where the previous one ended, so the three lines
        // must come in this order with nothing between them. The final check then shows nothing
        // follows the last.
        ASSERT_TRUE(std::regex_search(rest, match, line, std::regex_constants::match_continuous)) << text;
        EXPECT_EQ(match[1], level);
        rest = match.suffix();
    }
    EXPECT_EQ(rest, "");
}

// Colours go to a terminal only (a file, or a pipe that a tool's output is
// captured from, never gets them), and not even there when NO_COLOR holds
// anything at all.
TEST(Logging, ColoursOnlyToATerminalAndUnlessNoColorIsNonEmpty)
{
    struct Case {
        std::optional<std::string> no_color;
        Stderr to;
        bool colours;
    };
    // An empty NO_COLOR still allows colour on a terminal, and any non-empty value forbids it. A
    // file never gets colour, whatever the variable holds.
    Case const cases[] = {
        { std::nullopt, Stderr::Terminal, true },
        { "", Stderr::Terminal, true },
        { "1", Stderr::Terminal, false },
        { "0", Stderr::Terminal, false },
        { "\xff", Stderr::Terminal, false }, // not text, but set
        { std::nullopt, Stderr::File, false },
        { "", Stderr::File, false },
        { "1", Stderr::File, false },
    };
    for (auto const& c : cases) {
        auto text = log_lines(c.no_color, std::nullopt, c.to);
        auto const name = c.no_color.value_or("<unset>") + (c.to == Stderr::Terminal ? " to a terminal" : " to a file");
        // Any ESC byte at all counts as colour.
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colours) << name;
        // Coloured or not, the info line carries the same plain text once its escapes are removed.
        EXPECT_NE(without_colours(text).find(" INFO vorlad::api: info event\n"), std::string::npos) << name << ": " << text;
    }
}

TEST(Logging, FilterComesFromTheVariableAndFallsBackToInfo)
{
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    // Levels are read without regard to case, as "TRACE" shows. A target rule reaches names below
    // it, so "vorlad" covers "vorlad::api". It does not reach a name that merely starts with the
    // same letters, so "vorla=debug" leaves vorlad::api at the default, and the warn event stays
    // hidden under "error".
    Case const cases[] = {
        { std::nullopt, { "info event", "warn event", "error event" }, { "debug event", "debug of vorla" } },
        { "debug", { "debug event", "info event", "debug of vorla" }, { "trace event" } },
        { "TRACE", { "trace event", "debug of vorla" }, {} },
        { "warn", { "warn event", "error event" }, { "info event" } },
        { "info,vorlad::api=debug", { "debug event" }, { "trace event", "debug of vorla" } },
        { "vorlad=trace", { "trace event" }, { "debug of vorla" } },
        { "error,vorla=debug", { "error event", "debug of vorla" }, { "warn event" } },
        // Unparsable filters mean "info", silently.
        { "loud=yes", { "info event" }, { "debug event" } },
        { "=debug", { "info event" }, { "debug event" } },
        { "\xff", { "info event" }, { "debug event" } },
    };
    for (auto const& c : cases) {
        // NO_COLOR keeps the text plain, and without_colours is applied anyway before searching.
        auto text = without_colours(log_lines("1", c.filter));
        for (auto const& message : c.shown)
            EXPECT_NE(text.find(": " + message + "\n"), std::string::npos) << c.filter.value_or("<unset>") << ": " << message;
        for (auto const& message : c.hidden)
            EXPECT_EQ(text.find(": " + message + "\n"), std::string::npos) << c.filter.value_or("<unset>") << ": " << message;
        // A filter that does not parse is dropped without any complaint about it reaching the log.
        EXPECT_EQ(text.find("filter"), std::string::npos) << text;
    }
}
