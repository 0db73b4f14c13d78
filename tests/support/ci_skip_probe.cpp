// Tests that only skip, run by ci_skips_test.cpp to see what the shared test
// main makes of each skip. Not registered with CTest.
#include "ci_skips.hpp"

#include <gtest/gtest.h>

TEST(Probe, SkipsForAReasonCiCanMeet)
{
    GTEST_SKIP() << "needs root (network namespaces and links)";
}

TEST(Probe, SkipsForAListedReason)
{
    GTEST_SKIP() << vorla::test::NO_KERNEL_WIREGUARD;
}

TEST(Probe, SkipsWithoutAReason)
{
    GTEST_SKIP();
}
