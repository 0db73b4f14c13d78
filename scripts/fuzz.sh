#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) and runs each from
# its seed corpus for a bounded time, side by side up to one per core
# (FUZZ_JOBS to choose); fails when any target finds a crash, or has no seed
# corpus and so would never run. The build is the "fuzz" preset's.
#   scripts/fuzz.sh [seconds-per-target] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

scripts/bootstrap.sh
cmake --preset fuzz "$@"
cmake --build --preset fuzz

build=$(cd build-fuzz && pwd)
# One libFuzzer process per core at most: the targets run side by side, so
# the wall time stays near one target's time while each gets its full time.
jobs=${FUZZ_JOBS:-$(nproc)}

fuzz_one() {
  local name=$1 seeds=$2
  local target="$build/tests/fuzz/fuzz-$name"
  # New inputs go to a scratch corpus, not to the committed seeds.
  local corpus="$build/fuzz-corpus/$name"
  local artifacts="$build/fuzz-artifacts/$name"
  local log="$build/fuzz-logs/$name.log"
  local scratch="$build/fuzz-tmp/$name"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")" "$scratch"
  TMPDIR="$scratch" "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1
}

failed=()
# Every target runs from tests/fuzz/corpus/<name>; one without it would be
# built and never run.
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  name=${name//_/-}
  if [ ! -d "tests/fuzz/corpus/$name" ]; then
    echo "fuzz-$name has no seed corpus in tests/fuzz/corpus/$name, so it would never run"
    failed+=("$name")
  fi
done

# Reports one finished target by its exit status.
declare -A running=()
reap() {
  local pid status=0
  wait -n -p pid || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  local log="$build/fuzz-logs/$name.log"
  if ((status == 0)); then
    echo "fuzz-$name: $(grep -E '^stat::number_of_executed_units' "$log" || echo done)"
  else
    echo "fuzz-$name failed; the input is in $build/fuzz-artifacts/$name, the report in $log:"
    tail -n 80 "$log"
    failed+=("$name")
  fi
}

for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  while ((${#running[@]} >= jobs)); do reap; done
  echo "--- fuzz-$name for ${seconds}s"
  fuzz_one "$name" "$seeds" &
  running[$!]=$name
done
while ((${#running[@]})); do reap; done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
