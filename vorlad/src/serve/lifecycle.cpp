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

bool sweep_timed_out_nodes(AppState const& state) { return sweep_timed_out_nodes(state, unix_now()); }

bool sweep_timed_out_nodes(AppState const& state, std::int64_t now)
{
    auto timeout = static_cast<std::int64_t>(state.config->heartbeat_timeout_secs);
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

core::Task<> lifecycle_loop(AppState state)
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
            auto sweep = core::spawn_blocking([state] { return sweep_timed_out_nodes(state); });
            co_await std::move(sweep);
        } catch (core::Error const& error) {
            core::logger("vorlad::lifecycle").warn("lifecycle sweep error: {}", error.one_line());
        } catch (...) {
            // A sweep that did not run to its end leaves nothing to report.
        }
    }
}

}
