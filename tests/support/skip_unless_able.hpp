#pragma once

#include <gtest/gtest.h>

// Skips the calling test when this machine cannot run it: reason_not_here
// gives why ("" when it can).
#define SKIP_UNLESS_ABLE(reason_not_here)                     \
    do {                                                      \
        if (auto reason = (reason_not_here); !reason.empty()) \
            GTEST_SKIP() << reason;                           \
    } while (false)

// The same for tests of real tunnels.
#define REQUIRE_TUNNELS() SKIP_UNLESS_ABLE(::vorla::test::netns_unavailable_reason())
