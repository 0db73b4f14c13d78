#pragma once

// Exposure and withdrawal of a node's services. An exposure writes and
// awaits its DNS record first, is stored second and reconciled last, so
// Traefik learns of a route only once its host resolves.

#include <vorla-api/api_records.hpp>
#include "vorlad/serve/app_state.hpp"

#include <vorla-core/http/headers.hpp>
#include <vorla-core/runtime.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::edge {

// POST /v1/nodes/:id/services (node token).
core::Task<api::OkResp> handle_expose(AppState state, core::Headers headers, std::string node_id, api::ExposeReq request);
// DELETE /v1/nodes/:id/services/:name (node token).
core::Task<api::OkResp> handle_unexpose(AppState state, core::Headers headers, std::string node_id, std::string name);

// Stores the service with its users already hashed (hash_basic_users). The
// route is checked again in one transaction with the write, so two nodes
// racing for a route get 200 and 409. Throws ApiError 409 when it lost that race.
void expose_blocking(
    AppState const& state, std::string const& node_id, api::ExposeReq const& request, std::optional<api::Auth> auth);
// Deletes the service (the handler then reconciles); true when no service
// uses host any more.
bool unexpose_blocking(AppState const& state, std::string const& node_id, std::string const& name,
    std::optional<std::string> const& host);

// bcrypt of the password, variant 2b, cost 12, with a fresh 16-byte salt:
// the 60-character "$2b$12$..." text.
std::string bcrypt_hash(std::string const& password);

}
