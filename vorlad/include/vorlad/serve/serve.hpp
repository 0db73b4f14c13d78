#pragma once

#include "vorlad/config/config.hpp"

#include <vorla-core/runtime.hpp>

namespace vorla::edge {

// The edge: opens the store, brings up the hub interface, reconciles, puts
// the DNS records in place, starts the heartbeat sweep and serves the API on
// `listen`. Returns only by throwing the failure of a step.
core::Task<> run_edge(VorladConfig config);

}
