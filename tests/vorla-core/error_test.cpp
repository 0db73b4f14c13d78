/*
 * Pins how a core Error renders a chain built by context(). report() puts the outermost message
 * first, then "Caused by:" with each cause indented four spaces, numbered from 0 when there are
 * two or more. one_line() and what() join the chain with ": ", and message() is the outermost
 * message alone.
 */
#include "vorla-core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using vorla::core::Error;

TEST(Error, ReportWithoutCausesIsTheMessageAlone)
{
    EXPECT_EQ(Error("register with vorlad").report(), "register with vorlad");
}

TEST(Error, ReportWithOneCauseIndentsItByFourSpaces)
{
    auto error = Error("connection refused").context("register with vorlad");
    EXPECT_EQ(error.report(), "register with vorlad\n\nCaused by:\n    connection refused");
}

TEST(Error, ReportWithSeveralCausesNumbersThemInAFieldOfFive)
{
    auto error = Error("inner").context("middle").context("outer");
    EXPECT_EQ(error.report(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
}

TEST(Error, MultiLineCausesAreIndentedUnderTheirText)
{
    EXPECT_EQ(Error("a\nb").context("top").report(), "top\n\nCaused by:\n    a\n    b");
    // With numbering, later lines of a cause line up under its text, seven spaces in: four of
    // indent plus the width of "1: ".
    EXPECT_EQ(Error("a\nb").context("mid").context("top").report(),
        "top\n\nCaused by:\n    0: mid\n    1: a\n       b");
}

TEST(Error, OneLineAndPlainForms)
{
    auto error = Error("c").context("b").context("a");
    EXPECT_EQ(error.one_line(), "a: b: c");
    EXPECT_STREQ(error.what(), "a: b: c");
    EXPECT_EQ(error.message(), "a");
}

TEST(Error, FromIoKeepsTheErrnoAndTheSystemText)
{
    auto error = Error::from_io(ENOENT).context("read /x");
    EXPECT_EQ(error.os_error(), ENOENT);
    EXPECT_EQ(error.one_line(), "read /x: No such file or directory");
}
