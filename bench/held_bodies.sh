#!/usr/bin/env bash
# Registrations from a node's address while another address holds 30
# connections whose heads declare a 2 MiB body and 140 that declare 64 KiB,
# all without a token and sending nothing more (each connected again as soon
# as the edge closes it), against a `vorla serve` held to 300 descriptors.
# Then the same address, now an enrolled node, holds 28 exposures of 2 MiB
# and 140 of 64 KiB with its node token, each trickling a byte a second:
# beside a fresh crowd each, checks whose body follows their head by 50 ms,
# registrations, another node's exposure and a real `vorla up -d`. The same
# requests without an attack are the ceiling. Then the same node's 28 and 128
# bodies dealt round 4, 16 and 64 addresses, each within its share of the
# body budget and together holding all of it: checks and a real `vorla up -d`
# beside each. Last, one connection from each of 500 addresses whose head
# declares a 2 MiB registration without a token, each connected again as
# soon as the edge closes it, beside checks whose body follows their head by
# 50 ms. Then the node's 28 and 128 bodies each sent so as to keep its room
# (evenly to end 29 s after its head, or nine tenths a second after it and
# then nothing), dealt round 4, 64 and 500 addresses: checks, an honest
# 1.5 MB exposure sent at once and a real `vorla up -d` beside each; and
# 2,437 honest 128 KiB checks sent at once from 16 addresses. The paced
# shapes and the honest crowd run again with `serve` at the default file
# limit. Prints one table. Needs root (network namespaces).
#   bench/held_bodies.sh
#   BUILD_DIR=...                    build dir, default build-bench under the repository
#   VORLA_HELD_BODIES_PROBES=10      registrations (and checks) in each phase
#   VORLA_HELD_BODIES_MANY_PROBES=3  checks beside each crowd of many addresses
#   VORLA_HELD_BODIES_VORLA=...      the executable to measure, default the one built there
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/bench_road.sh"
probes="${VORLA_HELD_BODIES_PROBES:-10}"
many_probes="${VORLA_HELD_BODIES_MANY_PROBES:-3}"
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
serve_pid=$!
pids+=("$serve_pid")
await_edge "$node_ns" "http://192.0.2.1:$port/healthz" "$work/serve.log"

# beside_crowd PREFIX FLOOD_ARGS... -- PROBE...: starts `edge_flood.py
# FLOOD_ARGS` from the attacker's namespace, runs the probe command 3 s later
# with its figures added to the results under PREFIX, then stops the crowd,
# whose figures are left in $work/attack.
beside_crowd() {
  local prefix="$1" flood=()
  shift
  while [[ "$1" != "--" ]]; do
    flood+=("$1")
    shift
  done
  shift
  ip netns exec "$attacker_ns" python3 "$bench/edge_flood.py" "${flood[@]}" >"$work/attack" &
  attacker=$!
  pids+=("$attacker")
  sleep 3
  "$@" | sed "s/^/$prefix/" >>"$work/results"
  kill "$attacker" 2>/dev/null || true
  wait "$attacker" 2>/dev/null || true
}

echo "registrations without the attack..." >&2
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" register 192.0.2.1 "$port" bench-enrollment "$probes" \
  | sed 's/^/quiet_/' >"$work/results"
echo "registrations beside 170 held bodies..." >&2
beside_crowd attack_ heldbodies 192.0.2.1 "$port" $((probes * 60 + 10)) -- \
  ip netns exec "$node_ns" python3 "$bench/edge_flood.py" register 192.0.2.1 "$port" bench-enrollment "$probes"
cat "$work/attack" >>"$work/results"

# node_reply NS NAME: registers NAME from namespace NS and prints "id token".
node_reply() {
  ip netns exec "$1" python3 - "$port" "$2" <<'EOF'
import base64, json, os, sys, urllib.request
port, name = sys.argv[1], sys.argv[2]
request = urllib.request.Request(f"http://192.0.2.1:{port}/v1/register", method="POST",
    # The edge takes only the canonical encoding of a key: its top bit clear.
    data=json.dumps({"name": name, "public_key": base64.b64encode(os.urandom(31) + bytes([os.urandom(1)[0] & 0x7f])).decode()}).encode(),
    headers={"authorization": "Bearer bench-enrollment", "content-type": "application/json"})
reply = json.load(urllib.request.urlopen(request, timeout=60))
print(reply["node_id"], reply["token"])
EOF
}

# up_detached [TAG]: times a `vorla up -d` of a node without services from
# the node's address, to its word that the agent is online; each TAG is a
# node, a HOME and an interface of its own. Run in a pipeline: the agent's
# pid is in $work/up-d$TAG/.vorla/up.pid.
up_detached() {
  local tag="${1:-}" home="$work/up-d${1:-}"
  mkdir -p "$home"
  echo "node: benchnode$tag" >"$home/vorla.yml"
  local start end status=0
  start=$(date +%s%N)
  HOME="$home" NO_COLOR=1 ip netns exec "$node_ns" timeout 90 "$vorla" --file "$home/vorla.yml" \
    --server "http://192.0.2.1:$port" --token bench-enrollment --interface "vhu$tag$suffix" up -d \
    >"$home.log" 2>&1 || status=1
  end=$(date +%s%N)
  sed 's/^/up -d: /' "$home.log" >&2
  echo "up_detached_ms=$(((end - start) / 1000000))"
  echo "up_detached_failed=$status"
}

echo "checks and an exposure without the attack..." >&2
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" check 192.0.2.1 "$port" bench-enrollment "$probes" \
  | sed 's/^/quiet_/' >>"$work/results"
read -r exposer_id exposer_token < <(node_reply "$node_ns" bench-exposer)
ip netns exec "$node_ns" python3 "$bench/edge_flood.py" expose 192.0.2.1 "$port" "$exposer_id" "$exposer_token" \
  quiet.example.com | sed 's/^/quiet_/' >>"$work/results"

# beside_holder PROBE...: runs the probe command beside a fresh crowd of the
# holder's exposures, in place 3 s before it, and lets the crowd go after it,
# so that every probe meets the crowd as the first one does; the figures of
# both go to the results.
# With holder_sources set (comma-separated), the crowd is dealt round those
# addresses; crowd_prefix (default node_) names the figures.
beside_holder() {
  beside_crowd "${crowd_prefix:-node_}" heldbodies 192.0.2.1 "$port" 120 "$holder_id" "$holder_token" \
    ${holder_sources:+"$holder_sources"} ${holder_pace:+"$holder_pace"} -- "$@"
  sed "s/^/${crowd_prefix:-node_}/" "$work/attack" >>"$work/results"
  # The edge lets go of the closed crowd's bodies.
  sleep 1
}

echo "checks, registrations, an exposure and up -d, each beside a node's 168 held bodies..." >&2
read -r holder_id holder_token < <(node_reply "$attacker_ns" bench-holder)
for _ in $(seq "$probes"); do
  beside_holder ip netns exec "$node_ns" python3 "$bench/edge_flood.py" check 192.0.2.1 "$port" bench-enrollment 1
  beside_holder ip netns exec "$node_ns" python3 "$bench/edge_flood.py" register 192.0.2.1 "$port" bench-enrollment 1
done
beside_holder ip netns exec "$node_ns" python3 "$bench/edge_flood.py" expose 192.0.2.1 "$port" "$exposer_id" \
  "$exposer_token" beside.example.com
beside_holder up_detached
[[ -f "$work/up-d/.vorla/up.pid" ]] && pids+=("$(cat "$work/up-d/.vorla/up.pid")")

# Addresses of the benchmarking range for the attacker, routed from the edge.
ip -n "$edge_ns" route add 198.18.0.0/16 via 198.51.100.2
for i in $(seq 0 499); do
  echo "addr add 198.18.$((i / 250)).$((i % 250 + 1))/32 dev vhw$suffix"
done | ip -n "$attacker_ns" -batch -
# sources N: the first N of them, comma-separated.
sources() {
  local i list=""
  for i in $(seq 0 $(($1 - 1))); do list+="${list:+,}198.18.$((i / 250)).$((i % 250 + 1))"; done
  echo "$list"
}

for many in 4 16 64; do
  echo "checks and up -d beside the node's bodies from $many addresses..." >&2
  holder_sources="$(sources "$many")" crowd_prefix="many${many}_"
  for _ in $(seq "$many_probes"); do
    beside_holder ip netns exec "$node_ns" python3 "$bench/edge_flood.py" check 192.0.2.1 "$port" bench-enrollment 1
  done
  beside_holder up_detached "$many"
  [[ -f "$work/up-d$many/.vorla/up.pid" ]] && pids+=("$(cat "$work/up-d$many/.vorla/up.pid")")
done
unset holder_sources crowd_prefix

echo "checks beside tokenless 2 MiB heads from 500 addresses..." >&2
beside_crowd tokenless_ tokenheads 192.0.2.1 "$port" $((probes * 5 + 30)) "$(sources 500)" -- \
  ip netns exec "$node_ns" python3 "$bench/edge_flood.py" check 192.0.2.1 "$port" bench-enrollment "$probes"
cat "$work/attack" >>"$work/results"

# paced_shapes LIMIT: the node's bodies sent to keep their room, from 4, 64
# and 500 addresses evenly and from 64 in nine tenths and a stall, each beside
# checks, an honest 1.5 MB exposure and a real up -d; then the honest crowd.
# LIMIT names the figures.
paced_shapes() {
  local limit="$1" shape many pace tag
  for shape in 4:even 64:even 500:even 64:stall; do
    many="${shape%%:*}" pace="${shape#*:}"
    echo "at $limit descriptors, checks, a 1.5 MB exposure and up -d beside the node's bodies sent $pace from $many addresses..." >&2
    holder_sources="$(sources "$many")" crowd_prefix="paced_${limit}_${many}_${pace}_" holder_pace="$pace"
    for _ in $(seq "$many_probes"); do
      beside_holder ip netns exec "$node_ns" python3 "$bench/edge_flood.py" check 192.0.2.1 "$port" bench-enrollment 1
    done
    beside_holder ip netns exec "$node_ns" python3 "$bench/edge_flood.py" expose 192.0.2.1 "$port" "$exposer_id" \
      "$exposer_token" "paced$many$pace.example.com" 1500000
    # An interface name holds 15 characters.
    tag="${limit:0:1}$many${pace:0:1}"
    beside_holder up_detached "$tag"
    [[ -f "$work/up-d$tag/.vorla/up.pid" ]] && pids+=("$(cat "$work/up-d$tag/.vorla/up.pid")")
  done
  unset holder_sources crowd_prefix holder_pace
  echo "at $limit descriptors, 2,437 honest checks of 128 KiB at once from 16 addresses..." >&2
  ip netns exec "$attacker_ns" python3 "$bench/edge_flood.py" honest 192.0.2.1 "$port" bench-enrollment 2437 131072 \
    "$(sources 16)" | sed "s/^/honest_${limit}_/" >>"$work/results"
}
paced_shapes 300

# The same edge at the default file limit of this shell.
default_limit="$(ulimit -n)"
kill "$serve_pid"
wait "$serve_pid" 2>/dev/null || true
NO_COLOR=1 ip netns exec "$edge_ns" "$vorla" serve --config "$work/vorlad.toml" >>"$work/serve.log" 2>&1 &
serve_pid=$!
pids+=("$serve_pid")
await_edge "$node_ns" "http://192.0.2.1:$port/healthz" "$work/serve.log"
paced_shapes default
echo "default file limit: $default_limit" >&2

python3 - "$work/results" "$probes" <<'PY'
import statistics, sys
# Each probe beside the node's crowd has a line of its own.
figures = {}
for line in open(sys.argv[1]):
    key, _, value = line.strip().partition("=")
    figures.setdefault(key, []).append(float(value))
r = {key: values[-1] for key, values in figures.items()}
med = lambda key: statistics.median(figures[key])
most = lambda key: max(figures[key])
total = lambda key: sum(figures[key]) if key in figures else None
rows = [
    # figure, value, unit, ceiling, ceiling value
    ("registration beside 170 held bodies, median", r["attack_register_median_ms"], "ms", "same, no attack", r["quiet_register_median_ms"]),
    ("registration beside 170 held bodies, worst", r["attack_register_worst_ms"], "ms", "same, no attack", r["quiet_register_worst_ms"]),
    (f"registrations failed beside the attack (of {sys.argv[2]})", r["attack_register_failed"], "", "same, no attack", r["quiet_register_failed"]),
    ("attack: connections the edge closed", r.get("heldbodies_reconnected"), "", "", None),
    ("with a node token: check, body 50 ms after head, median", med("node_check_median_ms"), "ms", "same, no attack", r["quiet_check_median_ms"]),
    ("with a node token: check, worst", most("node_check_worst_ms"), "ms", "same, no attack", r["quiet_check_worst_ms"]),
    (f"with a node token: checks failed (of {sys.argv[2]})", total("node_check_failed"), "", "same, no attack", r["quiet_check_failed"]),
    ("with a node token: registration, median", med("node_register_median_ms"), "ms", "same, no attack", r["quiet_register_median_ms"]),
    ("with a node token: registration, worst", most("node_register_worst_ms"), "ms", "same, no attack", r["quiet_register_worst_ms"]),
    (f"with a node token: registrations failed (of {sys.argv[2]})", total("node_register_failed"), "", "same, no attack", r["quiet_register_failed"]),
    ("with a node token: another node's exposure", r["node_expose_ms"], "ms", "same, no attack", r["quiet_expose_ms"]),
    ("with a node token: that exposure's status", r["node_expose_status"], "", "same, no attack", r["quiet_expose_status"]),
    ("with a node token: up -d to online", r["node_up_detached_ms"], "ms", "", None),
    ("with a node token: up -d failed", r["node_up_detached_failed"], "", "", None),
    ("with a node token: held bodies answered 503", total("node_heldbodies_busy"), "", "", None),
    ("with a node token: connections the edge closed", total("node_heldbodies_reconnected"), "", "", None),
]
for many in (4, 16, 64):
    p = f"many{many}_"
    rows += [
        (f"{many} addresses of the node: check, median", med(p + "check_median_ms"), "ms", "same, no attack", r["quiet_check_median_ms"]),
        (f"{many} addresses of the node: check, worst", most(p + "check_worst_ms"), "ms", "same, no attack", r["quiet_check_worst_ms"]),
        (f"{many} addresses of the node: checks failed", total(p + "check_failed"), "", "same, no attack", r["quiet_check_failed"]),
        (f"{many} addresses of the node: up -d to online", r[p + "up_detached_ms"], "ms", "", None),
        (f"{many} addresses of the node: up -d failed", r[p + "up_detached_failed"], "", "", None),
        (f"{many} addresses of the node: held bodies answered 503", total(p + "heldbodies_busy"), "", "", None),
    ]
rows += [
    ("500 tokenless addresses: check, median", r["tokenless_check_median_ms"], "ms", "same, no attack", r["quiet_check_median_ms"]),
    ("500 tokenless addresses: check, worst", r["tokenless_check_worst_ms"], "ms", "same, no attack", r["quiet_check_worst_ms"]),
    (f"500 tokenless addresses: checks failed (of {sys.argv[2]})", r["tokenless_check_failed"], "", "same, no attack", r["quiet_check_failed"]),
    ("500 tokenless addresses: connections the edge closed", r.get("tokenheads_reconnected"), "", "", None),
]
for limit in ("300", "default"):
    for many, pace in ((4, "even"), (64, "even"), (500, "even"), (64, "stall")):
        p = f"paced_{limit}_{many}_{pace}_"
        name = f"{limit} fds, {many} addr., {'evenly' if pace == 'even' else '90 % then stall'}"
        rows += [
            (f"{name}: check, worst", most(p + "check_worst_ms"), "ms", "same, no attack", r["quiet_check_worst_ms"]),
            (f"{name}: checks failed", total(p + "check_failed"), "", "same, no attack", r["quiet_check_failed"]),
            (f"{name}: 1.5 MB exposure", r[p + "expose_ms"], "ms", "", None),
            (f"{name}: its status", r[p + "expose_status"], "", "", None),
            (f"{name}: up -d to online", r[p + "up_detached_ms"], "ms", "", None),
            (f"{name}: up -d failed", r[p + "up_detached_failed"], "", "", None),
            (f"{name}: held bodies answered 503", total(p + "heldbodies_busy"), "", "", None),
        ]
    p = f"honest_{limit}_"
    rows += [
        (f"{limit} fds, 2,437 honest at once: answered 200", r[p + "honest_ok"], "", "", None),
        (f"{limit} fds, 2,437 honest at once: evicted", r[p + "honest_evicted"], "", "", None),
        (f"{limit} fds, 2,437 honest at once: address busy", r[p + "honest_busy"], "", "", None),
        (f"{limit} fds, 2,437 honest at once: other", r[p + "honest_other"], "", "", None),
    ]
fmt = lambda v: "-" if v is None else (f"{v:,.0f}" if abs(v) >= 100 else f"{v:.2f}")
print(f"| {'figure':<56} | {'value':>10} | {'unit':<4} | {'ceiling':<16} | {'ceiling value':>13} | {'ratio':>6} |")
print(f"|{'-' * 58}|{'-' * 12}|{'-' * 6}|{'-' * 18}|{'-' * 15}|{'-' * 8}|")
for figure, value, unit, ceiling, top in rows:
    ratio = "-" if top in (None, 0) else f"{value / top:.2f}"
    print(f"| {figure:<56} | {fmt(value):>10} | {unit:<4} | {ceiling:<16} | {fmt(top):>13} | {ratio:>6} |")
PY
