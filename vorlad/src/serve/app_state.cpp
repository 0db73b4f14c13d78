/*
 * Builds the state shared by the API router and background loops. A reconciler, a heartbeat writer
 * and a node-token checker are made over the same store, and new host locks, a hashing pool and a
 * refused-token set are added.
 */
#include "vorlad/serve/app_state.hpp"

#include "vorlad/api/api_auth.hpp"
#include "vorlad/api/heartbeats.hpp"
#include "vorlad/api/password_hashing.hpp"
#include "vorlad/dns/host_locks.hpp"
#include "vorlad/ingress/reconciler.hpp"
#include "vorlad/api/refused_tokens.hpp"

namespace vorla::edge {

AppState make_app_state(std::shared_ptr<Store> store, std::shared_ptr<wg::WgBackend> wg,
    std::shared_ptr<IngressWriter> ingress, std::shared_ptr<VorladConfig const> config, std::string server_public_key,
    std::shared_ptr<DnsProvider> dns)
{
    // These three are built before the moves below, while store, wg and ingress still hold their
    // objects.
    auto reconciler = std::make_shared<Reconciler>(store, wg, ingress);
    auto heartbeats = make_heartbeat_writer(store);
    auto node_tokens = make_node_token_checker(store);
    return AppState { std::move(store), std::move(wg), std::move(ingress), std::move(config),
        std::move(server_public_key), std::move(dns), HostLocks::create(), make_hashing_pool(), std::make_shared<RefusedTokens>(),
        std::move(reconciler), std::move(heartbeats), std::move(node_tokens) };
}

}
