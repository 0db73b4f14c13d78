#pragma once

// The pre-flight check: would the edge accept these services? It changes
// nothing and reports every finding as a problem of a 200 answer.

#include <vorla-api/api_records.hpp>
#include "vorlad/serve/app_state.hpp"

#include <vorla-core/http/headers.hpp>
#include <vorla-core/runtime.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vorla::edge {

// POST /v1/check (enrollment token).
core::Task<api::CheckResp> handle_check(AppState state, core::Headers headers, api::CheckReq request);

// "host {} is not permitted by this edge (allowed: {})"
std::string host_not_permitted(std::string_view host, std::vector<std::string> const& allowed);

}
