#!/usr/bin/env bash
# Registrations from a node's address while another address holds 30
# connections whose heads declare a 2 MiB body and 140 that declare 64 KiB,
# all without a token and sending nothing more (each connected again as soon
# as the edge closes it), against a `vorla serve` held to 300 descriptors.
# The same registrations without the attack are the ceiling. Prints one
# table. Needs root (network namespaces).
#   bench/held_bodies.sh
#   BUILD_DIR=...                    build dir, default build-bench under the repository
#   VORLA_HELD_BODIES_PROBES=10      registrations in each phase
#   VORLA_HELD_BODIES_VORLA=...      the executable to measure, default the one built there
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$root/bench"
source "$root/scripts/lib/netns.sh"
source "$root/scripts/lib/bench_road.sh"
build="${BUILD_DIR:-$root/build-bench}"
probes="${VORLA_HELD_BODIES_PROBES:-10}"
port=18096

if [[ -z "${VORLA_HELD_BODIES_VORLA:-}" ]]; then
  [[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j"${JOBS:-4}" vorla >/dev/null
fi
vorla="${VORLA_HELD_BODIES_VORLA:-$build/vorla/vorla}"

# The edge at 192.0.2.1, the node at 192.0.2.2, the attacker at 198.51.100.2.
make_attack_road vh held-bodies

write_bench_edge_config "$work" "0.0.0.0:$port" "$hub" 600
NO_COLOR=1 ip netns exec "$edge_ns" prlimit --nofile=300:300 -- "$vorla" serve --config "$work/vorlad.toml" \
  >"$work/serve.log" 2>&1 &
pids+=($!)
await_edge "$node_ns" "http://192.0.2.1:$port/healthz" "$work/serve.log"

echo "registrations without the attack..." >&2
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" register 192.0.2.1 "$port" bench-enrollment "$probes" \
  | sed 's/^/quiet_/' >"$work/results"
echo "registrations beside 170 held bodies..." >&2
ip netns exec "$attacker_ns" python3 "$bench/edge_flood.py" heldbodies 192.0.2.1 "$port" $((probes * 60 + 10)) \
  >"$work/attack" &
attacker=$!
pids+=("$attacker")
sleep 3
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" register 192.0.2.1 "$port" bench-enrollment "$probes" \
  | sed 's/^/attack_/' >>"$work/results"
kill "$attacker" 2>/dev/null || true
wait "$attacker" 2>/dev/null || true
cat "$work/attack" >>"$work/results"

python3 - "$work/results" "$probes" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    key, _, value = line.strip().partition("=")
    r[key] = float(value)
rows = [
    # figure, value, unit, ceiling, ceiling value
    ("registration beside 170 held bodies, median", r["attack_register_median_ms"], "ms", "same, no attack", r["quiet_register_median_ms"]),
    ("registration beside 170 held bodies, worst", r["attack_register_worst_ms"], "ms", "same, no attack", r["quiet_register_worst_ms"]),
    (f"registrations failed beside the attack (of {sys.argv[2]})", r["attack_register_failed"], "", "same, no attack", r["quiet_register_failed"]),
    ("attack: connections the edge closed", r.get("heldbodies_reconnected"), "", "", None),
]
fmt = lambda v: "-" if v is None else (f"{v:,.0f}" if abs(v) >= 100 else f"{v:.2f}")
print(f"| {'figure':<48} | {'value':>10} | {'unit':<4} | {'ceiling':<16} | {'ceiling value':>13} | {'ratio':>6} |")
print(f"|{'-' * 50}|{'-' * 12}|{'-' * 6}|{'-' * 18}|{'-' * 15}|{'-' * 8}|")
for figure, value, unit, ceiling, top in rows:
    ratio = "-" if top in (None, 0) else f"{value / top:.2f}"
    print(f"| {figure:<48} | {fmt(value):>10} | {unit:<4} | {ceiling:<16} | {fmt(top):>13} | {ratio:>6} |")
PY
