#!/usr/bin/env bash
# Measures the edge and the node, each figure beside its ceiling from the same
# run, and prints one table. Needs root (network namespaces, wireguard-go).
#   bench/run.sh            build dir: build-bench under the repository
#   BUILD_DIR=... bench/run.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/bench_road.sh"
duration="${VORLA_BENCH_SECONDS:-10}"

# Micro benchmarks, the load generator, nginx as a ceiling, start-up timing.
needed=()
for package in libbenchmark-dev wrk nginx-light hyperfine python3 wireguard-go wireguard-tools iproute2 curl; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || needed+=("$package")
done
if ((${#needed[@]})); then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${needed[@]}" >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null 2>&1 \
  || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" -j"${JOBS:-4}" vorla vorla-bench >/dev/null
vorla="$build/vorla/vorla"
micro="$build/bench/vorla-bench"

suffix="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
edge_ns="vbe$suffix" node_ns="vbn$suffix"
hub="vbh$suffix" node_wg="vbw$suffix" micro_wg="vbr$suffix" flood_wg="vbf$suffix"
work="$(mktemp -d /tmp/vorla-bench.XXXXXX)"
api_port=18080 nginx_port=18081
results="$work/results"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  remove_namespace "$node_ns" "$node_wg"
  remove_namespace "$edge_ns" "$hub" "$micro_wg" "$flood_wg"
  rm -rf "$work"
}
trap cleanup EXIT

record() { echo "$1=$2" >>"$results"; }
kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# ---- namespaces: the edge at 192.0.2.1, a node at 192.0.2.2
join_edge_and_node "$edge_ns" "$node_ns" "vbx$suffix" "vby$suffix"

# ---- micro benchmarks, in the edge's namespace, files in the work directory
echo "micro benchmarks..." >&2
VORLA_BENCH_DIR="$work" VORLA_BENCH_WG_INTERFACE="$micro_wg" \
  ip netns exec "$edge_ns" "$micro" --benchmark_filter='Reconcile|Register|StoreRead' --benchmark_format=json \
  --benchmark_out="$work/micro.json" --benchmark_out_format=json >/dev/null 2>"$work/micro.err" \
  || { cat "$work/micro.err" >&2; exit 1; }

# ---- the edge with 250 registered nodes
mkdir -p "$work/edge"
write_bench_edge_config "$work/edge" "0.0.0.0:$api_port" "$hub" 3600
NO_COLOR=1 ip netns exec "$edge_ns" "$vorla" serve --config "$work/edge/vorlad.toml" >"$work/serve.log" 2>&1 &
serve=$!
pids+=("$serve")
await_edge "$edge_ns" "http://127.0.0.1:$api_port/healthz" "$work/serve.log"

echo "registering 250 nodes..." >&2
for n in $(seq 250); do wg genkey | wg pubkey; done >"$work/keys"
register_bench_nodes "$edge_ns" "$api_port" "$work/keys" "$work/nodes.lua" bench >>"$results"
sleep 3
record serve_idle_rss_kib "$(kib "$serve" VmRSS)"
record serve_idle_hwm_kib "$(kib "$serve" VmHWM)"

# ---- wrk: <name> <script> <url> <threads> <connections> [delay ms]
load() {
  local name="$1" script="$2" url="$3" threads="$4" connections="$5" delay="${6:-0}"
  local line
  line="$(VORLA_BENCH_NODES="$work/nodes.lua" VORLA_BENCH_REPORT="$bench/report.lua" VORLA_BENCH_DELAY_MS="$delay" \
    ip netns exec "$edge_ns" wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$script" "$url" | grep '^RESULT')"
  read -r _ requests seconds p50 p99 errors <<<"$line"
  record "${name}_rps" "$(awk -v r="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }')"
  record "${name}_p50_us" "$p50"
  record "${name}_p99_us" "$p99"
  record "${name}_errors" "$errors"
}

# RSS of a process sampled every half second while a command runs: the median.
sampled() {
  local pid="$1" name="$2"
  shift 2
  (while kill -0 "$pid" 2>/dev/null; do kib "$pid" VmRSS; sleep 0.5; done) >"$work/$name.samples" &
  local sampler=$!
  "$@"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  record "$name" "$(sort -n "$work/$name.samples" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
}

api="http://127.0.0.1:$api_port"
echo "heartbeats at 100/s, 500/s and at saturation..." >&2
load hb100 "$bench/heartbeat.lua" "$api" 1 2 20
sampled "$serve" serve_load_rss_kib load hb500 "$bench/heartbeat.lua" "$api" 1 10 20
load hbmax "$bench/heartbeat.lua" "$api" 4 64
record serve_load_hwm_kib "$(kib "$serve" VmHWM)"
# The disk's limit right after, beside the edge's own database file.
VORLA_BENCH_DIR="$work/edge" "$micro" --benchmark_filter='LastSeen' --benchmark_min_time=3 --benchmark_format=json \
  --benchmark_out="$work/commits.json" --benchmark_out_format=json >/dev/null 2>"$work/micro.err" \
  || { cat "$work/micro.err" >&2; exit 1; }

echo "healthz against nginx..." >&2
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "ok"; }
  }
}
EOF
ip netns exec "$edge_ns" nginx -c "$work/nginx.conf" &
pids+=($!)
sleep 1
load healthz "$bench/get.lua" "$api/healthz" 4 64
load nginx "$bench/get.lua" "http://127.0.0.1:$nginx_port/" 4 64
# The same at the load the fleet targets are stated at.
load healthz_2t "$bench/get.lua" "$api/healthz" 2 32
load nginx_2t "$bench/get.lua" "http://127.0.0.1:$nginx_port/" 2 32

echo "vorla up heartbeating..." >&2
start_bench_node "$vorla" "$node_ns" "$api_port" "$node_wg" "$work"
up=$node_pid
sampled "$up" up_rss_kib sleep "$duration"
record up_hwm_kib "$(kib "$up" VmHWM)"

# ---- footprint: threads and memory per command, start-up beside wg and /bin/true
echo "footprint..." >&2
record up_threads "$(kib "$up" Threads)"
record serve_threads "$(kib "$serve" Threads)"
mkfifo "$work/mcp.in"
NO_COLOR=1 HOME="$work/node" "$vorla" mcp <"$work/mcp.in" >/dev/null 2>&1 &
mcp=$!
pids+=("$mcp")
exec 9>"$work/mcp.in" # held open: the server waits for its first line
sleep 2
record mcp_threads "$(kib "$mcp" Threads)"
record mcp_rss_kib "$(kib "$mcp" VmRSS)"
exec 9>&-
wait "$mcp" || { echo "vorla mcp ended with status $?" >&2; exit 1; }
# ps from the heartbeating node's own state; its ceiling is one plain request.
ip netns exec "$node_ns" env HOME="$work/node" NO_COLOR=1 "$vorla" --file "$work/node/vorla.yml" --server "http://192.0.2.1:$api_port" \
  --token bench-enrollment ps >/dev/null 2>"$work/ps.err" || { cat "$work/ps.err" >&2; exit 1; }
hyperfine -N --warmup 3 --runs 30 --export-json "$work/ps.json" \
  "ip netns exec $node_ns env HOME=$work/node NO_COLOR=1 $vorla --file $work/node/vorla.yml --server http://192.0.2.1:$api_port --token bench-enrollment ps" >/dev/null 2>&1
hyperfine -N --warmup 3 --runs 30 --export-json "$work/curl.json" \
  "ip netns exec $node_ns curl -sf -H 'authorization: Bearer bench-enrollment' http://192.0.2.1:$api_port/v1/nodes" >/dev/null 2>&1
hyperfine -N --warmup 20 --runs 300 --export-json "$work/help.json" "$vorla --help" >/dev/null 2>&1
hyperfine -N --warmup 20 --runs 300 --export-json "$work/wg.json" "wg --version" >/dev/null 2>&1

echo "start-up..." >&2
hyperfine -N --warmup 20 --runs 300 --export-json "$work/version.json" "$vorla --version" >/dev/null 2>&1
hyperfine -N --warmup 20 --runs 300 --export-json "$work/true.json" "/bin/true" >/dev/null 2>&1

# ---- floods of peers that never authenticate, against an edge of its own
# started under systemd's soft file limit of 1024; the crowds come from the
# node's namespace. Large bodies first, on a fresh edge, then idle connections.
echo "floods of large bodies and idle connections..." >&2
flood_port=18082
mkdir -p "$work/flood"
# Its own hub port too: the first edge's hub holds 51820 in this namespace.
sed -e "s|$work/edge|$work/flood|g" -e "s|:$api_port\"|:$flood_port\"|" -e "s|\"$hub\"|\"$flood_wg\"|" \
  -e "s|^\[overlay\]\$|[overlay]\nlisten_port = 51821|" "$work/edge/vorlad.toml" >"$work/flood/vorlad.toml"
NO_COLOR=1 ip netns exec "$edge_ns" prlimit --nofile="1024:$(ulimit -Hn)" -- \
  "$vorla" serve --config "$work/flood/vorlad.toml" >"$work/flood.log" 2>&1 &
flood=$!
pids+=("$flood")
await_edge "$edge_ns" "http://192.0.2.1:$flood_port/healthz" "$work/flood.log"
record flood_file_limit "$(awk '/Max open files/ { print $4 }' "/proc/$flood/limits")"
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" bodies 192.0.2.1 "$flood_port" "$flood" 400 >>"$results"
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" idle 192.0.2.1 "$flood_port" 20000 >>"$results"
sleep 5
record flood_rss_after_kib "$(kib "$flood" VmRSS)"
record flood_accept_failed_lines "$(grep -c 'accept failed' "$work/flood.log" || true)"

python3 - "$results" "$work/micro.json" "$work/commits.json" "$work/version.json" "$work/true.json" \
  "$work/wg.json" "$work/help.json" "$work/ps.json" "$work/curl.json" <<'EOF'
import json, sys
r = {}
for line in open(sys.argv[1]):
    key, _, value = line.strip().partition("=")
    r[key] = float(value)
micro = {b["name"].split("/")[0]: b for f in sys.argv[2:4] for b in json.load(open(f))["benchmarks"]}
def ms(name):
    b = micro[name]
    if b.get("error_occurred"):
        return float("nan")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
bare = micro["BM_BareLastSeenCommit"]["items_per_second"]
store_update = micro["BM_StoreSetLastSeen"]["items_per_second"]
version_ms = json.load(open(sys.argv[4]))["results"][0]["mean"] * 1e3
true_ms = json.load(open(sys.argv[5]))["results"][0]["mean"] * 1e3
mib = lambda kib: kib / 1024

rows = [
    # figure, value, unit, ceiling, ceiling value, target
    ("heartbeats/s at saturation", r["hbmax_rps"], "/s", "bare last_seen commits/s", bare, ">= 0.50"),
    ("heartbeats/s at saturation", r["hbmax_rps"], "/s", "GET /healthz/s, same server", r["healthz_rps"], ""),
    ("store.set_last_seen/s", store_update, "/s", "bare last_seen commits/s", bare, ""),
    ("heartbeat p50 at saturation", r["hbmax_p50_us"] / 1e3, "ms", "", None, ""),
    ("heartbeat p99 at saturation", r["hbmax_p99_us"] / 1e3, "ms", "", None, ""),
    ("heartbeats/s asked 100/s", r["hb100_rps"], "/s", "rate asked", 100, ""),
    ("heartbeat p50 at 100/s", r["hb100_p50_us"] / 1e3, "ms", "", None, ""),
    ("heartbeat p99 at 100/s", r["hb100_p99_us"] / 1e3, "ms", "target", 10, "<= 1"),
    ("heartbeats/s asked 500/s", r["hb500_rps"], "/s", "rate asked", 500, ""),
    ("heartbeat p50 at 500/s", r["hb500_p50_us"] / 1e3, "ms", "", None, ""),
    ("heartbeat p99 at 500/s", r["hb500_p99_us"] / 1e3, "ms", "target", 10, "<= 1"),
    ("GET /healthz/s", r["healthz_rps"], "/s", "nginx static ok/s", r["nginx_rps"], ">= 0.80"),
    ("GET /healthz p99", r["healthz_p99_us"] / 1e3, "ms", "nginx p99", r["nginx_p99_us"] / 1e3, ""),
    ("GET /healthz/s, wrk 2 threads, 32 connections", r["healthz_2t_rps"], "/s", "nginx static ok/s, same load",
     r["nginx_2t_rps"], ">= 0.80"),
    ("register 250 nodes over HTTP", r["register_http_ms"], "ms", "same in-process, userspace wg", ms("BM_Register250Userspace"), ""),
    ("register 250 nodes, in-process, userspace wg", ms("BM_Register250Userspace"), "ms", "same, recording backend", ms("BM_Register250Recording"), ""),
    ("reconcile 250 nodes/1000 routes, userspace wg", ms("BM_ReconcileUserspace"), "ms", "same, recording backend", ms("BM_ReconcileRecording"), ""),
    ("reconcile 250 nodes/1000 routes, recording", ms("BM_ReconcileRecording"), "ms", "its store reads alone", ms("BM_StoreReadForReconcile"), ""),
    ("serve RSS idle, 250 nodes, steady", mib(r["serve_idle_rss_kib"]), "MiB", "target", 20, "<= 1"),
    ("serve RSS idle, 250 nodes, peak", mib(r["serve_idle_hwm_kib"]), "MiB", "target", 20, "<= 1"),
    ("serve RSS under 500 heartbeats/s, steady", mib(r["serve_load_rss_kib"]), "MiB", "target", 20, "<= 1"),
    ("serve RSS peak after saturation", mib(r["serve_load_hwm_kib"]), "MiB", "target", 20, "<= 1"),
    ("up RSS heartbeating, steady", mib(r["up_rss_kib"]), "MiB", "target", 8, "<= 1"),
    ("up RSS heartbeating, peak", mib(r["up_hwm_kib"]), "MiB", "target", 8, "<= 1"),
    ("vorla --version wall time", version_ms, "ms", "/bin/true wall time", true_ms, ""),
    ("vorla --version wall time", version_ms, "ms", "target", 5, "<= 1"),
]
# Footprint: medians of the start-up runs, each beside its ceiling.
median = lambda f: json.load(open(f))["results"][0]["median"] * 1e3
wg_ms, true_median = median(sys.argv[6]), median(sys.argv[5])
rows += [
    ("vorla --version wall, median", median(sys.argv[4]), "ms", "wg --version wall, median", wg_ms, "<= 2"),
    ("vorla --version wall, median", median(sys.argv[4]), "ms", "/bin/true wall, median", true_median, ""),
    ("vorla --help wall, median", median(sys.argv[7]), "ms", "wg --version wall, median", wg_ms, "<= 2"),
    ("vorla --help wall, median", median(sys.argv[7]), "ms", "/bin/true wall, median", true_median, ""),
    ("vorla ps against the edge, median", median(sys.argv[8]), "ms", "curl GET /v1/nodes, median", median(sys.argv[9]), ""),
    ("up threads heartbeating", r["up_threads"], "", "target", 4, "<= 1"),
    ("up RSS heartbeating, steady", mib(r["up_rss_kib"]), "MiB", "target", 10, "<= 1"),
    ("mcp threads idle", r["mcp_threads"], "", "target", 3, "<= 1"),
    ("mcp RSS idle", mib(r["mcp_rss_kib"]), "MiB", "", None, ""),
    ("serve threads idle, 250 nodes", r["serve_threads"], "", "", None, ""),
    ("serve RSS idle, 250 nodes, steady", mib(r["serve_idle_rss_kib"]), "MiB", "target", 16, "<= 1"),
]
errors = {k: int(r[k]) for k in r if k.endswith("_errors") and r[k]}
fmt = lambda v: "-" if v is None else (f"{v:,.0f}" if abs(v) >= 100 else f"{v:.2f}")
print(f"| {'figure':<48} | {'value':>10} | {'unit':<4} | {'ceiling':<32} | {'ceiling value':>13} | {'ratio':>6} | {'wanted':<7} |")
print(f"|{'-' * 50}|{'-' * 12}|{'-' * 6}|{'-' * 34}|{'-' * 15}|{'-' * 8}|{'-' * 9}|")
for figure, value, unit, ceiling, top, wanted in rows:
    ratio = "-" if top in (None, 0) else f"{value / top:.2f}"
    print(f"| {figure:<48} | {fmt(value):>10} | {unit:<4} | {ceiling:<32} | {fmt(top):>13} | {ratio:>6} | {wanted:<7} |")
if errors:
    print("wrk errors (non-2xx, connect, read, write, timeout):", errors)

# Floods of unauthenticated peers, a table of their own.
flood = [
    # figure, value, unit, target, wanted
    ("edge soft file limit after start (launched at 1024)", r["flood_file_limit"], "", None, ""),
    ("pending 2 MB bodies: RSS before", mib(r["bodies_rss_before_kib"]), "MiB", None, ""),
    ("pending 2 MB bodies (400): RSS peak", mib(r["bodies_rss_peak_kib"]), "MiB", 200, "<= 1"),
    ("pending 2 MB bodies (400): GET /healthz, worst of 5", r["bodies_healthz_worst_ms"], "ms", 1000, "<= 1"),
    ("pending 2 MB bodies (400): body bytes sent", r["bodies_sent_mib"], "MiB", None, ""),
    ("idle connections opened", r["idle_connections_opened"], "", None, ""),
    ("idle connections the edge still held after the GETs", r["idle_connections_held"], "", None, ""),
    ("seconds to open them all", r["idle_open_s"], "s", None, ""),
    ("idle connections (20,000): GET /healthz, worst of 5", r["idle_healthz_worst_ms"], "ms", 1000, "<= 1"),
    ("RSS 5 s after both floods", mib(r["flood_rss_after_kib"]), "MiB", None, ""),
    ("'accept failed' lines logged", r["flood_accept_failed_lines"], "", None, ""),
]
print()
print(f"| {'flood figure':<52} | {'value':>10} | {'unit':<4} | {'target':>7} | {'ratio':>6} | {'wanted':<7} |")
print(f"|{'-' * 54}|{'-' * 12}|{'-' * 6}|{'-' * 9}|{'-' * 8}|{'-' * 9}|")
for figure, value, unit, target, wanted in flood:
    ratio = "-" if target is None or value < 0 else f"{value / target:.2f}"
    print(f"| {figure:<52} | {fmt(value):>10} | {unit:<4} | {fmt(target):>7} | {ratio:>6} | {wanted:<7} |")
failed = int(r["bodies_healthz_failed"] + r["idle_healthz_failed"])
if failed:
    print("GET /healthz failed during the floods:", failed, "time(s)")
EOF

# ---- peer sync: a reconciliation with no change against `wg syncconf` of the
# same 1,000 peers, on one userspace interface in the edge's namespace
echo "reconciliation with no change against wg syncconf..." >&2
VORLA_BENCH_DIR="$work" VORLA_BENCH_WG_INTERFACE="$micro_wg" \
  ip netns exec "$edge_ns" "$micro" --benchmark_filter='NoChange' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json \
  --benchmark_out="$work/nochange.json" --benchmark_out_format=json >/dev/null 2>"$work/micro.err" \
  || { cat "$work/micro.err" >&2; exit 1; }
python3 - "$work/nochange.json" <<'EOF'
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def ms(name):
    b = runs[name]
    return b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
syncconf = ms("BM_WgSyncconfNoChange1000Userspace")
rows = [
    ("reconcile, no change, 1000 peers/1000 routes", ms("BM_ReconciliationNoChange1000Userspace"), "<= 0.5"),
    ("sync_peers alone, no change, 1000 peers", ms("BM_SyncPeersNoChange1000Userspace"), ""),
]
print()
print(f"| {'figure (median of 3)':<48} | {'value':>10} | {'unit':<4} | {'ceiling':<32} | {'ceiling value':>13} | {'ratio':>6} | {'wanted':<7} |")
print(f"|{'-' * 50}|{'-' * 12}|{'-' * 6}|{'-' * 34}|{'-' * 15}|{'-' * 8}|{'-' * 9}|")
for figure, value, wanted in rows:
    print(f"| {figure:<48} | {value:>10.2f} | {'ms':<4} | {'wg syncconf, same 1000 peers':<32} | {syncconf:>13.2f} | {value / syncconf:>6.2f} | {wanted:<7} |")
EOF

# ---- the parts of one reconciliation at 1,000 and 10,000 nodes (one service
# each), on one userspace hub interface in the edge's namespace
echo "parts of one reconciliation..." >&2
VORLA_BENCH_DIR="$work" VORLA_BENCH_WG_INTERFACE="$micro_wg" \
  ip netns exec "$edge_ns" "$micro" --benchmark_filter='RunPart' --benchmark_format=json \
  --benchmark_out="$work/parts.json" --benchmark_out_format=json >/dev/null 2>"$work/micro.err" \
  || { cat "$work/micro.err" >&2; exit 1; }
python3 - "$work/parts.json" <<'EOF'
import json, sys
parts = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name, nodes = b["name"].split("/")[:2]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    # The revival's benchmark times two runs per iteration.
    per_run = 2 if name.endswith("WholeRunOneRevived") else 1
    parts.setdefault(name.removeprefix("BM_RunPart"), {})[nodes] = b["real_time"] * scale / per_run
print()
print("| part of one run (ms)        | 1,000 nodes | 10,000 nodes | ratio |")
print("|-----------------------------|-------------|--------------|-------|")
for name, by_size in parts.items():
    small, large = by_size.get("1000"), by_size.get("10000")
    ratio = f"{large / small:.1f}" if small and large else "-"
    print(f"| {name:<27} | {small or float('nan'):>11.2f} | {large or float('nan'):>12.2f} | {ratio:>5} |")
EOF

# ---- slow request heads from one address beside a node's heartbeats: its own table
echo "slow request heads..." >&2
BUILD_DIR="$build" "$bench/slow_heads.sh"

# ---- declared bodies without a token from one address beside registrations: its own table
echo "held bodies..." >&2
BUILD_DIR="$build" "$bench/held_bodies.sh"

# ---- node commands against answers that never end: its own table
echo "answers without end..." >&2
BUILD_DIR="$build" "$bench/answers_without_end.sh"

# ---- the edge at fleet scale (VORLA_FLEET_SIZES, default 1,000 and 10,000 nodes): its own table
echo "fleets..." >&2
BUILD_DIR="$build" "$bench/fleet.sh"
