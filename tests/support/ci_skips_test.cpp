// What the shared test main makes of a skip, in CI and outside it.
#include "ci_skips.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The probe's output, shown so that its own "[  SKIPPED ]" cannot make
// CTest take this test for a skipped one.
std::string shown(std::string text)
{
    // The search resumes where the marker was replaced. The 13-character "[ (skipped) ]" does not
    // hold the 12-character marker, so the loop cannot find its own replacement and always ends.
    for (auto at = text.find("[  SKIPPED ]"); at != std::string::npos; at = text.find("[  SKIPPED ]", at))
        text.replace(at, 12, "[ (skipped) ]");
    return text;
}

// One run of the probe: the test to filter, the value of CI (nullopt leaves it unset) and whether
// the run must fail.
struct Case {
    char const* test;
    std::optional<char const*> ci;
    bool fails;
    // The line the skip log gets ("" when the skip does not stand).
    std::string logged;
};

}

TEST(CiSkips, InCiOnlyAListedReasonMaySkipAndOutsideCiEverySkipStands)
{
    std::string const needs_root = "needs root (network namespaces and links)";
    std::string const no_kernel = std::string(vorla::test::NO_KERNEL_WIREGUARD);
    // Only CI=true with an unlisted reason or no reason fails. CI=false counts as outside CI, just
    // as unset does, and a listed reason stands either way.
    Case const cases[] = {
        { "Probe.SkipsForAReasonCiCanMeet", "true", true, "" },
        { "Probe.SkipsWithoutAReason", "true", true, "" },
        { "Probe.SkipsForAListedReason", "true", false, "Probe.SkipsForAListedReason\t" + no_kernel + "\n" },
        { "Probe.SkipsForAReasonCiCanMeet", std::nullopt, false, "Probe.SkipsForAReasonCiCanMeet\t" + needs_root + "\n" },
        { "Probe.SkipsForAReasonCiCanMeet", "false", false, "Probe.SkipsForAReasonCiCanMeet\t" + needs_root + "\n" },
        { "Probe.SkipsForAListedReason", std::nullopt, false, "Probe.SkipsForAListedReason\t" + no_kernel + "\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " with CI=" + (c.ci ? *c.ci : "(unset)"));
        vorla::test::TempDir dir;
        auto const log = dir / "skips";
        vorla::test::ProcessOptions options;
        options.env = { { "CI", c.ci ? std::optional<std::string>(*c.ci) : std::nullopt }, { "VORLA_SKIP_LOG", log.string() } };
        auto run = vorla::test::run_process({ VORLA_CI_SKIP_PROBE, "--gtest_filter=" + std::string(c.test) }, options);
        // The probe exits with 1 when the filtered test failed and with 0 when its skip stood.
        EXPECT_EQ(run.status, c.fails ? 1 : 0) << shown(run.out);
        bool const skipped = run.out.find("[  SKIPPED ] " + std::string(c.test)) != std::string::npos;
        bool const failed = run.out.find("[  FAILED  ] " + std::string(c.test)) != std::string::npos;
        EXPECT_EQ(skipped, !c.fails) << shown(run.out);
        EXPECT_EQ(failed, c.fails) << shown(run.out);
        if (c.fails) {
            // A failing skip prints the allowed reasons, and NO_KERNEL_WIREGUARD is the first of
            // CI_ALLOWED_SKIPS.
            EXPECT_NE(run.out.find("CI lets a test skip only for:\n  " + no_kernel), std::string::npos) << shown(run.out);
        }
        // A missing log reads as "", so a skip that fails must leave no line in the log at all.
        EXPECT_EQ(std::filesystem::exists(log) ? vorla::test::read_file(log) : "", c.logged);
    }
}
