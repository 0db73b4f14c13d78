/*
 * Drives load against an edge through HttpConnection and gathers the results as Latencies.
 * register_in_turn sends on one connection, one request after another, and appends the returned
 * credentials to the nodes file. each_once and at_rate spread the work over on_workers threads,
 * each thread owning its connection and its own Latencies, which are merged under a mutex.
 * each_once takes request indices from a shared atomic counter; at_rate gives each worker every
 * connections-th slot of one fixed schedule.
 */
#include "load.hpp"

#include "http_connection.hpp"

#include <vorla-wg/keys.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorla::fleet {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A missing reply and any status outside 200–299 both count as failures.
bool answered_ok(std::optional<Reply> const& reply) { return reply && reply->status >= 200 && reply->status < 300; }

}

std::vector<Node> read_nodes(std::filesystem::path const& nodes_file)
{
    std::ifstream in(nodes_file);
    if (!in)
        throw std::runtime_error(fmt::format("open {}", nodes_file.string()));
    std::vector<Node> nodes;
    // Reads whitespace-separated pairs until end of file; an id left without a token is dropped.
    for (Node node; in >> node.id >> node.token;)
        nodes.push_back(node);
    return nodes;
}

Request heartbeat(Node const& node) { return { "POST", fmt::format("/v1/nodes/{}/heartbeat", node.id), node.token }; }

Latencies register_in_turn(Edge const& edge, std::size_t first, std::size_t count,
    std::filesystem::path const& nodes_file, std::chrono::seconds limit)
{
    std::ofstream out(nodes_file, std::ios::app);
    if (!out)
        throw std::runtime_error(fmt::format("open {}", nodes_file.string()));
    HttpConnection connection(edge.host, edge.port);
    Latencies result;
    auto start = Clock::now();
    for (std::size_t n = 0; n < count; ++n) {
        // The limit is checked only before each send, so a request already in flight can run up to
        // REQUEST_TIMEOUT longer. For example, stopping at n = 40 of 100 leaves 60 unsent.
        if (Clock::now() - start > limit) {
            result.unsent = count - n;
            break;
        }
        auto body = nlohmann::json { { "name", fmt::format("fleet-{}", first + n) },
            { "public_key", wg::generate_keypair().public_key } }
                        .dump();
        auto sent = Clock::now();
        auto reply = connection.request("POST", "/v1/register", edge.enrollment_token, body, REQUEST_TIMEOUT);
        auto took = ms_since(sent);
        if (!answered_ok(reply)) {
            ++result.failed;
            continue;
        }
        result.ms.push_back(took);
        // A body that is not JSON, or that lacks node_id or token, throws out of the function;
        // failed registrations write nothing to the file.
        auto json = nlohmann::json::parse(reply->body);
        out << json.at("node_id").get<std::string>() << ' ' << json.at("token").get<std::string>() << '\n';
    }
    result.seconds = ms_since(start) / 1000;
    return result;
}

namespace {

// Runs body(w, its own Latencies) on `count` threads and merges what they
// measured.
template <typename Body>
Latencies on_workers(std::size_t count, Body const& body)
{
    // The mutex and total outlive every thread, because the threads are joined before return.
    std::mutex merging;
    Latencies total;
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < count; ++w)
        workers.emplace_back([&, w] {
            Latencies mine;
            body(w, mine);
            std::lock_guard lock(merging);
            total.merge(mine);
        });
    // Clearing the vector of jthreads joins each thread, so every merge has finished before total
    // is returned.
    workers.clear();
    return total;
}

// One request, its latency counted from `counted_from`.
void send(HttpConnection& connection, Request const& request, Clock::time_point counted_from,
    Clock::time_point phase_start, Latencies& into)
{
    auto reply = connection.request(request.method, request.target, request.bearer, "", REQUEST_TIMEOUT);
    if (answered_ok(reply))
        into.ms.push_back(ms_since(counted_from));
    else
        ++into.failed;
    // Each send overwrites seconds with the time since the phase start, and merging keeps the
    // largest value, which is the latest answer.
    into.seconds = ms_since(phase_start) / 1000;
}

}

Latencies each_once(Edge const& edge, std::vector<Request> const& requests, std::size_t in_flight,
    std::chrono::seconds limit)
{
    // The atomic increment hands each index to exactly one worker.
    std::atomic<std::size_t> next = 0;
    auto start = Clock::now();
    return on_workers(in_flight, [&](std::size_t, Latencies& mine) {
        HttpConnection connection(edge.host, edge.port);
        // After the limit, workers keep draining the counter and count each remaining request as
        // unsent without sending it.
        for (std::size_t k; (k = next++) < requests.size();) {
            if (Clock::now() - start > limit)
                ++mine.unsent;
            else
                send(connection, requests[k], Clock::now(), start, mine);
        }
    });
}

Latencies at_rate(Edge const& edge, std::function<Request(std::size_t)> const& make, double rate,
    std::chrono::seconds seconds, std::size_t connections, std::chrono::seconds limit)
{
    // The count is truncated: a rate of 2.5 over 3 seconds gives 7 requests spaced 0.4 s apart.
    auto count = static_cast<std::size_t>(rate * static_cast<double>(seconds.count()));
    auto spacing = std::chrono::duration<double>(1.0 / rate);
    // Every connection starts on the same schedule, a moment from now.
    auto start = Clock::now() + std::chrono::milliseconds(200);
    auto give_up = start + seconds + limit;
    return on_workers(connections, [&](std::size_t w, Latencies& mine) {
        HttpConnection connection(edge.host, edge.port);
        // Worker w takes slots w, w+connections, and so on; with 3 connections, worker 1 sends 1,
        // 4, 7. A slow reply delays the later slots on its own connection.
        for (std::size_t k = w; k < count; k += connections) {
            auto due = start + std::chrono::duration_cast<Clock::duration>(spacing * static_cast<double>(k));
            // If the due time has already passed, the sleep returns at once.
            std::this_thread::sleep_until(due);
            // Requests whose turn comes after give_up are counted as unsent.
            if (Clock::now() > give_up)
                ++mine.unsent;
            else
                send(connection, make(k), due, start, mine);
        }
    });
}

}
