#pragma once

// The three shapes of load on an edge: registrations one after another,
// one request per node with a fixed number in flight, and a fixed rate.

#include "latencies.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorla::fleet {

struct Edge {
    std::string host;
    unsigned short port;
    std::string enrollment_token;
};

struct Node {
    std::string id;
    std::string token;
};

struct Request {
    std::string method;
    std::string target;
    std::string bearer;
};

// A node waits this long for any reply, as the agent does.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT { 30 };

std::vector<Node> read_nodes(std::filesystem::path const& nodes_file);

// Registers `count` new nodes named fleet-<first>... in turn, appending
// "<id> <token>" of each to nodes_file; stops early after `limit`.
Latencies register_in_turn(Edge const& edge, std::size_t first, std::size_t count,
    std::filesystem::path const& nodes_file, std::chrono::seconds limit);

// requests.size() requests, `in_flight` at a time, each answered or timed
// out before its connection sends the next; none is sent after `limit`.
Latencies each_once(Edge const& edge, std::vector<Request> const& requests, std::size_t in_flight,
    std::chrono::seconds limit);

// Request k of `make` due at start + k / rate for `seconds`, spread over
// `connections`; latency counts from when a request was due, so a server
// that falls behind is charged for the wait it causes. Requests still
// unsent `limit` after the last one was due are left out.
Latencies at_rate(Edge const& edge, std::function<Request(std::size_t)> const& make, double rate,
    std::chrono::seconds seconds, std::size_t connections, std::chrono::seconds limit);

Request heartbeat(Node const& node);

}
