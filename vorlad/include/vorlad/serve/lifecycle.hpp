#pragma once

// The edge's background task: nodes silent for longer than
// heartbeat_timeout_secs are marked dead, which withdraws their peer and routes.

#include "vorlad/serve/app_state.hpp"

#include <vorla-core/http/server.hpp>
#include <vorla-core/runtime.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>

namespace vorla::edge {

inline constexpr std::chrono::seconds sweep_period { 15 };
// However long the edge keeps refusing connections, a node silent for longer
// than this many timeouts is marked dead: a crowd of sources could otherwise
// keep dead nodes' routes up for as long as it went on.
inline constexpr std::int64_t excused_timeouts = 3;

// When the edge began to listen, and when it last had to refuse a connection
// that may have been someone's other than the source crowding it (see
// ServerLimits::on_shed). A node's silence before either may be the edge's
// own doing. Unix seconds, only ever moved forward.
class EdgeAvailability {
public:
    explicit EdgeAvailability(std::int64_t listening_since);
    // The edge has only now begun to listen.
    void listening_at(std::int64_t now);
    void refused_at(std::int64_t now);
    std::int64_t listening_since() const { return m_listening_since.load(std::memory_order_relaxed); }
    std::int64_t last_refusal() const { return m_last_refusal.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_listening_since;
    std::atomic<std::int64_t> m_last_refusal { 0 };
};

// The limits of the edge's API server: every refusal it reports is noted.
core::ServerLimits availability_limits(std::shared_ptr<EdgeAvailability> availability);

// Sweeps every 15 s, the first time at once; overdue ticks run one after the
// other until the schedule has caught up. Never ends.
core::Task<> lifecycle_loop(AppState state, std::shared_ptr<EdgeAvailability const> availability);

// Marks the timed-out active nodes dead and reconciles when it marked one;
// true when it did.
bool sweep_timed_out_nodes(AppState const& state);
// The same at a given Unix time. A node is timed out when it has been silent
// for longer than the timeout since its last heartbeat and since the edge
// began to listen, and either since the edge's last refusal or for longer
// than excused_timeouts timeouts: while the edge was not listening yet, or
// refusing connections, a heartbeat may have found no way in.
bool sweep_timed_out_nodes(
    AppState const& state, std::int64_t now, EdgeAvailability const& availability = EdgeAvailability(0));

}
