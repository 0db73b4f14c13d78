#!/usr/bin/env bash
# `GET /healthz` and heartbeat throughput of two `vorla` executables, measured
# in alternating runs on this machine (wrk, 2 threads, 32 connections), each
# run against a fresh `vorla serve` with 50 registered nodes. Prints each
# run's figures and the medians. Needs root (a network namespace).
#   bench/side_by_side.sh BEFORE AFTER
#   VORLA_SIDE_BY_SIDE_ROUNDS=3      runs of each executable
#   VORLA_SIDE_BY_SIDE_SECONDS=10    seconds of each wrk run
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/bench_road.sh"
before="$1" after="$2"
rounds="${VORLA_SIDE_BY_SIDE_ROUNDS:-3}"
seconds="${VORLA_SIDE_BY_SIDE_SECONDS:-10}"
port=18097

suffix="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
edge_ns="vqe$suffix" node_ns="vqn$suffix"
work="$(mktemp -d /tmp/vorla-side-by-side.XXXXXX)"
pids=()
hubs=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  remove_namespace "$node_ns"
  remove_namespace "$edge_ns" "${hubs[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
join_edge_and_node "$edge_ns" "$node_ns" "vqx$suffix" "vqy$suffix"
for n in $(seq 50); do wg genkey | wg pubkey; done >"$work/keys"

# run NAME VORLA ROUND: one edge, its nodes, then wrk on /healthz and on heartbeats.
run() {
  local name="$1" vorla="$2" round="$3" dir="$work/$1-$3" hub="vqh$round${1:0:1}$suffix"
  mkdir -p "$dir"
  hubs+=("$hub")
  write_bench_edge_config "$dir" "0.0.0.0:$port" "$hub" 3600
  NO_COLOR=1 ip netns exec "$edge_ns" "$vorla" serve --config "$dir/vorlad.toml" >"$dir/serve.log" 2>&1 &
  local serve=$!
  pids+=("$serve")
  await_edge "$edge_ns" "http://127.0.0.1:$port/healthz" "$dir/serve.log"
  register_bench_nodes "$edge_ns" "$port" "$work/keys" "$dir/nodes.lua" ab >/dev/null
  local script url line requests elapsed
  for script in get heartbeat; do
    url="http://127.0.0.1:$port/"
    [[ "$script" == get ]] && url+="healthz"
    line="$(VORLA_BENCH_NODES="$dir/nodes.lua" VORLA_BENCH_REPORT="$bench/report.lua" VORLA_BENCH_DELAY_MS=0 \
      ip netns exec "$edge_ns" wrk -t2 -c32 -d"${seconds}s" -s "$bench/$script.lua" "$url" | grep '^RESULT')"
    read -r _ requests elapsed _ <<<"$line"
    echo "$name $script $(awk -v r="$requests" -v s="$elapsed" 'BEGIN { printf "%.0f", r / s }')" >>"$work/runs"
  done
  kill "$serve"
  wait "$serve" 2>/dev/null || true
  ip -n "$edge_ns" link del "$hub" 2>/dev/null || true
}

for round in $(seq "$rounds"); do
  echo "round $round..." >&2
  run before "$before" "$round"
  run after "$after" "$round"
done

python3 - "$work/runs" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, script, rate = line.split()
    runs.setdefault((name, script), []).append(int(rate))
for script, label in (("get", "GET /healthz/s"), ("heartbeat", "heartbeats/s")):
    b, a = runs[("before", script)], runs[("after", script)]
    mb, ma = statistics.median(b), statistics.median(a)
    print(f"| {label} | {' / '.join(f'{v:,}' for v in b)} | {' / '.join(f'{v:,}' for v in a)} | {mb:,.0f} | {ma:,.0f} | {ma / mb:.2f} |")
PY
