/*
 * Checks how each EdgeError kind renders as one line, as a report and in debug form. An I/O error
 * keeps its operating-system code and converts to a core Error that can take further context.
 */
#include "vorla-api/edge_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using vorla::api::EdgeError;

TEST(EdgeError, EachKindDisplaysItsText)
{
    struct Case {
        EdgeError error;
        EdgeError::Kind kind;
        std::string display;
        std::string debug;
    };
    Case const cases[] = {
        { EdgeError::pool_exhausted(), EdgeError::Kind::PoolExhausted, "tunnel IP pool exhausted", "PoolExhausted" },
        { EdgeError::invalid_cidr("10.0.0.0"), EdgeError::Kind::InvalidCidr, "invalid CIDR: 10.0.0.0",
            "InvalidCidr(\"10.0.0.0\")" },
        { EdgeError::invalid_key("abc"), EdgeError::Kind::InvalidKey, "invalid WireGuard key: abc",
            "InvalidKey(\"abc\")" },
        { EdgeError::config("expected `=`"), EdgeError::Kind::Config, "config error: expected `=`",
            "Config(\"expected `=`\")" },
        { EdgeError::parse("bad indent"), EdgeError::Kind::Parse, "parse error: bad indent", "Parse(\"bad indent\")" },
        { EdgeError::io(ENOENT), EdgeError::Kind::Io, "No such file or directory",
            "Io(\"No such file or directory\")" },
    };
    // None of these errors has a cause, so its report equals its one-line text, and both are
    // checked against the same display string.
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.one_line(), c.display);
        EXPECT_EQ(c.error.report(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(EdgeError, IoKeepsTheOperatingSystemErrorAndTakesContextAsALink)
{
    auto error = EdgeError::io(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(error.os_error(), EACCES);
    // Converting to vorla::core::Error and adding context puts the context first, then ": ", then
    // the system text, as in the expected "load edge config ...: Permission denied".
    vorla::core::Error chained = error;
    chained.context("load edge config /etc/vorla/vorlad.toml");
    EXPECT_EQ(chained.one_line(), "load edge config /etc/vorla/vorlad.toml: Permission denied");
}
