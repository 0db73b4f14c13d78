#!/usr/bin/env bash
# Runs the sanitizer build's whole suite again and again while busy loops keep
# the CPUs loaded, so that rare orderings between threads get their chance, and
# reports every failing test with its log.
#   scripts/stress.sh                      20 rounds, one busy loop per CPU
#   ROUNDS=5 HOGS=4 JOBS=8 scripts/stress.sh [ctest arguments, e.g. -R Runtime]
#   BUILD_DIR=... (default build-sanitize)  LOG_DIR=... (default $BUILD_DIR/stress)
#   TARGETS="a b" builds only those targets (with a matching -L or -R)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-sanitize}"
rounds="${ROUNDS:-20}"
hogs="${HOGS:-$(nproc)}"
jobs="${JOBS:-$((2 * $(nproc)))}"
logs="${LOG_DIR:-$build/stress}"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLA_SANITIZE=ON "${launcher[@]}" >/dev/null
targets=()
for target in ${TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" "${targets[@]}"

hog_pids=()
stop_hogs() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_hogs EXIT
for ((i = 0; i < hogs; i++)); do
  (while :; do :; done) &
  hog_pids+=($!)
done

rm -rf "$logs"
mkdir -p "$logs"
start=$SECONDS
status=0
ctest --test-dir "$build" --repeat until-fail:"$rounds" -j "$jobs" --timeout 600 \
  --output-on-failure --output-log "$logs/ctest.log" "$@" >"$logs/summary.txt" 2>&1 || status=$?
stop_hogs
trap - EXIT

echo "stress: $rounds rounds, $hogs busy loops, -j $jobs, $((SECONDS - start))s"
grep -E '^[0-9]+% tests passed|^Total Test time' "$logs/summary.txt" || true
if ((status != 0)); then
  echo "stress: failures (full log: $logs/ctest.log):"
  sed -n '/The following tests FAILED/,$p' "$logs/summary.txt"
  # Each failing test's own output, as ctest printed it.
  failed="$build/Testing/Temporary/LastTestsFailed.log"
  if [[ -f $failed ]]; then
    while IFS=: read -r _ name; do
      echo "---- $name"
      awk -v name="$name" '
        index($0, " Test ") && index($0, " " name " ") { show = 1 }
        show && /^ *[0-9]+\/[0-9]+ Test / && !index($0, " " name " ") { show = 0 }
        show' "$logs/summary.txt" | head -200
    done <"$failed"
  fi
  exit 1
fi
echo "stress: no failure"
