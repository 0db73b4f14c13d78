# The edge the benchmarks start in a network namespace. Sourced, not run.

# write_bench_edge_config DIR PORT HUB: DIR/vorlad.toml for an edge listening on
# PORT with hub interface HUB, its database and dynamic files in DIR. Nodes
# registered without heartbeats stay online for the hour a run takes.
write_bench_edge_config() {
  local dir="$1" port="$2" hub="$3"
  cat >"$dir/vorlad.toml" <<TOML
listen = "0.0.0.0:$port"
database = "$dir/vorla.db"
enrollment_token = "bench-enrollment"
heartbeat_timeout_secs = 3600
[overlay]
public_endpoint = "192.0.2.1:51820"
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
