#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vorla::test {

// Whether the run ended with status 0, nothing on standard error and exactly
// out on standard output; each difference is named.
inline ::testing::AssertionResult succeeded_with(ProcessResult const& result, std::string_view out)
{
    auto failure = ::testing::AssertionFailure();
    bool failed = false;
    if (!result.err.empty()) {
        failure << "standard error: " << result.err << "\n";
        failed = true;
    }
    if (result.status != 0) {
        failure << "status: " << result.status << "\n";
        failed = true;
    }
    if (result.out != out) {
        failure << "standard output: " << result.out << "\nexpected: " << out << "\n";
        failed = true;
    }
    return failed ? failure : ::testing::AssertionSuccess();
}

}
