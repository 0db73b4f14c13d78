/*
 * Gathers concurrent reconcile calls into shared runs of edge::reconcile, so callers who ask while
 * a run reads the hub wait on that run.
 */
#include "vorlad/ingress/reconciler.hpp"

#include "vorlad/ingress/reconcile.hpp"

namespace vorla::edge {

Reconciler::Reconciler(
    std::shared_ptr<Store> store, std::shared_ptr<wg::WgBackend> wg, std::shared_ptr<IngressWriter> ingress)
    : m_runs(Runs::create_gathering([store = std::move(store), wg = std::move(wg), ingress = std::move(ingress)](
                                        Runs::Gather const& gather) {
        // Callers who ask while the hub is being read still share this run.
        std::size_t callers = 0;
        // The callback runs once the hub has been read, just before the store is; gather then
        // fixes who shares this run.
        edge::reconcile(*store, *wg, *ingress, [&] { callers = gather().size(); });
        // One empty result is returned per gathered caller, so each of them is answered by this
        // run.
        return std::vector<std::monostate>(callers);
    }))
{
}

core::Task<> Reconciler::reconcile()
{
    auto run = m_runs->submit({});
    co_await std::move(run);
}

void Reconciler::reconcile_and_wait() { m_runs->submit_and_wait({}); }

}
