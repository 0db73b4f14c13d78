// The gmock matchers most tests use. They live in an inline namespace of
// vorla::test, so a test there has them as they are and one elsewhere takes
// them all with `using namespace test::matchers;`.
#pragma once

#include <gmock/gmock.h>

namespace vorla::test {
inline namespace matchers {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

} // namespace matchers
} // namespace vorla::test
