#!/usr/bin/env bash
# The release executable's figures, each beside its ceiling from the same run:
# start-up against `wg --version` (paired, median), `vorla up` heartbeating
# (RSS, threads), `vorla serve` idle with 250 nodes (RSS), what of each RSS is
# file-backed (the executable's pages) and anonymous, and its size with
# and without its debug file. Needs root (network namespaces, wireguard-go).
#   bench/release.sh [release folder]    (default: release, from scripts/release.sh)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/bench_road.sh"
release="${1:-$root/release}"
vorla="$release/latest/vorla"
[ -x "$vorla" ] || { echo "no release executable at $vorla: run scripts/release.sh first" >&2; exit 1; }
for tool in hyperfine wg wireguard-go curl; do
  command -v "$tool" >/dev/null || { echo "bench/release.sh needs $tool" >&2; exit 1; }
done

suffix="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
edge_ns="vre$suffix" node_ns="vrn$suffix" hub="vrh$suffix" node_wg="vrw$suffix"
work="$(mktemp -d /tmp/vorla-release-bench.XXXXXX)"
api_port=18090
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  remove_namespace "$node_ns" "$node_wg"
  remove_namespace "$edge_ns" "$hub"
  rm -rf "$work"
}
trap cleanup EXIT
kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
row() { printf '| %-44s | %8s | %-4s | %-26s | %8s | %6s | %-6s |\n' "$@"; }

# ---- start-up, both commands in one hyperfine run so load hits them alike
hyperfine -N --warmup 20 --runs 300 --export-json "$work/start.json" "$vorla --version" "wg --version" >/dev/null 2>&1
read -r version_ms wg_ms < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(" ".join("%.2f" % (x["median"] * 1000) for x in r))' "$work/start.json")

# ---- the edge with 250 registered nodes, idle
join_edge_and_node "$edge_ns" "$node_ns" "vrx$suffix" "vry$suffix"
mkdir -p "$work/edge" "$work/node"
write_bench_edge_config "$work/edge" "0.0.0.0:$api_port" "$hub" 3600
NO_COLOR=1 ip netns exec "$edge_ns" "$vorla" serve --config "$work/edge/vorlad.toml" >"$work/serve.log" 2>&1 &
serve=$!
pids+=("$serve")
await_edge "$edge_ns" "http://127.0.0.1:$api_port/healthz" "$work/serve.log"
for n in $(seq 250); do
  key=$(wg genkey | wg pubkey)
  ip netns exec "$edge_ns" curl -sf -o /dev/null -H 'authorization: Bearer bench-enrollment' \
    -H 'content-type: application/json' -d "{\"name\":\"bench$n\",\"public_key\":\"$key\"}" \
    "http://127.0.0.1:$api_port/v1/register"
done
sleep 3
serve_rss=$(kib "$serve" VmRSS)
serve_file=$(kib "$serve" RssFile) serve_anon=$(kib "$serve" RssAnon)

# ---- a node heartbeating every second
start_bench_node "$vorla" "$node_ns" "$api_port" "$node_wg" "$work"
up=$node_pid
for _ in $(seq 20); do kib "$up" VmRSS; sleep 0.5; done >"$work/up.samples"
up_rss=$(sort -n "$work/up.samples" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
up_threads=$(kib "$up" Threads)
up_file=$(kib "$up" RssFile) up_anon=$(kib "$up" RssAnon)

size=$(stat -c %s "$vorla")
debug=$(stat -c %s "$release/latest/vorla.debug")

row figure value unit ceiling "ceiling v" ratio wanted
row "$(printf -- '-%.0s' {1..44})" -------- ---- -------------------------- -------- ------ ------
row '`vorla --version` wall, median' "$version_ms" ms '`wg --version`, same run' "$wg_ms" \
  "$(awk -v a="$version_ms" -v b="$wg_ms" 'BEGIN { printf "%.2f", a / b }')" '<= 2'
row '`up` RSS heartbeating, median of 20' "$(mib "$up_rss")" MiB target 10.00 \
  "$(awk -v a="$up_rss" 'BEGIN { printf "%.2f", a / 10240 }')" '<= 1'
row '`up` threads heartbeating' "$up_threads" '' target 4 "$(awk -v a="$up_threads" 'BEGIN { printf "%.2f", a / 4 }')" '<= 1'
row '`serve` RSS idle, 250 nodes' "$(mib "$serve_rss")" MiB target 16.00 \
  "$(awk -v a="$serve_rss" 'BEGIN { printf "%.2f", a / 16384 }')" '<= 1'
row '`up`: of which file-backed, anonymous' "$(mib "$up_file") $(mib "$up_anon")" MiB '' - - ''
row '`serve`: of which file-backed, anonymous' "$(mib "$serve_file") $(mib "$serve_anon")" MiB '' - - ''
row 'executable size' "$(mib "$((size / 1024))")" MiB '' - - ''
row 'executable + vorla.debug' "$(mib "$(((size + debug) / 1024))")" MiB '' - - ''
