#!/usr/bin/env bash
# The instructions a `vorla serve` spends on one kept-alive `GET /healthz`,
# for each executable given, counted by callgrind (which does not depend on
# the machine's load, as wall-clock rates do). Collection starts after the
# edge is up and before the first request: 4 connections, each sending its
# requests one after the other, answered before the next is sent. Prints one
# line per executable and keeps each profile for callgrind_annotate. Needs
# root (a network namespace) and valgrind.
#   bench/request_instructions.sh VORLA...
#   VORLA_INSTRUCTIONS_REQUESTS=4000   requests on each connection
#   VORLA_INSTRUCTIONS_OUT=DIR         where the profiles go, default a new /tmp folder
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/bench_road.sh"
requests="${VORLA_INSTRUCTIONS_REQUESTS:-4000}"
out="${VORLA_INSTRUCTIONS_OUT:-$(mktemp -d /tmp/vorla-instructions.XXXXXX)}"
port=18098
mkdir -p "$out"

suffix="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
ns="vie$suffix"
work="$(mktemp -d /tmp/vorla-instructions-work.XXXXXX)"
serve=""
hubs=()
cleanup() {
  [[ -n "$serve" ]] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null || true
  remove_namespace "$ns" "${hubs[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

# drive COUNT: COUNT requests on each of 4 connections; fails on any answer but 200.
drive() {
  ip netns exec "$ns" python3 - "$port" "$1" <<'EOF'
import socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
failures = []
def one():
    with socket.create_connection(("127.0.0.1", port)) as s:
        for _ in range(count):
            s.sendall(request)
            reply = b""
            while not (b"\r\n\r\n" in reply and reply.endswith(b"ok")):
                chunk = s.recv(4096)
                if not chunk:
                    failures.append("closed")
                    return
                reply += chunk
            if not reply.startswith(b"HTTP/1.1 200"):
                failures.append(reply[:40])
                return
threads = [threading.Thread(target=one) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    sys.exit(f"requests failed: {failures[0]!r}")
EOF
}

n=0
for vorla in "$@"; do
  n=$((n + 1))
  dir="$work/$n" hub="vih$n$suffix"
  mkdir -p "$dir"
  hubs+=("$hub")
  write_bench_edge_config "$dir" "127.0.0.1:$port" "$hub" 3600
  # valgrind knows no pidfd_open, with which serve would start wireguard-go:
  # the hub interface is made beforehand, and serve takes it as it finds it.
  ip netns exec "$ns" wireguard-go "$hub" >/dev/null 2>&1
  NO_COLOR=1 ip netns exec "$ns" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$out/callgrind.$n" "$vorla" serve --config "$dir/vorlad.toml" >"$dir/serve.log" 2>&1 &
  serve=$!
  for _ in $(seq 600); do
    ip netns exec "$ns" curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip netns exec "$ns" curl -sf "http://127.0.0.1:$port/healthz" >/dev/null || { cat "$dir/serve.log" >&2; exit 1; }
  # The first connections warm what is built once (loops, allocator arenas).
  drive 200
  callgrind_control -i on "$serve" >/dev/null
  drive "$requests"
  callgrind_control -i off "$serve" >/dev/null
  kill "$serve"
  wait "$serve" 2>/dev/null || true
  serve=""
  ip -n "$ns" link del "$hub" 2>/dev/null || true
  total="$(callgrind_annotate "$out/callgrind.$n" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')"
  echo "$vorla: $(awk -v t="$total" -v r="$((4 * requests))" 'BEGIN { printf "%.0f", t / r }') instructions per request ($total for $((4 * requests)) requests; profile $out/callgrind.$n)"
done
