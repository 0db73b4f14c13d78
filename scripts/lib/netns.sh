# Network namespaces for the scripts that run an edge and a node on one machine.
# Sourced, not run.

# join_edge_and_node EDGE_NS NODE_NS EDGE_VETH NODE_VETH: makes both namespaces,
# with loopback up, joined by a veth pair: the edge at 192.0.2.1, the node at 192.0.2.2.
join_edge_and_node() {
  local edge_ns="$1" node_ns="$2" edge_veth="$3" node_veth="$4" ns
  for ns in "$edge_ns" "$node_ns"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip link add "$edge_veth" netns "$edge_ns" type veth peer name "$node_veth" netns "$node_ns"
  ip -n "$edge_ns" addr add 192.0.2.1/24 dev "$edge_veth"
  ip -n "$node_ns" addr add 192.0.2.2/24 dev "$node_veth"
  ip -n "$edge_ns" link set "$edge_veth" up
  ip -n "$node_ns" link set "$node_veth" up
}

# add_attacker EDGE_NS ATTACKER_NS EDGE_VETH ATTACKER_VETH: makes ATTACKER_NS,
# with loopback up, at 198.51.100.2 on a veth pair of its own to the edge
# (198.51.100.1 there), routed to the edge's and the node's 192.0.2.0/24.
add_attacker() {
  local edge_ns="$1" attacker_ns="$2" edge_veth="$3" attacker_veth="$4"
  ip netns add "$attacker_ns"
  ip -n "$attacker_ns" link set lo up
  ip link add "$edge_veth" netns "$edge_ns" type veth peer name "$attacker_veth" netns "$attacker_ns"
  ip -n "$edge_ns" addr add 198.51.100.1/24 dev "$edge_veth"
  ip -n "$attacker_ns" addr add 198.51.100.2/24 dev "$attacker_veth"
  ip -n "$edge_ns" link set "$edge_veth" up
  ip -n "$attacker_ns" link set "$attacker_veth" up
  ip -n "$attacker_ns" route add 192.0.2.0/24 via 198.51.100.1
}

# remove_namespace NS [LINK...]: deletes the links inside NS, then NS itself;
# what is already gone is no error.
remove_namespace() {
  local ns="$1" link
  shift
  # Whatever still runs inside (an agent started in the background,
  # wireguard-go) would keep the namespace alive and outlive the script.
  ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  for link in "$@"; do ip -n "$ns" link del "$link" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
