/*
 * Feeds record_heartbeats one mixed batch against the fixture's store, then checks each entry's
 * outcome and the values written.
 */
#include "vorlad/api/heartbeats.hpp"

#include "api_fixture.hpp"

#include <gtest/gtest.h>

namespace vorla::edge::test_api {
namespace {

using Heartbeats = ApiTest;

// One batch, one transaction: each heartbeat gets its own outcome, and only
// those whose token matches write anything.
TEST_F(Heartbeats, EachHeartbeatOfABatchIsCheckedAndWrittenOnItsOwn)
{
    auto home = register_node("home");
    auto attic = register_node("attic");
    store->set_status(attic.id, NodeStatus::Dead);
    store->set_last_seen(home.id, 5);
    store->set_last_seen(attic.id, 5);
    // A matching token renews an active node and revives a dead one. An unknown id, another node's
    // token or an empty token is refused and writes nothing.
    std::vector<Heartbeat> batch {
        { home.id, home.token },
        { attic.id, attic.token },
        { "no-such-node", home.token },
        { home.id, attic.token },
        { attic.id, "" },
    };
    std::vector<HeartbeatOutcome> expected { HeartbeatOutcome::Renewed, HeartbeatOutcome::Revived,
        HeartbeatOutcome::UnknownNode, HeartbeatOutcome::WrongToken, HeartbeatOutcome::WrongToken };
    EXPECT_EQ(record_heartbeats(*store, batch, 1'700'000'000), expected);
    // Both nodes move from 5 to the batch time, and attic is active again.
    EXPECT_EQ(store->node_by_id(home.id)->last_seen, 1'700'000'000);
    EXPECT_EQ(store->node_by_id(attic.id)->last_seen, 1'700'000'000);
    EXPECT_EQ(store->node_by_id(attic.id)->status, NodeStatus::Active);
}

}
}
