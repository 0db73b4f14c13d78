#pragma once

// The two bearer-token checks of the API: the shared enrollment token, and a
// node's own token, stored only as its SHA-256 digest.

#include "vorlad/serve/app_state.hpp"
#include "vorlad/serve/batcher.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/http/headers.hpp>
#include <vorla-core/runtime.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::edge {

// The token of the first Authorization header: visible ASCII and tabs only,
// beginning with exactly "Bearer ". Nullopt for anything else.
std::optional<std::string_view> bearer_token(core::Headers const& headers);

// Byte-wise comparison over the whole length that never stops early.
bool constant_time_equals(std::string_view left, std::string_view right);

// A node's own bearer as a request brings it: the node id of its path and
// the token after "Bearer ".
struct NodeBearer {
    std::string node_id;
    std::string token;
};

enum class NodeTokenCheck {
    Valid,
    UnknownNode,
    WrongToken,
};

// The token's digest against the node's stored one; the node's row, when it
// has one, goes to `node`. A store failure throws.
NodeTokenCheck check_node_token(
    Store& store, std::string_view node_id, std::string_view token, std::optional<NodeRow>& node);
// The same for each of a batch, in order.
std::vector<NodeTokenCheck> check_node_tokens(Store& store, std::vector<NodeBearer> const& batch);

using NodeTokenChecker = Batcher<NodeBearer, NodeTokenCheck>;
// The checks that arrive together share one task on the blocking pool, so
// that a crowd of them never takes the pool's threads from the store's writers.
std::shared_ptr<NodeTokenChecker> make_node_token_checker(std::shared_ptr<Store> store);

// Throws 401 unless the bearer is the configured enrollment token; an empty
// configured token refuses everything.
void check_enrollment_token(AppState const& state, core::Headers const& headers);

// The node whose token the bearer is: 401 for a missing bearer (before the
// node is looked up) or a wrong token, 404 "node not found"; a store failure
// passes as it is (answered 500 by the route).
NodeRow authenticate_node(AppState const& state, core::Headers const& headers, std::string_view node_id);
// The same on the blocking pool: no I/O thread ever waits on the store.
core::Task<NodeRow> authenticate_node_on_pool(AppState state, core::Headers headers, std::string node_id);
// The same check, for a request's head before its body is read: a missing
// bearer is refused without the store, the digest is compared through the
// state's node token checker.
core::Task<> check_node_bearer(AppState state, core::Headers const& headers, std::string node_id);

}
