/*
 * Tests how RefusedTokens spaces out its warning for each address. The first refusal from an
 * address is logged at once and later ones are only counted. A refusal 61 s after that address's
 * last line logs the count, itself included, with the seconds since that line.
 */
#include "vorlad/api/refused_tokens.hpp"

#include "log_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorla::edge {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A flood from one address is one line a minute, and another address is
// never hidden behind it.
TEST(RefusedTokens, LogEachAddressAtOnceThenOnceAMinuteWithTheCountSinceItsLastLine)
{
    test::LogEvents events("vorlad::api");
    RefusedTokens refused;
    auto const start = RefusedTokens::Clock::time_point {} + 24h;
    for (int i = 0; i < 1000; ++i)
        refused.record("198.51.100.7", start + i * 50ms);
    refused.record("2001:db8::9", start + 10s);
    // At 61 s the 999 refusals held since the line at 0 s, plus this one, make the 1000 that are
    // logged.
    refused.record("198.51.100.7", start + 61s);
    // This comes 190 s after this address's last line, with nothing held, so the single-refusal
    // form is logged again.
    refused.record("2001:db8::9", start + 200s);
    refused.record("2001:db8::9", start + 201s);
    refused.record("2001:db8::9", start + 261s);
    EXPECT_THAT(events.lines(),
        ElementsAre("warning refused token from 198.51.100.7", "warning refused token from 2001:db8::9",
            "warning refused 1000 tokens from 198.51.100.7 in the last 61 s",
            "warning refused token from 2001:db8::9", "warning refused 2 tokens from 2001:db8::9 in the last 61 s"));
}

}
}
