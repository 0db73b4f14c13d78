/*
 * Checks releases_base_url. The fallback is a built-in HTTPS base ending in /vorla/releases when
 * VORLA_RELEASES_URL is unset, blank, only slashes, or such as a value ending in byte 0xFF.
 * Otherwise the URL is the variable, trimmed and stripped of trailing slashes.
 */
#include "vorla-api/releases.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using vorla::api::releases_base_url;

namespace {

// Sets or clears the variable, reads the URL, then clears it again so no test leaves the variable
// behind.
std::string with_variable(std::optional<std::string> const& value)
{
    if (value)
        setenv("VORLA_RELEASES_URL", value->c_str(), 1);
    else
        unsetenv("VORLA_RELEASES_URL");
    auto url = releases_base_url();
    unsetenv("VORLA_RELEASES_URL");
    return url;
}

}

TEST(ReleasesBaseUrl, FallsBackToTheBuiltInHttpsBase)
{
    auto built_in = with_variable(std::nullopt);
    EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
    EXPECT_TRUE(built_in.ends_with("/vorla/releases")) << built_in;
    EXPECT_GT(built_in.size(), std::string("https:///vorla/releases").size());

    for (std::string blank : { "", "   ", " /// ", "\u00a0/\t", "http://a\xff" })
        EXPECT_EQ(with_variable(blank), built_in) << blank;
}

TEST(ReleasesBaseUrl, UsesTheVariableTrimmedAndWithoutTrailingSlashes)
{
    EXPECT_EQ(with_variable("  http://127.0.0.1:9000/rel///  "), "http://127.0.0.1:9000/rel");
    EXPECT_EQ(with_variable("https://mirror.example/a//b"), "https://mirror.example/a//b");
}
