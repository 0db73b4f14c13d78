#!/usr/bin/env bash
# The edge at fleet scale: for each fleet size, one `vorla serve` in its own
# network namespace (userspace WireGuard through wireguard-go), driven on
# loopback by vorla-fleet and wrk. Each figure is printed beside its ceiling
# from the same run. Needs root.
#   bench/fleet.sh                          fleets of 1,000 and 10,000 nodes
#   VORLA_FLEET_SIZES="1000" bench/fleet.sh sizes to run (distinct, each at least 100)
#   VORLA_FLEET_LIMIT=45                    seconds a phase may take before it stops sending
#                                           and reports what it got
#   VORLA_FLEET_SECONDS=5                   seconds of each saturation run (fixed-rate runs: 2x)
#   BUILD_DIR=...                           build dir, default build-bench under the repository
# Registrations go over HTTP: the first 50 into an empty edge, the last 50
# into one seeded through the store with the rest of the fleet.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/bench_road.sh"
sizes="${VORLA_FLEET_SIZES:-1000 10000}"
limit="${VORLA_FLEET_LIMIT:-45}"
seconds="${VORLA_FLEET_SECONDS:-5}"
batch=50 in_flight=32 rate=3300 port=18090

missing=()
for package in libbenchmark-dev wrk python3 wireguard-go iproute2 curl; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
for size in $sizes; do
  ((size >= 2 * batch)) || { echo "fleet size $size is below $((2 * batch))" >&2; exit 2; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null 2>&1 \
  || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" -j"${JOBS:-4}" vorla vorla-bench vorla-fleet >/dev/null
vorla="$build/vorla/vorla"
micro="$build/bench/vorla-bench"
fleet="$build/bench/fleet/vorla-fleet"

suffix="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
ns="vbf$suffix"
work="$(mktemp -d /tmp/vorla-fleet.XXXXXX)"
results="$work/results"
serve=""

stop_serve() {
  if [[ -n "$serve" ]]; then
    kill "$serve" 2>/dev/null || true
    wait "$serve" 2>/dev/null || true
    serve=""
  fi
}
cleanup() {
  stop_serve
  for ((n = 0; n < ${fleets:-0}; n++)); do ip -n "$ns" link del "vbf$n$suffix" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

in_ns() { ip netns exec "$ns" "$@"; }
record() { echo "$1=$2" >>"$results"; }

# Starts the edge on the fleet's database; it reconciles once before it
# listens, so this waits for every stored peer to be pushed.
start_serve() {
  if in_ns curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then
    echo "an edge still answers on port $port" >&2
    exit 1
  fi
  # ip itself, not a shell function: $! must be the edge's own process id.
  NO_COLOR=1 ip netns exec "$ns" "$vorla" serve --config "$dir/vorlad.toml" >>"$dir/serve.log" 2>&1 &
  serve=$!
  local waited=0
  until in_ns curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
    kill -0 "$serve" 2>/dev/null || { tail -20 "$dir/serve.log" >&2; exit 1; }
    ((waited++ < 10 * 600)) || { echo "serve did not answer within 600 s" >&2; exit 1; }
    sleep 0.1
  done
}

# wrk at saturation: <name> <script> <path> [threads connections]
saturate() {
  local line
  line="$(VORLA_BENCH_NODES="$dir/nodes.lua" VORLA_BENCH_REPORT="$bench/report.lua" VORLA_BENCH_DELAY_MS=0 \
    in_ns wrk -t"${4:-4}" -c"${5:-64}" -d"${seconds}s" -s "$2" "http://127.0.0.1:$port$3" | grep '^RESULT')"
  read -r _ requests elapsed _ _ errors <<<"$line"
  record "$1_rate" "$(awk -v r="$requests" -v s="$elapsed" 'BEGIN { printf "%.0f", r / s }')"
  record "$1_errors" "$errors"
}

ip netns add "$ns"
ip -n "$ns" link set lo up

fleets=0
for size in $sizes; do
  echo "fleet of $size nodes..." >&2
  dir="$work/$size"
  # A hub of its own per fleet: a deleted one's wireguard-go may still be going.
  hub="vbf$((fleets++))$suffix"
  mkdir -p "$dir"
  write_bench_edge_config "$dir" "127.0.0.1:$port" "$hub" 86400 $'cidr = "10.100.0.0/16"\nhub_ip = "10.100.0.1"'
  p="n$size"

  echo "  registering the first $batch over HTTP..." >&2
  start_serve
  in_ns "$fleet" register "$port" bench-enrollment 0 "$batch" "$dir/nodes" "$limit" "${p}_reg_first" >>"$results"
  stop_serve

  echo "  seeding $((size - 2 * batch)) through the store, restarting..." >&2
  "$fleet" seed "$dir/vorla.db" "$batch" "$((size - 2 * batch))" "$dir/nodes"
  start_serve
  echo "  registering the last $batch over HTTP..." >&2
  in_ns "$fleet" register "$port" bench-enrollment "$((size - batch))" "$batch" "$dir/nodes" "$limit" "${p}_reg_last" >>"$results"
  awk 'BEGIN { print "nodes = {" } { printf "  { id = \"%s\", token = \"%s\" },\n", $1, $2 } END { print "}" }' \
    "$dir/nodes" >"$dir/nodes.lua"

  echo "  heartbeats and /healthz at saturation, the bare commit rate..." >&2
  saturate "${p}_healthz" "$bench/get.lua" /healthz
  saturate "${p}_hb" "$bench/heartbeat.lua" /
  saturate "${p}_healthz_2t" "$bench/get.lua" /healthz 2 32
  saturate "${p}_hb_2t" "$bench/heartbeat.lua" / 2 32
  VORLA_BENCH_DIR="$dir" "$micro" --benchmark_filter='BareLastSeenCommit' --benchmark_min_time=2 \
    --benchmark_format=json >"$dir/commits.json" 2>"$dir/micro.err" || { cat "$dir/micro.err" >&2; exit 1; }
  record "${p}_bare_rate" "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["items_per_second"])' "$dir/commits.json")"

  echo "  $rate/s of /healthz, then of heartbeats..." >&2
  in_ns "$fleet" rate "$port" healthz "$dir/nodes" "$rate" "$((2 * seconds))" 64 "$limit" "${p}_healthz_fixed" >>"$results"
  in_ns "$fleet" rate "$port" heartbeat "$dir/nodes" "$rate" "$((2 * seconds))" 64 "$limit" "${p}_hb_fixed" >>"$results"

  echo "  one heartbeat per node, $in_flight at a time, all alive..." >&2
  in_ns "$fleet" once "$port" "$dir/nodes" "$in_flight" "$limit" "${p}_alive" >>"$results"
  stop_serve
  echo "  every node marked dead, restart, one heartbeat each, $in_flight at a time (limit ${limit} s)..." >&2
  "$fleet" mark-dead "$dir/vorla.db"
  start_serve
  in_ns "$fleet" once "$port" "$dir/nodes" "$in_flight" "$limit" "${p}_recovery" >>"$results"
  stop_serve
  record "${p}_nodes" "$(wc -l <"$dir/nodes")"
  ip -n "$ns" link del "$hub" 2>/dev/null || true
  if grep -q "^${p}_.*_failed=[1-9]" "$results"; then
    echo "  requests failed; the edge's warnings and errors:" >&2
    grep -iE "warn|error" "$dir/serve.log" | cut -d' ' -f2- | sort | uniq -c | sort -rn | head -5 >&2 || true
  fi
done

python3 "$bench/fleet_table.py" "$results" $sizes
