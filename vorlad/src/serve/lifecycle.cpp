#include "vorlad/serve/lifecycle.hpp"

#include "vorlad/api/api_nodes.hpp"
#include "vorlad/config/config.hpp"
#include "vorlad/ingress/reconciler.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>

namespace vorla::edge {

namespace {

// Only forward: refusals noted from several threads may arrive out of order.
void move_forward(std::atomic<std::int64_t>& at, std::int64_t now)
{
    auto since = at.load(std::memory_order_relaxed);
    while (since < now && !at.compare_exchange_weak(since, now, std::memory_order_relaxed))
        ;
}

}

EdgeAvailability::EdgeAvailability(std::int64_t listening_since)
    : m_listening_since(listening_since)
{
}

void EdgeAvailability::listening_at(std::int64_t now) { move_forward(m_listening_since, now); }

void EdgeAvailability::refused_at(std::int64_t now) { move_forward(m_last_refusal, now); }

core::ServerLimits availability_limits(std::shared_ptr<EdgeAvailability> availability)
{
    return core::ServerLimits { .on_shed = [availability] { availability->refused_at(unix_now()); } };
}

bool sweep_timed_out_nodes(AppState const& state) { return sweep_timed_out_nodes(state, unix_now()); }

bool sweep_timed_out_nodes(AppState const& state, std::int64_t now, EdgeAvailability const& availability)
{
    auto const timeout = static_cast<std::int64_t>(
        std::min<std::uint64_t>(state.config->heartbeat_timeout_secs, std::numeric_limits<std::int64_t>::max() / excused_timeouts));
    // Not yet the nodes' fault: every node gets the whole timeout once the edge listens.
    if (now - availability.listening_since() <= timeout)
        return false;
    bool const refusing = now - availability.last_refusal() <= timeout;
    bool changed = false;
    for (auto const& node : state.store->active_nodes()) {
        auto const silent = now - node.last_seen;
        if (silent <= timeout || (refusing && silent <= excused_timeouts * timeout))
            continue;
        state.store->set_status(node.id, NodeStatus::Dead);
        core::logger("vorlad::lifecycle").info("node {} ({}) timed out -> dead; withdrawing routes", node.name, node.id);
        changed = true;
    }
    if (changed)
        state.reconciler->reconcile_and_wait();
    return changed;
}

core::Task<> lifecycle_loop(AppState state, std::shared_ptr<EdgeAvailability const> availability)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Each tick is due one period after the previous one was due, not after
    // the sweep ended: a long sweep is followed by the overdue ticks at once.
    auto due = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
        due += sweep_period;
        try {
            auto sweep = core::spawn_blocking([state, availability] {
                return sweep_timed_out_nodes(state, unix_now(), *availability);
            });
            co_await std::move(sweep);
        } catch (core::Error const& error) {
            core::logger("vorlad::lifecycle").warn("lifecycle sweep error: {}", error.one_line());
        } catch (...) {
            // A sweep that did not run to its end leaves nothing to report.
        }
    }
}

}
