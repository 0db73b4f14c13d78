#include "vorlad/serve/lifecycle.hpp"

#include "vorlad/api/api_nodes.hpp"
#include "vorlad/config/config.hpp"
#include "vorlad/ingress/reconciler.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace vorla::edge {

EdgeAvailability::EdgeAvailability(std::int64_t now)
    : m_since(now)
{
}

void EdgeAvailability::unavailable_at(std::int64_t now)
{
    // Only forward: refusals noted from several threads may arrive out of order.
    auto since = m_since.load(std::memory_order_relaxed);
    while (since < now && !m_since.compare_exchange_weak(since, now, std::memory_order_relaxed))
        ;
}

bool sweep_timed_out_nodes(AppState const& state) { return sweep_timed_out_nodes(state, unix_now()); }

bool sweep_timed_out_nodes(AppState const& state, std::int64_t now, std::int64_t available_since)
{
    auto timeout = static_cast<std::int64_t>(state.config->heartbeat_timeout_secs);
    // Not yet the nodes' fault: every node gets the whole timeout from then on.
    if (now - available_since <= timeout)
        return false;
    bool changed = false;
    for (auto const& node : state.store->active_nodes()) {
        if (now - node.last_seen <= timeout)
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
                return sweep_timed_out_nodes(state, unix_now(), availability->available_since());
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
