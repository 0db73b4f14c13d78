#pragma once

#include "vorla-core/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace vorla::core {

// The bytes of request bodies that a server buffers at once, over all its
// connections. A body is read only once its declared length fits; until then
// its connection waits and the peer's bytes stay in the kernel, so a crowd of
// large unauthenticated bodies costs a bounded amount of memory.
class BodyBudget {
public:
    // Bodies of at most this size may use the part of the budget that larger
    // ones leave free, so small API calls still pass while large bodies wait.
    static constexpr std::size_t small_body = 64 * 1024;

    explicit BodyBudget(std::size_t total);

    // Waits until bytes fit; false when the deadline came first.
    Task<bool> acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
    // Gives bytes back and wakes the waiters that fit now. After a burst the
    // freed heap is handed back to the system.
    void release(std::size_t bytes);

private:
    struct Waiter {
        std::size_t bytes;
        boost::asio::steady_timer wake;
        bool granted = false;
    };

    bool fits(std::size_t bytes) const;

    std::size_t const m_total;
    std::size_t const m_small_share;
    std::mutex m_mutex;
    std::size_t m_used = 0;
    std::size_t m_peak_since_trim = 0;
    std::list<std::shared_ptr<Waiter>> m_waiting;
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
            m_budget.release(m_bytes);
    }
    BodyReservation(BodyReservation const&) = delete;
    BodyReservation& operator=(BodyReservation const&) = delete;

    Task<bool> acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline)
    {
        bool const granted = co_await m_budget.acquire(bytes, deadline);
        if (granted)
            m_bytes = bytes;
        co_return granted;
    }

private:
    BodyBudget& m_budget;
    std::size_t m_bytes = 0;
};

}
