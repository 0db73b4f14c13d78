#!/usr/bin/env bash
# Installs the dependencies, builds one of the builds CMakePresets.json names
# and runs every test in it through scripts/ctest.sh (in CI, with CI set, a
# skip CI could have met fails the run).
#   scripts/test.sh [preset] [extra cmake arguments...]
# The preset is "default" (in build/) unless named, as "sanitize" (in
# build-sanitize/).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true

scripts/bootstrap.sh
cmake --preset "$preset" "$@"
cmake --build --preset "$preset"
# Where the presets build: build/ for the default, build-<preset>/ for the others.
build=build
[ "$preset" = default ] || build=build-$preset
# Most tests wait on processes, sockets and timers rather than the CPU
# (TEST_JOBS to choose).
scripts/ctest.sh "$build" --output-on-failure -j "${TEST_JOBS:-$(( $(nproc) * 2 ))}" --timeout 300
