#!/usr/bin/env bash
# Runs CTest in a build and accounts for every test that did not run.
#   scripts/ctest.sh BUILD-DIR [ctest arguments...]
#
# Outside CI a skip stays a skip: each says why and how to enable the test,
# and the end of the run lists the reasons with how many tests gave each.
# In CI (env CI set, not "false" or "0") a test may skip only for a reason
# in tests/support/ci_skips.hpp; the main every test executable shares
# (tests/support/test_main.cpp) turns any other skip into a failure. At the
# end the allowed reasons are listed with the count of each, and a test that
# did not run without passing that check (disabled, or not built with the
# shared main) fails the run.
#
# A CI stage runs its tests through this script, with CI set, and the rule
# holds for it: for example the e2e tests against another executable,
#   CI=true scripts/ctest.sh build -L e2e --output-on-failure
# or the whole suite in a VM, where the script and the build tree are at hand:
#   CI=true scripts/ctest.sh /path/to/build --output-on-failure -j 4
# Run the script on the machine that runs CTest (inside the VM, not around
# it): the tests write their skips to a file beside it ($VORLA_SKIP_LOG).
# The exit status is CTest's, or 1 when CTest passed but the skips do not add
# up. A reason joins the list only when no machine CI runs on can meet it: a
# constant in tests/support/ci_skips.hpp, put in CI_ALLOWED_SKIPS, and used by
# the tests that skip for it, so that the text is the same.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/ctest.sh BUILD-DIR [ctest arguments...]}
shift
build=$(cd "$build" && pwd)

case "${CI:-}" in
  "" | false | 0) ci=false ;;
  *) ci=true ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VORLA_SKIP_LOG=$work/skips
: >"$VORLA_SKIP_LOG"

status=0
ctest --test-dir "$build" --output-junit "$work/junit.xml" "$@" || status=$?

# CTest's own count of the tests that did not run: skipped, disabled.
count() {
  tr '\n' ' ' <"$work/junit.xml" | grep -o '<testsuite [^>]*>' | grep -o "[[:space:]]$1=\"[0-9]*\"" | tr -dc '0-9'
}
not_run=0
if [ -f "$work/junit.xml" ]; then
  skipped=$(count skipped) disabled=$(count disabled)
  not_run=$((${skipped:-0} + ${disabled:-0}))
fi
logged=$(wc -l <"$VORLA_SKIP_LOG")

# The allowed reasons, as the header spells them.
mapfile -t allowed < <(sed -n 's/^inline constexpr std::string_view [A-Z_]* = "\(.*\)";$/\1/p' \
  "$here/tests/support/ci_skips.hpp")

# The tests CTest did not run that no skip line accounts for.
unaccounted() {
  grep -o '<testcase name="[^"]*"[^>]*status="\(notrun\|disabled\)"' "$work/junit.xml" |
    sed 's/<testcase name="\([^"]*\)".*/\1/' | grep -vxF -f <(cut -f1 "$VORLA_SKIP_LOG") | sed 's/^/    /' || true
}

if $ci; then
  echo "=== skips CI allows: $logged"
  for reason in "${allowed[@]}"; do
    printf '%6d  %s\n' "$(cut -f2- "$VORLA_SKIP_LOG" | grep -cxF -- "$reason" || true)" "$reason"
  done
  if ((not_run != logged)); then
    echo "=== $((not_run - logged)) more did not run (disabled, or built without the shared test main); in CI that fails the run:"
    unaccounted
    ((status != 0)) || status=1
  fi
else
  echo "=== skipped: $logged (in CI a test may skip only for: $(printf '"%s" ' "${allowed[@]}"))"
  cut -f2- "$VORLA_SKIP_LOG" | sort | uniq -c | sort -rn
  if ((not_run != logged)); then
    echo "=== $((not_run - logged)) more did not run (disabled, or built without the shared test main):"
    unaccounted
  fi
fi
exit "$status"
