#pragma once

// The edge's background task: nodes silent for longer than
// heartbeat_timeout_secs are marked dead, which withdraws their peer and routes.

#include "vorlad/serve/app_state.hpp"

#include <vorla-core/runtime.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>

namespace vorla::edge {

inline constexpr std::chrono::seconds sweep_period { 15 };

// Since when the edge has taken every connection offered to it: its start,
// or the last time it had to refuse one (at its connection cap, or out of
// descriptors). A node's silence before then may be the edge's own doing.
class EdgeAvailability {
public:
    explicit EdgeAvailability(std::int64_t now);
    // The edge could not be reached, or has only now begun to listen.
    void unavailable_at(std::int64_t now);
    // Unix seconds.
    std::int64_t available_since() const { return m_since.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_since;
};

// Sweeps every 15 s, the first time at once; overdue ticks run one after the
// other until the schedule has caught up. Never ends.
core::Task<> lifecycle_loop(AppState state, std::shared_ptr<EdgeAvailability const> availability);

// Marks the timed-out active nodes dead and reconciles when it marked one;
// true when it did.
bool sweep_timed_out_nodes(AppState const& state);
// The same at a given Unix time. A node is timed out when it has been silent
// for longer than the timeout both since its last heartbeat and since
// available_since: while the edge was refusing connections, or not yet
// listening, a heartbeat may have found no way in.
bool sweep_timed_out_nodes(AppState const& state, std::int64_t now, std::int64_t available_since = 0);

}
