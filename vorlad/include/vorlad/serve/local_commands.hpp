#pragma once

// The edge-role commands that work on the edge host directly, without the
// API. Each opens a store of its own on the configuration's database, which
// must exist (only `serve` creates it), works on the calling thread and
// writes its lines to standard output; a failed write there is an error like
// any other.

#include <string>

namespace vorla::edge {

struct VorladConfig;

// `vorla reconcile`: configures the hub interface, reconciles once and prints
// "reconciled: {} active node(s); ingress -> {}/{}".
void force_reconcile(VorladConfig const& config);

// `vorla nodes`: the node table, ordered by tunnel address as text.
void print_nodes(VorladConfig const& config);

// `vorla services`: the service table, ordered by host, then path prefix.
void print_services(VorladConfig const& config);

// `vorla node-rm ID`: deletes the node and its services and reconciles. An id
// that names no node prints "no such node: {}" and is not an error; the hub's
// peers are reconciled on that path too, since configuring the hub interface
// first left it without any.
void remove_node(VorladConfig const& config, std::string const& id);

}
