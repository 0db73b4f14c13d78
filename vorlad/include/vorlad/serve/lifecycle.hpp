#pragma once

// The edge's background task: nodes silent for longer than
// heartbeat_timeout_secs are marked dead, which withdraws their peer and routes.

#include "vorlad/serve/app_state.hpp"

#include <vorla-core/runtime.hpp>

#include <chrono>
#include <cstdint>

namespace vorla::edge {

inline constexpr std::chrono::seconds sweep_period { 15 };

// Sweeps every 15 s, the first time at once; overdue ticks run one after the
// other until the schedule has caught up. Never ends.
core::Task<> lifecycle_loop(AppState state);

// Marks the timed-out active nodes dead and reconciles when it marked one;
// true when it did.
bool sweep_timed_out_nodes(AppState const& state);
// The same at a given Unix time.
bool sweep_timed_out_nodes(AppState const& state, std::int64_t now);

}
