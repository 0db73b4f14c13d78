/*
 * Pins normalize_prefix: it trims the input, including Unicode spaces such as U+00A0 and U+3000,
 * and gives exactly one leading slash and no trailing slashes. Inner doubled slashes stay, and
 * input that trims to nothing gives no prefix.
 */
#include "vorla-api/path_prefix.hpp"

#include <gtest/gtest.h>

using vorla::api::normalize_prefix;

TEST(NormalizePrefix, GivesOneLeadingSlashAndNoTrailingOnes)
{
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { std::nullopt, std::nullopt },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "/", std::nullopt },
        { "//", std::nullopt },
        { " / ", std::nullopt },
        { "api", "/api" },
        { "api/", "/api" },
        { " /api/ ", "/api" },
        { "\u00a0/api\u3000", "/api" },
        { "/a//b//", "/a//b" },
        { "///x", "/x" },
        { "/a b/", "/a b" },
        // Kept whole, for the rules to refuse, not cut short at a line break.
        { "/api\u2028", "/api\u2028" },
        { "\tapi/", "/\tapi" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_prefix(c.input), c.expected) << c.input.value_or("<none>");
}
