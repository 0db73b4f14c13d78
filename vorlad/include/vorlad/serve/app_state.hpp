#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace vorla::wg {
class WgBackend;
}

namespace vorla::edge {

template <typename Item, typename Outcome>
class Batcher;
class DnsProvider;
class HostLocks;
struct Heartbeat;
enum class HeartbeatOutcome;
struct NodeBearer;
enum class NodeTokenCheck;
class IngressWriter;
class Reconciler;
class RefusedTokens;
class Store;
struct VorladConfig;

// What every API handler and every sweep shares: filled once by the `serve`
// start-up and never changed. Copying it takes new references to the same
// objects, so each request and each sweep holds its own copy.
struct AppState {
    std::shared_ptr<Store> store;
    std::shared_ptr<wg::WgBackend> wg;
    std::shared_ptr<IngressWriter> ingress;
    std::shared_ptr<VorladConfig const> config;
    std::string server_public_key;    // the hub's public key, standard base64
    std::shared_ptr<DnsProvider> dns; // null without a `dns` section
    // Orders the DNS changes of one host name between requests.
    std::shared_ptr<HostLocks> host_locks;
    // bcrypt's own threads, a core or two, so that hashing never holds up
    // store work and heartbeats on the blocking pool.
    std::shared_ptr<boost::asio::thread_pool> hashing_pool;
    std::shared_ptr<RefusedTokens> refused_tokens; // the WARN lines of 401 answers
    // Reconciliations of store, wg and ingress, shared by the requests that
    // ask for one together.
    std::shared_ptr<Reconciler> reconciler;
    // Group commit of the heartbeats that arrive together.
    std::shared_ptr<Batcher<Heartbeat, HeartbeatOutcome>> heartbeats;
    // The node tokens that request heads bring together, checked in one task.
    std::shared_ptr<Batcher<NodeBearer, NodeTokenCheck>> node_tokens;
    // Registration proofs dated up to this Unix second are refused: the
    // second the edge began to listen, with the lead a proof may have on the
    // clock (register_proof.hpp). The database may be a copy from before a
    // proof that an earlier run took. 0 where no earlier run can have been.
    std::int64_t proofs_taken_after = 0;
};

// The state with its reconciler, heartbeat writer and node token checker built over the given parts.
AppState make_app_state(std::shared_ptr<Store> store, std::shared_ptr<wg::WgBackend> wg,
    std::shared_ptr<IngressWriter> ingress, std::shared_ptr<VorladConfig const> config, std::string server_public_key,
    std::shared_ptr<DnsProvider> dns);

}
