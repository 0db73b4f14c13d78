# The edge and the node the benchmarks start in network namespaces (see
# netns.sh). Sourced, not run. It sets root (the repository), bench (its
# bench folder) and build (BUILD_DIR, default build-bench under the root).

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bench="$root/bench"
build="${BUILD_DIR:-$root/build-bench}"
source "$root/scripts/lib/netns.sh"

# write_bench_edge_config DIR LISTEN HUB HEARTBEAT_TIMEOUT [OVERLAY_KEYS]:
# DIR/vorlad.toml for an edge listening on LISTEN (address:port) with hub
# interface HUB, its database and dynamic files in DIR. Nodes registered
# without heartbeats stay online for HEARTBEAT_TIMEOUT seconds, the length of
# a run. OVERLAY_KEYS are further lines of its [overlay] table.
write_bench_edge_config() {
  local dir="$1" listen="$2" hub="$3" timeout="$4" overlay="${5:-}"
  cat >"$dir/vorlad.toml" <<TOML
listen = "$listen"
database = "$dir/vorla.db"
enrollment_token = "bench-enrollment"
heartbeat_timeout_secs = $timeout
[overlay]
${overlay:+$overlay
}public_endpoint = "192.0.2.1:51820"
[wg]
interface = "$hub"
[ingress]
dynamic_dir = "$dir/dynamic"
TOML
}

# await_edge NS URL LOG: waits up to 10 s for an edge's /healthz at URL, asked
# from namespace NS; shows the edge's LOG and ends the run otherwise.
await_edge() {
  local ns="$1" url="$2" log="$3"
  for _ in $(seq 100); do
    ip netns exec "$ns" curl -sf "$url" >/dev/null 2>&1 && return
    sleep 0.1
  done
  ip netns exec "$ns" curl -sf "$url" >/dev/null || { cat "$log" >&2; exit 1; }
}

# start_bench_node VORLA NS PORT INTERFACE DIR: `vorla up` for the node
# "benchnode" in namespace NS, heartbeating every second to the edge at
# 192.0.2.1:PORT through INTERFACE, its HOME in DIR/node and its output in
# DIR/up.log. Sets node_pid and adds it to pids, for the caller's clean-up;
# waits up to 30 s for the first heartbeat, then shows the log and ends the run.
start_bench_node() {
  local vorla="$1" ns="$2" port="$3" interface="$4" dir="$5"
  mkdir -p "$dir/node"
  echo "node: benchnode" >"$dir/node/vorla.yml"
  HOME="$dir/node" NO_COLOR=1 ip netns exec "$ns" "$vorla" --heartbeat-secs 1 --file "$dir/node/vorla.yml" \
    --server "http://192.0.2.1:$port" --token bench-enrollment --interface "$interface" up >"$dir/up.log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  for _ in $(seq 300); do grep -q "heartbeating every" "$dir/up.log" && break; sleep 0.1; done
  grep -q "heartbeating every" "$dir/up.log" || { cat "$dir/up.log" >&2; exit 1; }
}

# register_bench_nodes NS PORT KEYS LUA PREFIX: registers a node for each
# public key in the file KEYS with the edge at 127.0.0.1:PORT, asked from
# namespace NS, named PREFIX0, PREFIX1 and on; writes their ids and tokens to
# LUA as the table `nodes` that bench/heartbeat.lua reads, and prints
# register_http_ms=<the time all of them took>.
register_bench_nodes() {
  ip netns exec "$1" python3 - "$2" "$3" "$4" "$5" <<'EOF'
import json, sys, time, urllib.request
port, keys, out, prefix = sys.argv[1], open(sys.argv[2]).read().split(), sys.argv[3], sys.argv[4]
nodes = []
start = time.monotonic()
for n, key in enumerate(keys):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/v1/register", method="POST",
        data=json.dumps({"name": f"{prefix}{n}", "public_key": key}).encode(),
        headers={"authorization": "Bearer bench-enrollment", "content-type": "application/json"})
    reply = json.load(urllib.request.urlopen(request))
    nodes.append((reply["node_id"], reply["token"]))
print(f"register_http_ms={(time.monotonic() - start) * 1000:.1f}")
with open(out, "w") as lua:
    lua.write("nodes = {\n" + "".join(f'  {{ id = "{i}", token = "{t}" }},\n' for i, t in nodes) + "}\n")
EOF
}

# make_attack_road PREFIX NAME: the network of an attack benchmark, its names
# PREFIX and a random suffix: the edge's namespace edge_ns (hub interface
# hub) at 192.0.2.1, the node's node_ns at 192.0.2.2 and the attacker's
# attacker_ns at 198.51.100.2; a work folder work (/tmp/vorla-NAME.*); pids,
# for the processes the benchmark starts. All of it goes when the script ends.
make_attack_road() {
  local prefix="$1" name="$2"
  suffix="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  edge_ns="${prefix}e$suffix" node_ns="${prefix}n$suffix" attacker_ns="${prefix}a$suffix" hub="${prefix}h$suffix"
  work="$(mktemp -d "/tmp/vorla-$name.XXXXXX")"
  pids=()
  trap remove_attack_road EXIT
  join_edge_and_node "$edge_ns" "$node_ns" "${prefix}x$suffix" "${prefix}y$suffix"
  add_attacker "$edge_ns" "$attacker_ns" "${prefix}z$suffix" "${prefix}w$suffix"
}

remove_attack_road() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  remove_namespace "$attacker_ns"
  remove_namespace "$node_ns"
  remove_namespace "$edge_ns" "$hub"
  rm -rf "$work"
}
