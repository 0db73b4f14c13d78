#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) and runs each from
# its seed corpus for a bounded time; fails when any target finds a crash.
#   scripts/fuzz.sh [seconds-per-target] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}

scripts/bootstrap.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVORLA_FUZZ=ON -DVORLA_TESTS=OFF
cmake --build "$build" --target fuzz-targets

build=$(cd "$build" && pwd)
failed=()
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  target="$build/tests/fuzz/fuzz-$name"
  # New inputs go to a scratch corpus, not to the committed seeds.
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  scratch="$build/fuzz-tmp/$name"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")" "$scratch"
  echo "--- fuzz-$name for ${seconds}s"
  if TMPDIR="$scratch" "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    echo "fuzz-$name failed; the input is in $artifacts, the report in $log:"
    tail -n 80 "$log"
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
