#pragma once

#include "vorla-core/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorla::core {

// The bytes of request bodies that a server buffers at once, over all its
// connections. A body is read only once its declared length fits; until then
// its connection waits and the peer's bytes stay in the kernel, so a crowd of
// large bodies costs a bounded amount of memory. No one source (an address,
// an IPv6 one by its /64) holds more than a share of it, so that bodies one
// client declares and sends slowly, or never, leave room for everyone else's.
class BodyBudget {
public:
    // Bodies of at most this size may use the part of the budget that larger
    // ones leave free, so small API calls still pass while large bodies wait.
    static constexpr std::size_t small_body = 64 * 1024;

    explicit BodyBudget(std::size_t total);

    enum class Grant {
        Granted,
        // The source already holds or waits for its share: refused at once,
        // as waiting would only hold its connection for its own bodies.
        SourceFull,
        // The deadline came first.
        TimedOut,
    };
    // Waits until bytes fit, for a body from source.
    Task<Grant> acquire(std::string source, std::size_t bytes, std::chrono::steady_clock::time_point deadline);
    // Gives granted bytes back and wakes the waiters that fit now. After a
    // burst the freed heap is handed back to the system.
    void release(std::string const& source, std::size_t bytes);

private:
    struct Waiter {
        std::size_t bytes;
        boost::asio::steady_timer wake;
        bool granted = false;
    };

    bool fits(std::size_t bytes) const;
    // Takes back what a source held or waited for; under the lock.
    void unclaim(std::string const& source, std::size_t bytes);

    std::size_t const m_total;
    std::size_t const m_small_share;
    std::size_t const m_source_share;
    std::mutex m_mutex;
    std::size_t m_used = 0;
    std::size_t m_peak_since_trim = 0;
    std::list<std::shared_ptr<Waiter>> m_waiting;
    // What each source holds or waits for; a source leaves with its last byte.
    std::unordered_map<std::string, std::size_t> m_claimed;
};

// Bytes held from a budget, given back when it goes.
class BodyReservation {
public:
    explicit BodyReservation(BodyBudget& budget)
        : m_budget(budget)
    {
    }
    ~BodyReservation()
    {
        if (m_bytes)
            m_budget.release(m_source, m_bytes);
    }
    BodyReservation(BodyReservation const&) = delete;
    BodyReservation& operator=(BodyReservation const&) = delete;

    Task<BodyBudget::Grant> acquire(std::string source, std::size_t bytes,
        std::chrono::steady_clock::time_point deadline)
    {
        // Named before it is awaited: g++ 12 destroys some temporaries of a
        // co_await expression twice.
        auto acquiring = m_budget.acquire(source, bytes, deadline);
        auto const grant = co_await std::move(acquiring);
        if (grant == BodyBudget::Grant::Granted) {
            m_source = std::move(source);
            m_bytes = bytes;
        }
        co_return grant;
    }

private:
    BodyBudget& m_budget;
    std::string m_source;
    std::size_t m_bytes = 0;
};

}
