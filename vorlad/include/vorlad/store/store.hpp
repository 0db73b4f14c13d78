#pragma once

// The edge's durable state: one SQLite file of nodes, their services and the
// hub's key pair. Every operation is one statement under the store's lock and
// returns the database's error unchanged; transaction() groups several into
// one commit.

#include <vorla-api/basic_auth.hpp>

#include <vorla-wg/keys.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorla::edge {

namespace sqlite {
class Connection;
}

enum class NodeStatus { Active,
    Dead };

// "active" or "dead", as stored.
std::string_view to_text(NodeStatus status);

// One `nodes` row; the token hash is read on its own (Store::token_hash).
struct NodeRow {
    std::string id;
    std::string name;
    std::string public_key;
    std::string tunnel_ip; // dotted IPv4, no prefix length
    NodeStatus status = NodeStatus::Active;
    std::int64_t last_seen = 0; // Unix seconds
    std::int64_t created_at = 0;

    bool operator==(NodeRow const&) const = default;
};

// One `services` row, without its creation time.
struct ServiceRow {
    std::string id;
    std::string node_id;
    std::string name;
    std::string host;
    std::optional<std::string> path_prefix; // absent: stored as the empty text
    std::uint16_t port = 0;
    std::optional<api::Auth> auth;

    bool operator==(ServiceRow const&) const = default;
};

// One route of an active node, as reconciliation needs it.
struct RouteRow {
    std::string node_name;
    std::string service_name;
    std::string host;
    std::optional<std::string> path_prefix;
    std::uint16_t port = 0;
    std::string tunnel_ip;
    std::optional<api::Auth> auth;
    std::string node_id;

    bool operator==(RouteRow const&) const = default;
};

// What the edge remembers of a public key once a node has registered under
// it, kept after that node is removed: the last proof of possession it
// accepted, so none is accepted twice, and the WireGuard endpoint the hub had
// learned for the key when it last withdrew its peer.
struct KeyRecord {
    std::string public_key;
    std::optional<std::int64_t> proof_time; // Unix seconds of the last accepted proof
    std::vector<std::string> proof_macs;    // the MACs accepted at proof_time
    std::optional<std::string> endpoint;    // address:port, IPv6 in brackets

    bool operator==(KeyRecord const&) const = default;
};

// The `auth` column: NULL is absent, anything else must be one Auth JSON
// value. Throws an Error with the decoder's message otherwise.
std::optional<api::Auth> parse_auth_column(std::optional<std::string> const& text);

// A host whose A record this edge sent a write for and has not settled:
// the provider may carry out a write it never answered until settle_by
// (Unix seconds), so until then the edge keeps making the record agree with
// its rows.
struct DnsChangeRow {
    std::string host;
    std::int64_t settle_by = 0;
};

class Store {
public:
    // Creates missing parent directories, opens or creates the file, turns on
    // WAL and foreign keys, and brings the schema up to date. Only the open
    // itself carries context ("open db {path}").
    static std::shared_ptr<Store> open(std::filesystem::path const& path);
    // The same for a database that must already exist: only `serve` creates
    // one, so that a command run elsewhere cannot make an empty database and
    // reconcile the hub from it. A missing file is an error naming the path
    // and, for a relative path, the working directory it was taken from.
    static std::shared_ptr<Store> open_existing(std::filesystem::path const& path);

    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;
    ~Store();

    // Runs fn, which calls this store's operations, as one transaction under
    // the store's lock. BEGIN IMMEDIATE takes the database's write lock at
    // once (waiting up to the busy timeout for another process), so what fn
    // reads cannot change before it commits. A throw from fn rolls back all
    // of it and is rethrown.
    void transaction(std::function<void()> const& fn);

    // The database file as given to open; reconciliation locks beside it.
    std::filesystem::path const& path() const { return m_path; }

    // What became of the file this store opened once its path no longer
    // leads to it ("database {} was deleted …", "… replaced …"), or nullopt
    // while it does. What is written after that is lost with the process.
    std::optional<std::string> lost_file();
    // Throws an Error with lost_file's text, when there is one.
    void check_file();
    // check_file, then the database's folder and files checked again as at
    // open (still the edge's own, none a link): throws an Error naming what
    // is no longer so. For a change that must not be stored unless it can
    // be carried through.
    void check_own_files();

    std::optional<std::string> get_meta(std::string_view key);
    void set_meta(std::string_view key, std::string_view value);
    // The hub's key pair, created and stored on first use.
    wg::KeyPair server_keypair();

    // Nodes. Lists are ordered by the tunnel address compared as text.
    std::vector<NodeRow> list_nodes();
    std::vector<NodeRow> active_nodes();
    std::optional<NodeRow> node_by_id(std::string_view id);
    std::optional<NodeRow> node_by_name(std::string_view name);
    std::optional<NodeRow> node_by_public_key(std::string_view public_key);
    // Every node's address that parses, dead nodes included.
    std::vector<boost::asio::ip::address_v4> used_tunnel_ips();
    // Fails with the uniqueness error on a repeated id, name, key or address.
    // The key is remembered (key_record) from then on.
    void insert_node(NodeRow const& row, std::string_view token_hash);
    void set_token_hash(std::string_view id, std::string_view token_hash);
    void set_last_seen(std::string_view id, std::int64_t last_seen);
    void set_status(std::string_view id, NodeStatus status);
    // True when the node existed; its services go with it.
    bool delete_node(std::string_view id);
    std::optional<std::string> token_hash(std::string_view id);

    // Keys: absent for a key no node has registered under on this edge.
    std::optional<KeyRecord> key_record(std::string_view public_key);
    // Records an accepted proof: a later time replaces the MACs kept, the
    // same time adds one. The key is known from then on.
    void record_proof(std::string_view public_key, std::int64_t time, std::string_view mac);
    // The hub's last endpoint of the key's peer; a key not known is left alone.
    void set_endpoint(std::string_view public_key, std::string_view endpoint);
    // Every key's endpoint that is stored, by key.
    std::unordered_map<std::string, std::string> key_endpoints();

    // Services. The list is ordered by host, then path prefix.
    std::vector<ServiceRow> list_services();
    // The host compared as DNS does (host_key): letter case and trailing dots
    // do not make another route.
    std::optional<ServiceRow> service_by_route(std::string_view host, std::optional<std::string> const& path_prefix);
    std::optional<ServiceRow> service_by_name(std::string_view node_id, std::string_view name);
    // Inserts, or updates host, prefix, port and auth of the node's service of
    // that name, keeping its id and creation time. A route held by another
    // row fails with the uniqueness error.
    void upsert_service(ServiceRow const& row);
    // True when the service existed.
    bool delete_service(std::string_view node_id, std::string_view name);
    // Whether any service, of any node, uses this host, in any spelling (host_key).
    bool count_host_services(std::string_view host);
    std::vector<std::string> node_hosts(std::string_view node_id);
    // The services of active nodes, by node name, then service name.
    std::vector<RouteRow> active_routes();

    // Record writes not yet settled (DnsChangeRow), by host as host_key writes it.
    // Notes a write about to go out, keeping the later settle_by; returns
    // what was noted before, for restore_dns_change once it is answered.
    std::optional<std::int64_t> note_dns_change(std::string_view host, std::int64_t settle_by);
    // Puts back what was noted before a write that the provider answered.
    void restore_dns_change(std::string_view host, std::optional<std::int64_t> previous);
    std::vector<DnsChangeRow> dns_changes();
    // Forgets the host once all it has noted was due by now.
    void forget_dns_change(std::string_view host, std::int64_t now);

private:
    explicit Store(std::unique_ptr<sqlite::Connection> connection);

    static std::shared_ptr<Store> open_file(std::filesystem::path const& path, bool create);

    // Creates the tables and runs the one migration, under the lock.
    void prepare_schema();
    // Runs fn with the connection while holding the lock.
    template <typename F>
    decltype(auto) locked(F&& fn);

    // Recursive, so that the operations called inside transaction() take it again.
    std::recursive_mutex m_mutex;
    std::unique_ptr<sqlite::Connection> m_connection;
    std::filesystem::path m_path;
};

}
