#!/usr/bin/env bash
# The main job on one machine: an edge (`vorla serve`) and a node (`vorla up`)
# in two network namespaces joined by a veth pair, a small web service on the
# node, exposed through a real WireGuard tunnel (wireguard-go) and answered
# from the edge's side. Needs root (namespaces, links, WireGuard). Cleans up
# after itself, also on Ctrl-C.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh needs root (network namespaces and WireGuard): sudo $0" >&2
  exit 1
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/lib/netns.sh"
"$repo/scripts/bootstrap.sh"
cmake -S "$repo" -B "$repo/build/demo" -G Ninja >/dev/null
cmake --build "$repo/build/demo" --target vorla
vorla="$repo/build/demo/vorla/vorla"

suffix="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
edge_ns="vorla-edge-$suffix"
node_ns="vorla-node-$suffix"
hub_if="wgdh$suffix"
node_if="wgdn$suffix"
work="$(mktemp -d /tmp/vorla-demo.XXXXXX)"
token="demo-$suffix"
api="http://192.0.2.1:8443"
export NO_COLOR=1

cleanup() {
  trap - EXIT INT TERM
  echo
  echo "== cleaning up"
  if [ -f "$work/node/.vorla/up.pid" ]; then
    HOME="$work/node" ip netns exec "$node_ns" "$vorla" --interface "$node_if" down || true
  fi
  [ -n "${serve_pid:-}" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  [ -n "${web_pid:-}" ] && kill "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null || true
  remove_namespace "$node_ns" "$node_if"
  remove_namespace "$edge_ns" "$hub_if"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # tries, then a command
  local tries="$1"; shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  return 1
}

echo "== two namespaces joined by a veth pair: edge 192.0.2.1, node 192.0.2.2"
join_edge_and_node "$edge_ns" "$node_ns" "ve$suffix" "vn$suffix"

echo "== the edge: vorla serve (SQLite in $work/edge, Traefik file in $work/edge/dynamic, no DNS)"
mkdir -p "$work/edge" "$work/node"
cat >"$work/edge/vorlad.toml" <<EOF
listen = "192.0.2.1:8443"
database = "$work/edge/vorla.db"
enrollment_token = "$token"
[overlay]
public_endpoint = "192.0.2.1:51820"
[wg]
interface = "$hub_if"
[ingress]
dynamic_dir = "$work/edge/dynamic"
EOF
VORLA_ENROLLMENT_TOKEN= ip netns exec "$edge_ns" "$vorla" serve --config "$work/edge/vorlad.toml" \
  >"$work/edge/serve.log" 2>&1 &
serve_pid=$!
if ! wait_for 60 ip netns exec "$edge_ns" curl -sf "$api/healthz"; then
  cat "$work/edge/serve.log"; exit 1
fi

echo "== the node's own web service on :8080"
ip netns exec "$node_ns" node -e '
  require("http").createServer((req, res) => res.end("hello from the node, through the tunnel\n")).listen(8080);
' &
web_pid=$!

echo "== the node: vorla up --detach"
cat >"$work/node/vorla.yml" <<EOF
node: home
services:
  hello:
    host: hello.example.com
    port: 8080
EOF
cd "$work/node"
HOME="$work/node" ip netns exec "$node_ns" "$vorla" --server "$api" --token "$token" --interface "$node_if" \
  --heartbeat-secs 5 up -d
if ! wait_for 60 grep -q "heartbeating every" "$work/node/.vorla/up.log"; then
  cat "$work/node/.vorla/up.log"; exit 1
fi
cat "$work/node/.vorla/up.log"

echo
echo "== vorla ls (on the node)"
HOME="$work/node" ip netns exec "$node_ns" "$vorla" --server "$api" --token "$token" ls
echo
echo "== vorla nodes (on the edge)"
ip netns exec "$edge_ns" "$vorla" nodes --config "$work/edge/vorlad.toml"
echo
echo "== the Traefik route ($work/edge/dynamic/vorla.yml)"
cat "$work/edge/dynamic/vorla.yml"
echo
echo "== from the edge: curl http://10.100.0.2:8080/ (the URL Traefik forwards to)"
wait_for 20 ip netns exec "$edge_ns" curl -sf --max-time 5 http://10.100.0.2:8080/ || true
ip netns exec "$edge_ns" curl -sS --max-time 10 http://10.100.0.2:8080/
