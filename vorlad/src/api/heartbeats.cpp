/*
 * Applies a batch of node heartbeats in one store transaction. Each heartbeat's token is checked.
 * A valid heartbeat stamps the node's last-seen time, and a dead node is also set active and
 * collected so that its reactivation is logged once the commit has succeeded.
 * make_heartbeat_writer wraps this in a HeartbeatWriter, stamping each batch with unix_now.
 */
#include "vorlad/api/heartbeats.hpp"

#include "vorlad/api/api_auth.hpp"
#include "vorlad/api/api_nodes.hpp"
#include "vorlad/api/fleet_log.hpp"
#include "vorlad/store/store.hpp"

namespace vorla::edge {

namespace {

HeartbeatOutcome record_one(Store& store, Heartbeat const& heartbeat, std::int64_t now, std::vector<NodeRow>& revived)
{
    std::optional<NodeRow> node;
    // node is dereferenced below only after a Valid answer, which relies on check_node_token
    // having filled it.
    switch (check_node_token(store, heartbeat.node_id, heartbeat.token, node)) {
    case NodeTokenCheck::Valid:
        break;
    case NodeTokenCheck::UnknownNode:
        return HeartbeatOutcome::UnknownNode;
    case NodeTokenCheck::WrongToken:
        return HeartbeatOutcome::WrongToken;
    }
    store.set_last_seen(node->id, now);
    // A heartbeat from a node that is not dead only renews last_seen.
    if (node->status != NodeStatus::Dead)
        return HeartbeatOutcome::Renewed;
    store.set_status(node->id, NodeStatus::Active);
    revived.push_back(std::move(*node));
    return HeartbeatOutcome::Revived;
}

}

std::vector<HeartbeatOutcome> record_heartbeats(Store& store, std::vector<Heartbeat> const& batch, std::int64_t now)
{
    std::vector<HeartbeatOutcome> outcomes;
    // Outcomes keep the batch's order, one per heartbeat.
    outcomes.reserve(batch.size());
    std::vector<NodeRow> revived;
    store.transaction([&] {
        for (auto const& heartbeat : batch)
            outcomes.push_back(record_one(store, heartbeat, now, revived));
    });
    // Logged once committed, so that a failed batch announces nothing.
    for (auto const& node : revived)
        log_node_reactivated(node.name, node.id);
    return outcomes;
}

std::shared_ptr<HeartbeatWriter> make_heartbeat_writer(std::shared_ptr<Store> store)
{
    return HeartbeatWriter::create([store = std::move(store)](std::vector<Heartbeat> const& batch) {
        return record_heartbeats(*store, batch, unix_now());
    });
}

}
