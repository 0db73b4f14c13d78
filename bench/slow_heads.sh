#!/usr/bin/env bash
# Heartbeats and an exposure from a node's address while another address
# holds 300 connections that send their request heads a byte a second, each
# connected again as soon as it is closed, against a `vorla serve` held to 300
# descriptors (a cap of 236 connections). The same heartbeats without the
# attack are the ceiling. Prints one table. Needs root (network namespaces).
#   bench/slow_heads.sh
#   BUILD_DIR=...                    build dir, default build-bench under the repository
#   VORLA_SLOW_HEADS_SECONDS=40      seconds of each heartbeat phase
#   VORLA_SLOW_HEADS_VORLA=...       the executable to measure, default the one built there
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/bench_road.sh"
seconds="${VORLA_SLOW_HEADS_SECONDS:-40}"
port=18095 nodes=20

[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j"${JOBS:-4}" vorla >/dev/null
vorla="${VORLA_SLOW_HEADS_VORLA:-$build/vorla/vorla}"

# The edge at 192.0.2.1, the node at 192.0.2.2, the attacker at 198.51.100.2.
make_attack_road vs slow-heads

cat >"$work/vorlad.toml" <<TOML
listen = "0.0.0.0:$port"
database = "$work/vorla.db"
enrollment_token = "bench-enrollment"
[overlay]
public_endpoint = "192.0.2.1:51820"
[wg]
interface = "$hub"
[ingress]
dynamic_dir = "$work/dynamic"
TOML
NO_COLOR=1 ip netns exec "$edge_ns" prlimit --nofile=300:300 -- "$vorla" serve --config "$work/vorlad.toml" \
  >"$work/serve.log" 2>&1 &
pids+=($!)
await_edge "$node_ns" "http://192.0.2.1:$port/healthz" "$work/serve.log"

echo "registering $nodes nodes..." >&2
for _ in $(seq "$nodes"); do wg genkey | wg pubkey; done >"$work/keys"
ip netns exec "$node_ns" python3 - "$port" "$work/keys" "$work/nodes" <<'PY'
import json, sys, urllib.request
port, keys, out = sys.argv[1], open(sys.argv[2]).read().split(), sys.argv[3]
with open(out, "w") as nodes:
    for n, key in enumerate(keys):
        request = urllib.request.Request(f"http://192.0.2.1:{port}/v1/register", method="POST",
            data=json.dumps({"name": f"slow{n}", "public_key": key}).encode(),
            headers={"authorization": "Bearer bench-enrollment", "content-type": "application/json"})
        reply = json.load(urllib.request.urlopen(request))
        nodes.write(f"{reply['node_id']} {reply['token']}\n")
PY

echo "heartbeats without the attack..." >&2
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" heartbeats 192.0.2.1 "$port" "$work/nodes" "$seconds" \
  | sed 's/^/quiet_/' >"$work/results"
echo "heartbeats beside 300 slow heads..." >&2
ip netns exec "$attacker_ns" python3 "$bench/edge_flood.py" slowheads 192.0.2.1 "$port" 300 $((seconds + 10)) \
  >"$work/attack" &
attacker=$!
pids+=("$attacker")
sleep 5
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" heartbeats 192.0.2.1 "$port" "$work/nodes" "$seconds" \
  slow.example.com | sed 's/^/attack_/' >>"$work/results"
wait "$attacker"
cat "$work/attack" >>"$work/results"
echo "dead_lines=$(grep -c 'timed out -> dead' "$work/serve.log" || true)" >>"$work/results"

python3 - "$work/results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    key, _, value = line.strip().partition("=")
    r[key] = float(value)
rows = [
    # figure, value, unit, ceiling, ceiling value, wanted
    ("heartbeats/s beside 300 slow heads", r["attack_rate"], "/s", "same, no attack", r["quiet_rate"], ""),
    ("heartbeats that failed beside the attack", r["attack_failed"] + r["attack_fresh_failed"], "", "", None, "0"),
    ("slowest kept-alive heartbeat beside the attack", r["attack_worst_ms"], "ms", "target", 2000, "<= 1"),
    ("slowest heartbeat on a new connection, attack", r["attack_fresh_worst_ms"], "ms", "target", 2000, "<= 1"),
    ("slowest heartbeat on a new connection, no attack", r["quiet_fresh_worst_ms"], "ms", "", None, ""),
    ("exposure beside the attack", r["attack_expose_ms"], "ms", "target", 2000, "<= 1"),
    ("exposure's status", r["attack_expose_status"], "", "", None, "200"),
    ("attack: most connections open at once", r["slowheads_most_open"], "", "", None, ""),
    ("attack: closed by the edge before 20 s", r["slowheads_closed_by_edge_early"], "", "", None, ""),
    ("nodes marked dead", r["dead_lines"], "", "", None, "0"),
]
fmt = lambda v: "-" if v is None else (f"{v:,.0f}" if abs(v) >= 100 else f"{v:.2f}")
print(f"| {'figure':<48} | {'value':>10} | {'unit':<4} | {'ceiling':<16} | {'ceiling value':>13} | {'ratio':>6} | {'wanted':<6} |")
print(f"|{'-' * 50}|{'-' * 12}|{'-' * 6}|{'-' * 18}|{'-' * 15}|{'-' * 8}|{'-' * 8}|")
for figure, value, unit, ceiling, top, wanted in rows:
    ratio = "-" if top in (None, 0) else f"{value / top:.2f}"
    print(f"| {figure:<48} | {fmt(value):>10} | {unit:<4} | {ceiling:<16} | {fmt(top):>13} | {ratio:>6} | {wanted:<6} |")
PY
