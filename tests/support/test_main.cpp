// The main of every test executable: GoogleTest's, with one listener that
// holds CI to its skips.
#include "ci_skips.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

bool in_ci()
{
    char const* value = std::getenv("CI");
    return value && *value && std::string_view(value) != "false" && std::string_view(value) != "0";
}

std::string skip_reason(testing::TestResult const& result)
{
    for (int i = 0; i < result.total_part_count(); ++i) {
        if (result.GetTestPartResult(i).skipped())
            return result.GetTestPartResult(i).message();
    }
    return "";
}

bool allowed_in_ci(std::string_view reason)
{
    return std::ranges::find(vorla::test::CI_ALLOWED_SKIPS, reason) != std::end(vorla::test::CI_ALLOWED_SKIPS);
}

// One line, "Suite.Name<TAB>reason", for scripts/ctest.sh to count. One
// write to a file opened for appending, so that tests running side by side
// do not mix their lines.
void log_skip(testing::TestInfo const& test, std::string reason)
{
    char const* path = std::getenv("VORLA_SKIP_LOG");
    if (!path || !*path)
        return;
    std::ranges::replace(reason, '\n', ' ');
    std::ranges::replace(reason, '\t', ' ');
    auto line = std::string(test.test_suite_name()) + "." + test.name() + "\t" + reason + "\n";
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// In CI, a skip for a reason not on the list fails the test: CI could have
// run it. The skips that stand are logged.
class SkipsInCi : public testing::EmptyTestEventListener {
public:
    explicit SkipsInCi(bool in_ci)
        : m_in_ci(in_ci)
    {
    }

    void OnTestEnd(testing::TestInfo const& test) override
    {
        if (!test.result()->Skipped())
            return;
        auto reason = skip_reason(*test.result());
        if (m_in_ci && !allowed_in_ci(reason)) {
            std::string allowed;
            for (auto listed : vorla::test::CI_ALLOWED_SKIPS)
                allowed += "\n  " + std::string(listed);
            ADD_FAILURE() << "skipped in CI, which can run this test: " << (reason.empty() ? "(no reason given)" : reason)
                          << "\nCI lets a test skip only for:" << allowed;
            return;
        }
        log_skip(test, std::move(reason));
    }

private:
    bool m_in_ci;
};

}

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    // Appended after the default printer, so it runs before the printer at a
    // test's end and the printer reports the failure it adds.
    testing::UnitTest::GetInstance()->listeners().Append(new SkipsInCi(in_ci()));
    return RUN_ALL_TESTS();
}
