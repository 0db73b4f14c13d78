#pragma once

#include <chrono>

// How long an exposure may take, on both sides of it, so that the node and
// the edge agree on how it ended: the node never gives up on an exposure
// that the edge then stores, and is never told of one that it did not.
//
// The edge's DNS step (the host's record at the provider, then the wait until
// a public resolver gives the edge's address: up to 20 checks, 2 s apart, each
// of at most 6 s) ends by one deadline, counted from the request's arrival.
// The wait needs 40 s of pauses and the checks' round trips; the provider's
// lookups and write take well under a second each, so 50 s leaves room for
// all of it where the outside answers, and cuts short a resolver or provider
// that does not. At the deadline the wait gives up and the exposure goes on;
// a record not yet written by then fails the exposure with nothing stored,
// while the write itself goes on to its answer in the host's order.
//
// The edge stores the row only before a second deadline, 10 s later: what
// can hold it past the first (waiting for another exposure of the same host,
// the blocking pool, the store's lock) fails it then, again with nothing
// stored. The row's transaction (at most the store's 5-s busy time-out) and
// the reconciliation after it take seconds at worst, so the node, which
// counts from before it sent the request, waits 90 s for the answer.
namespace vorla::api {

inline constexpr std::chrono::seconds EXPOSE_DNS_DEADLINE { 50 };
inline constexpr std::chrono::seconds EXPOSE_STORE_DEADLINE { 60 };
inline constexpr std::chrono::seconds EXPOSE_ANSWER_TIMEOUT { 90 };

static_assert(EXPOSE_DNS_DEADLINE < EXPOSE_STORE_DEADLINE && EXPOSE_STORE_DEADLINE + std::chrono::seconds(20) < EXPOSE_ANSWER_TIMEOUT);

// The node waits this long for the answer to any other request.
inline constexpr std::chrono::seconds REQUEST_ANSWER_TIMEOUT { 30 };

// A withdrawal or a node's removal deletes its rows and reconciles first;
// its DNS step (waiting for the host's lock, the provider's lookups and the
// deletion of each host that no service uses any more) then ends by one
// deadline, 20 s after the request arrived, which leaves the answer 10 s
// to reach the node. The rows are the edge's truth: a record not deleted by
// then is logged, deleted later in the background, and the answer says that
// the service or the node went, as it did.
inline constexpr std::chrono::seconds REMOVAL_DNS_DEADLINE { 20 };

static_assert(REMOVAL_DNS_DEADLINE + std::chrono::seconds(10) <= REQUEST_ANSWER_TIMEOUT);

}
