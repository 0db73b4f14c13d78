#pragma once

// The basic-auth passwords of an exposure, hashed with bcrypt on a pool of
// their own: at cost 12 a password takes a core a quarter of a second, so
// hashing on the blocking pool would hold up store work and heartbeats.

#include "vorlad/serve/app_state.hpp"
#include <vorla-api/basic_auth.hpp>

#include <vorla-core/runtime.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vorla::edge {

// A core or two of the machine's, never more.
std::shared_ptr<boost::asio::thread_pool> make_hashing_pool();

// Each user with the bcrypt hash of its password, in order, on the state's
// hashing pool (the blocking pool where a state has none); absent for an
// absent block or an empty user list. A failure passes as it is (answered
// 500 by the route).
core::Task<std::optional<api::Auth>> hash_basic_users(AppState state, std::optional<api::Auth> auth);

}
