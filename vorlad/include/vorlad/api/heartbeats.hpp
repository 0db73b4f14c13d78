#pragma once

// Group commit of heartbeats: the heartbeats that arrive together are checked
// and written in one transaction, and each is answered after that commit.

#include "vorlad/serve/batcher.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorla::edge {

class Store;

// A heartbeat as it arrives: the node id of the path and the bearer token.
struct Heartbeat {
    std::string node_id;
    std::string token;
};

enum class HeartbeatOutcome {
    Renewed, // last_seen written
    Revived, // last_seen written and the dead node made active: reconcile
    UnknownNode,
    WrongToken,
};

// Checks each heartbeat's token against the node's stored digest and writes
// last_seen = now (and active, for a dead node) for those that pass, all in
// one transaction. A store error fails the whole batch; nothing of it stays.
std::vector<HeartbeatOutcome> record_heartbeats(Store& store, std::vector<Heartbeat> const& batch, std::int64_t now);

using HeartbeatWriter = Batcher<Heartbeat, HeartbeatOutcome>;

// Batches of record_heartbeats at the wall clock of each batch.
std::shared_ptr<HeartbeatWriter> make_heartbeat_writer(std::shared_ptr<Store> store);

}
