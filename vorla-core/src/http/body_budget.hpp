#pragma once

#include "vorla-core/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorla::core {

// The bytes of request bodies that a server buffers at once, over all its
// connections. A body is read only once its declared length fits; until then
// its connection waits and the peer's bytes stay in the kernel, so a crowd of
// large bodies costs a bounded amount of memory. No one source (an address,
// an IPv6 one by its /64), nor one credential (the node a token proves, from
// however many addresses), holds more than a share of it. Addresses are cheap,
// so the share alone cannot keep room free: when a body does not fit, it
// takes the room of held bodies past their grace that, at their pace over the
// last grace, would take longer than a few seconds to bring in the rest, or
// that were held far longer than their length needs, the longest to finish
// first. A body on course for its deadline may still hold its room for most
// of it, so whoever keeps the budget busy at a low rate, evenly, in bursts or
// ever more slowly, cannot keep it from those who would send at once; a
// client that sends many bodies at once over one link, each at its share of
// it, keeps them, and while a source or credential still brings in a body of
// its own, its next one waits for room rather than take another's.
class BodyBudget {
public:
    using Clock = std::chrono::steady_clock;

    // Bodies of at most this size may use the part of the budget that larger
    // ones leave free, so small API calls still pass while large bodies wait.
    static constexpr std::size_t small_body = 64 * 1024;
    // How long a held body keeps its room before its pace is judged: long
    // enough for a body sent right after its head to arrive whole. Its pace
    // is then what came over the last grace.
    static constexpr std::chrono::milliseconds default_grace { 1000 };
    // How long a held body past its grace may take, at its recent pace, to
    // bring in the rest while others wait. Holding all of a 64 MiB budget
    // then takes 16 MiB/s.
    static constexpr std::chrono::seconds patience { 4 };
    // Past its grace, the patience and its length at this many bytes a
    // second, a held body gives way whatever its pace, so that no body keeps
    // its room by sending ever less of ever less.
    static constexpr std::size_t least_pace = 512 * 1024;

    // One body's room, from its grant until it is read or given up. The
    // session reading it counts what arrives; the budget may take the room
    // back for a new body, and then calls on_evict on the session's executor.
    class Holding {
    public:
        // credential: "" for none.
        Holding(std::string source, std::size_t bytes, Clock::time_point deadline,
            boost::asio::any_io_executor executor, std::function<void()> on_evict, std::string credential = {});

        void add_received(std::size_t bytes);
        // No more of it is read: its pace no longer matters.
        void read_whole() { m_read = true; }
        // The room went to another body: the rest of this one is not read.
        bool evicted() const { return m_evicted; }

    private:
        friend class BodyBudget;
        // What had come by a moment of its holding.
        struct Mark {
            Clock::time_point at;
            std::size_t received;
        };
        // Under the budget's lock, when its room is granted.
        void start(Clock::time_point now, Clock::duration window);
        // What came in the window up to now (less at most what came in the
        // first eighth of it), and what is still to come.
        std::pair<std::size_t, std::size_t> recent_and_left(Clock::time_point now);
        // Drops the marks older than the window needs; under m_marks_mutex.
        void forget_before(Clock::time_point now);

        std::string const m_source;
        std::string const m_credential;
        std::size_t const m_bytes;
        Clock::time_point const m_deadline;
        Clock::time_point m_granted_at {};
        boost::asio::any_io_executor const m_executor;
        std::function<void()> const m_on_evict;
        // Written by the session, read by the budget.
        std::mutex m_marks_mutex;
        Clock::duration m_window {};
        std::size_t m_received = 0;
        std::deque<Mark> m_marks;
        std::atomic<bool> m_evicted = false;
        std::atomic<bool> m_read = false;
        // Set by the session once it no longer reads the body, on its executor.
        std::atomic<bool> m_done = false;
        // In m_held, under the budget's lock.
        bool m_placed = false;
        std::list<std::shared_ptr<Holding>>::iterator m_place {};
    };

    explicit BodyBudget(std::size_t total, std::chrono::milliseconds grace = default_grace);

    enum class Grant {
        Granted,
        // The source already holds or waits for its share: refused at once,
        // as waiting would only hold its connection for its own bodies.
        SourceFull,
        // The same for its credential.
        CredentialFull,
        // The deadline came first.
        TimedOut,
    };
    // Waits until the holding's bytes fit, or until the deadline.
    Task<Grant> acquire(std::shared_ptr<Holding> holding);
    // Gives the room back, unless it was taken already, and serves the
    // waiters that fit now. After a burst the freed heap is handed back to
    // the system.
    void release(std::shared_ptr<Holding> const& holding);

    // How long a body that lacks left bytes, and got recent of them over the
    // last window, takes at that pace; max when none came.
    static Clock::duration time_to_finish(std::size_t left, std::size_t recent, Clock::duration window);
    // Whether a held body of bytes that still lacks some, past its grace and
    // held_for since its grant, which takes finish to bring in the rest, may
    // lose its room to a body that waits.
    static bool gives_way(std::size_t bytes, Clock::duration held_for, Clock::duration grace, Clock::duration finish);

private:
    struct Waiter {
        std::shared_ptr<Holding> holding;
        boost::asio::steady_timer wake;
        bool granted = false;
    };

    bool fits(std::size_t bytes, std::size_t freed = 0) const;
    // Under the lock: grants the room, taking that of bodies too slow to wait
    // for (candidates, the longest to finish first, consumed as they are
    // taken) when it must.
    bool place(std::shared_ptr<Holding> const& holding, Clock::time_point now,
        std::vector<std::shared_ptr<Holding>>& candidates);
    // The held bodies too slow to wait for, the longest to finish first;
    // and the sources and credentials still bringing in a body. A client
    // still bringing in one of its own takes no one's room: the bodies it
    // sends at once share its link, and would only take each other's, as
    // many of 16 addresses did when their one sender fell behind.
    struct Behind {
        std::vector<std::shared_ptr<Holding>> slow;
        std::unordered_set<std::string> coming_sources;
        std::unordered_set<std::string> coming_credentials;
        void still_coming(Holding const& held);
        bool may_take(Holding const& waiting) const;
    };
    Behind behind(Clock::time_point now) const;
    void grant(std::shared_ptr<Holding> const& holding, Clock::time_point now);
    void evict(std::shared_ptr<Holding> const& holding);
    // Grants the waiters that can be placed now, in the order they came.
    void serve_waiters(Clock::time_point now);
    // When a waiter should look again: the deadline, or the end of the
    // earliest grace that is still running.
    Clock::time_point next_look(Clock::time_point now, Clock::time_point deadline) const;
    // Takes back what a holding's source and credential held or waited
    // for; under the lock.
    void unclaim(Holding const& holding);

    std::size_t const m_total;
    std::size_t const m_small_share;
    std::size_t const m_source_share;
    Clock::duration const m_grace;
    std::mutex m_mutex;
    std::size_t m_used = 0;
    std::size_t m_peak_since_trim = 0;
    // Granted bodies, in the order they were granted.
    std::list<std::shared_ptr<Holding>> m_held;
    std::list<std::shared_ptr<Waiter>> m_waiting;
    // What each source, and each credential, holds or waits for; each
    // leaves with its last byte.
    std::unordered_map<std::string, std::size_t> m_claimed;
    std::unordered_map<std::string, std::size_t> m_claimed_by_credential;
};

// Room held from a budget, given back when it goes.
class BodyReservation {
public:
    explicit BodyReservation(BodyBudget& budget)
        : m_budget(budget)
    {
    }
    ~BodyReservation()
    {
        if (m_holding)
            m_budget.release(m_holding);
    }
    BodyReservation(BodyReservation const&) = delete;
    BodyReservation& operator=(BodyReservation const&) = delete;

    // on_evict runs on executor while the reservation is held.
    Task<BodyBudget::Grant> acquire(std::string source, std::string credential, std::size_t bytes,
        BodyBudget::Clock::time_point deadline, boost::asio::any_io_executor executor, std::function<void()> on_evict)
    {
        auto holding = std::make_shared<BodyBudget::Holding>(std::move(source), bytes, deadline, std::move(executor),
            std::move(on_evict), std::move(credential));
        // Named before it is awaited: g++ 12 destroys some temporaries of a
        // co_await expression twice.
        auto acquiring = m_budget.acquire(holding);
        auto const grant = co_await std::move(acquiring);
        if (grant == BodyBudget::Grant::Granted)
            m_holding = std::move(holding);
        co_return grant;
    }

    void add_received(std::size_t bytes)
    {
        if (m_holding)
            m_holding->add_received(bytes);
    }
    void read_whole()
    {
        if (m_holding)
            m_holding->read_whole();
    }
    bool evicted() const { return m_holding && m_holding->evicted(); }

private:
    BodyBudget& m_budget;
    std::shared_ptr<BodyBudget::Holding> m_holding;
};

}
