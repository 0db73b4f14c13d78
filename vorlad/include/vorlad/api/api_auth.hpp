#pragma once

// The two bearer-token checks of the API: the shared enrollment token, and a
// node's own token, stored only as its SHA-256 digest.

#include "vorlad/serve/app_state.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/http/headers.hpp>
#include <vorla-core/runtime.hpp>

#include <optional>
#include <string_view>

namespace vorla::edge {

// The token of the first Authorization header: visible ASCII and tabs only,
// beginning with exactly "Bearer ". Nullopt for anything else.
std::optional<std::string_view> bearer_token(core::Headers const& headers);

// Byte-wise comparison over the whole length that never stops early.
bool constant_time_equals(std::string_view left, std::string_view right);

// Throws 401 unless the bearer is the configured enrollment token; an empty
// configured token refuses everything.
void check_enrollment_token(AppState const& state, core::Headers const& headers);

// The node whose token the bearer is: 401 for a missing bearer (before the
// node is looked up) or a wrong token, 404 "node not found"; a store failure
// passes as it is (answered 500 by the route).
NodeRow authenticate_node(AppState const& state, core::Headers const& headers, std::string_view node_id);
// The same on the blocking pool: no I/O thread ever waits on the store.
core::Task<NodeRow> authenticate_node_on_pool(AppState state, core::Headers headers, std::string node_id);

}
