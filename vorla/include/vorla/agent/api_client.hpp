#pragma once

#include <vorla-core/error.hpp>
#include <vorla-core/http/client.hpp>
#include <vorla-core/runtime.hpp>
#include <vorla-api/api_records.hpp>
#include <vorla-api/exposure_timing.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorla::node {

// Bounds every request to the edge as a whole, its answer's last byte
// included, so that an edge which accepts a connection and then never
// answers, or trickles its answer, cannot hold a command, or the heartbeat
// loop of `up`, for ever. It fails with EdgeTimeout. An exposure
// waits longer: the edge's DNS step comes first (exposure_timing.hpp).
inline constexpr std::chrono::seconds API_REQUEST_TIMEOUT = api::REQUEST_ANSWER_TIMEOUT;
inline constexpr std::chrono::seconds EXPOSE_REQUEST_TIMEOUT = api::EXPOSE_ANSWER_TIMEOUT;

// The edge URL as every request goes to it: every trailing "/" removed.
std::string edge_base_url(std::string edge_url);

// The most of an answer the node reads, so that an edge whose answer never
// ends cannot fill the node's memory; a longer one fails with
// EdgeAnswerTooLarge. Every answer but the check's and the listing's is a
// record of a few hundred bytes, or an error's message.
inline constexpr std::uint64_t ANSWER_BODY_LIMIT = 64 * 1024;
// The listing of a /16 overlay's whole fleet, 65,533 nodes, 704 bytes each
// in 44 MiB. A node's row is at most 403 bytes of JSON
// with its comma: its id (32), a name of 64 characters (256 bytes of UTF-8),
// an address (15), status and time (26), and the keys and marks between them;
// all of them at that length take 25.2 MiB. The edge bounds neither a node's
// services nor a path prefix (but by the 2 MiB of a request): a service whose
// name and host are at their longest takes 577 bytes and its prefix, one of
// ordinary names (a name of 20 characters, a host of 40, no prefix) 126. The
// 301 bytes left a node hold two such services at every node, or one at its
// longest at every other. Reading it takes its own size in memory.
inline constexpr std::uint64_t LISTING_BODY_LIMIT = 44 * 1024 * 1024;
// A check's answer names at most seven problems of each service it was
// asked about, each a sentence of that service's own name, host and prefix
// and a few words (another node's name, the edge's allowed domains): 32 times
// the request, and 1 MiB for a long list of domains, in whole MiB.
std::uint64_t check_body_limit(std::size_t request_bytes);

// How much of an answer is read, and by when.
struct AnswerBounds {
    std::uint64_t body_limit = ANSWER_BODY_LIMIT;
    std::chrono::seconds timeout = API_REQUEST_TIMEOUT;
};

// The node's side of the edge's /v1 API: one request per operation, no
// retries, nothing printed or logged. Failures are thrown as core::Error;
// the caller adds its own context.
class ApiClient {
public:
    // Any text is taken; every trailing "/" is removed and nothing else is
    // changed. A URL the HTTP client cannot use fails the first request.
    explicit ApiClient(std::string edge_url);

    std::string const& base() const { return m_base; }

    // The token of the four per-node operations; unset until the caller sets it.
    std::optional<std::string> const& node_token() const { return m_node_token; }
    void set_node_token(std::string token) { m_node_token = std::move(token); }

    // POST {base}/v1/check with the enrollment token.
    core::Task<api::CheckResp> check(std::string token, api::CheckReq request);
    // GET {base}/v1/nodes with the enrollment token.
    core::Task<api::NodesResp> list_nodes(std::string token);
    // POST {base}/v1/register with the enrollment token. A 409 whose body
    // is a ProofRefusal fails with ProofRefused.
    core::Task<api::RegisterResp> register_node(std::string token, api::RegisterReq request);

    // The per-node operations use node_token() and fail with "no node token
    // set (register first)", sending nothing, while it is unset. The node id
    // and the service name each travel as one percent-encoded path segment.
    // POST {base}/v1/nodes/{id}/services
    core::Task<> expose(std::string node_id, api::ExposeReq request);
    // POST {base}/v1/nodes/{id}/heartbeat, without a body.
    core::Task<> heartbeat(std::string node_id);
    // DELETE {base}/v1/nodes/{id}/services/{name}
    core::Task<> withdraw(std::string node_id, std::string service);
    // DELETE {base}/v1/nodes/{id}
    core::Task<> deregister(std::string node_id);

private:
    core::Task<core::HttpResponse> send(std::string method, std::string url, std::string token,
        std::optional<std::string> body = std::nullopt, AnswerBounds bounds = {});
    // The same, whatever the answer's status.
    core::Task<core::HttpResponse> send_unchecked(std::string method, std::string url, std::string token,
        std::optional<std::string> body = std::nullopt, AnswerBounds bounds = {});
    std::string const& require_node_token() const;

    std::string m_base;
    std::optional<std::string> m_node_token;
    core::HttpClient m_http;
};

// An answer of the edge outside 200 to 299, with its status for callers that
// act on it (the agent on a heartbeat refused with 404 or 401). A context put
// over it leaves a plain core::Error.
class EdgeRefusal : public core::Error {
public:
    EdgeRefusal(unsigned status, std::string message)
        : core::Error(std::move(message))
        , m_status(status)
    {
    }
    unsigned status() const { return m_status; }

private:
    unsigned m_status;
};

// A request the edge did not answer whole within its time-out: the edge took
// it and stays silent or trickles, or is too busy to answer. A context put over it leaves a
// plain core::Error.
class EdgeTimeout : public core::Error {
public:
    explicit EdgeTimeout(core::Error error)
        : core::Error(std::move(error))
    {
    }
};

// An answer longer than its request's bound: no edge sends one. A context
// put over it leaves a plain core::Error.
class EdgeAnswerTooLarge : public core::Error {
public:
    explicit EdgeAnswerTooLarge(core::Error error)
        : core::Error(std::move(error))
    {
    }
};

// The edge's refusal of a registration's proof of the key, with what a
// proof it takes is made with.
class ProofRefused : public EdgeRefusal {
public:
    ProofRefused(EdgeRefusal refusal, api::ProofRefusal details)
        : EdgeRefusal(std::move(refusal))
        , m_details(std::move(details))
    {
    }
    api::ProofRefusal const& details() const { return m_details; }

private:
    api::ProofRefusal m_details;
};

// Passes a reply whose status lies from 200 to 299; any other fails with the
// EdgeRefusal "server returned {status}: {body}", the body as text (invalid
// UTF-8 as U+FFFD, empty when it could not be read), its control characters
// escaped and cut after 512 bytes with "… ({} more bytes)".
core::HttpResponse ensure_success(core::HttpResponse response);

// The edge's answers decoded strictly; a body that does not decode fails
// with "error decoding response body" over the reader's message.
api::RegisterResp decode_register_resp(std::string_view body);
api::CheckResp decode_check_resp(std::string_view body);
api::NodesResp decode_nodes_resp(std::string_view body);

}
