#pragma once

#include <string_view>

namespace vorla::test {

// The reasons a test may skip in CI (env CI set): what no machine CI runs on
// can give. Every other skip fails there, since CI runs as root with all that
// scripts/bootstrap.sh installs. A test that skips for one of these uses the
// constant, so that the text matches; scripts/ctest.sh counts them per reason.
inline constexpr std::string_view NO_KERNEL_WIREGUARD = "no kernel WireGuard outside the VM";

// Under the sanitizers the address space is theirs: ASan reserves terabytes
// for its shadow, which no `ulimit -v` admits, and its operator new ends the
// process rather than throw, whatever its options. A test that limits the
// address space runs in the other builds.
inline constexpr std::string_view NO_ADDRESS_LIMIT_UNDER_SANITIZERS = "no address-space limit under the sanitizers";

inline constexpr std::string_view CI_ALLOWED_SKIPS[] = { NO_KERNEL_WIREGUARD, NO_ADDRESS_LIMIT_UNDER_SANITIZERS };

}
