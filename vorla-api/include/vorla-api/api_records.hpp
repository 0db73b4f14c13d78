#pragma once

// The JSON records of the edge HTTP API, shared by the edge (which reads the
// requests and writes the answers) and the node (which writes the requests
// and decodes the answers), and the text of the store's `auth` column.
//
// Writers are compact, keys in their fixed order, every key always present,
// absent optional values as null. Readers throw vorla::core::JsonError with
// the reader's message and " at line L column C"; the HTTP layer maps its
// kind to 400 (Syntax) or 422 (Data), the node's client puts
// "error decoding response body" over it.

#include "vorla-api/basic_auth.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::core {
template <typename Record>
class JsonStruct;
}

namespace vorla::api {

// A MAC over a registration that only the holder of the node's private key
// can make (register_proof.hpp); a re-registration of a known key needs one.
struct RegisterProof {
    std::int64_t time = 0; // Unix seconds
    std::string nonce;
    std::string mac;

    bool operator==(RegisterProof const&) const = default;
};

struct RegisterReq {
    std::string name;
    std::string public_key;
    std::optional<RegisterProof> proof; // unknown to older edges, which skip it

    bool operator==(RegisterReq const&) const = default;
};

// The hub as the node's WireGuard peer; the agent state keeps it as is.
struct ServerPeer {
    std::string public_key;
    std::string endpoint;
    std::string allowed_ips; // one text, the overlay range
    std::uint16_t keepalive = 0;

    bool operator==(ServerPeer const&) const = default;
};

struct RegisterResp {
    std::string node_id;
    std::string tunnel_ip;
    std::uint8_t prefix = 0;
    std::string token;
    ServerPeer server;
    std::string overlay_cidr;

    bool operator==(RegisterResp const&) const = default;
};

struct ProposedService {
    std::string name;
    std::string host;
    std::optional<std::string> path_prefix;
    std::uint16_t port = 0;

    bool operator==(ProposedService const&) const = default;
};

struct CheckReq {
    std::string node;
    std::vector<ProposedService> services;

    bool operator==(CheckReq const&) const = default;
};

enum class Severity { Error,
    Warning };

// "error" or "warning".
std::string_view severity_text(Severity severity);

struct Problem {
    Severity severity = Severity::Error;
    std::string service;
    std::string message;

    bool operator==(Problem const&) const = default;
};

struct CheckResp {
    bool ok = true;
    std::vector<Problem> problems;

    bool operator==(CheckResp const&) const = default;
};

struct ExposeReq {
    std::string name;
    std::string host;
    std::optional<std::string> path_prefix;
    std::uint16_t port = 0;
    std::optional<Auth> auth;

    bool operator==(ExposeReq const&) const = default;
};

struct ServiceView {
    std::string name;
    std::string host;
    std::optional<std::string> path_prefix;
    std::uint16_t port = 0;
    bool auth = false; // basic auth with at least one user

    bool operator==(ServiceView const&) const = default;
};

struct NodeView {
    std::string id;
    std::string name;
    std::string tunnel_ip;
    std::string status;
    std::int64_t last_seen = 0;
    std::vector<ServiceView> services;

    bool operator==(NodeView const&) const = default;
};

struct NodesResp {
    std::vector<NodeView> nodes;

    bool operator==(NodesResp const&) const = default;
};

struct OkResp {
    bool ok = true;
};

struct ErrorResp {
    std::string error;
};

// The edge's refusal of a registration's proof of a known key (409): the
// message, and what a proof it takes now is made with. Older nodes show it
// as the text of any refusal; this node signs once more with it.
struct ProofRefusal {
    std::string error;
    std::string hub_public_key;  // this edge's hub key, which the proof is made against
    std::int64_t proof_time = 0; // the Unix time to date the proof with
    std::int64_t wait_secs = 0;  // how long to wait before sending it

    bool operator==(ProofRefusal const&) const = default;
};

// Compact JSON text of each record.
std::string to_json(RegisterReq const& record);
std::string to_json(RegisterResp const& record);
std::string to_json(CheckReq const& record);
std::string to_json(CheckResp const& record);
std::string to_json(ExposeReq const& record);
std::string to_json(NodesResp const& record);
std::string to_json(OkResp const& record);
std::string to_json(ErrorResp const& record);
std::string to_json(ProofRefusal const& record);

// The edge's readers of the request bodies.
RegisterReq read_register_req(std::string_view body);
CheckReq read_check_req(std::string_view body);
ExposeReq read_expose_req(std::string_view body);

// The node's decoders of the answer bodies.
RegisterResp decode_register_resp(std::string_view body);
CheckResp decode_check_resp(std::string_view body);
NodesResp decode_nodes_resp(std::string_view body);
ProofRefusal decode_proof_refusal(std::string_view body);

// The `auth` column: an Auth whose passwords are already bcrypt hashes, and
// its strict reading back (unknown keys refused in Auth and BasicUser).
std::string auth_to_json(Auth const& auth);
Auth auth_from_json(std::string_view text);

// ServerPeer as a nested record, for the agent state file.
core::JsonStruct<ServerPeer> const& server_peer_schema();

}
