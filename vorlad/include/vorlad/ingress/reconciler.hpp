#pragma once

// Reconciliations shared by the requests that ask for one together. A run
// takes in everyone who asks until it reads the store (it reads the hub
// first); who asks later waits for the next, which then runs once for all of
// them. Each caller is answered by a run that read the store after it asked,
// so the change it stored before asking is in the hub's peers and the ingress
// file when it resumes. A failed run fails every caller that waited on it.

#include "vorlad/serve/batcher.hpp"

#include <vorla-core/runtime.hpp>

#include <memory>
#include <variant>

namespace vorla::wg {
class WgBackend;
}

namespace vorla::edge {

class IngressWriter;
class Store;

class Reconciler {
public:
    Reconciler(std::shared_ptr<Store> store, std::shared_ptr<wg::WgBackend> wg, std::shared_ptr<IngressWriter> ingress);

    // Awaits a reconciliation that began after this call; rethrows its error.
    core::Task<> reconcile();
    // The same from a thread that may block (the sweep).
    void reconcile_and_wait();

    // Callers that no run has taken in yet.
    std::size_t waiting() const { return m_runs->waiting(); }

private:
    using Runs = Batcher<std::monostate, std::monostate>;
    std::shared_ptr<Runs> m_runs;
};

}
