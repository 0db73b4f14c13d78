/*
 * Grants one holder at a time per host, under the host's key as host_key forms it, so names that
 * differ only in letter case or trailing dots share a lock. An entry in m_hosts exists exactly
 * while its host is held, and its queue lists the later callers in arrival order. lock gives back
 * a Hold once the host is free. release either hands the host straight to the first waiter or
 * erases the entry, which frees the host. A waiter whose deadline passes first gets an empty Hold
 * instead.
 */
#include "vorlad/dns/host_locks.hpp"

#include "vorlad/ingress/host_name.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorla::edge {

HostLocks::Hold::Hold(std::shared_ptr<HostLocks> locks, std::string key)
    : m_locks(std::move(locks))
    , m_key(std::move(key))
{
}

// A lock this Hold already had is released before it takes the other's. Self-assignment is
// skipped, since releasing first would give away the very lock it is meant to keep.
HostLocks::Hold& HostLocks::Hold::operator=(Hold&& other) noexcept
{
    if (this != &other) {
        release();
        m_locks = std::move(other.m_locks);
        m_key = std::move(other.m_key);
    }
    return *this;
}

void HostLocks::Hold::release()
{
    // The exchange empties m_locks before releasing, so a second call, or a call on a moved-from
    // Hold, releases nothing and each lock is given up once.
    if (auto locks = std::exchange(m_locks, nullptr))
        locks->release(m_key);
}

// An empty Hold reports false; a held one reports whether anyone is queued behind it for the same
// key.
bool HostLocks::Hold::awaited() const { return m_locks && m_locks->awaited(m_key); }

// Held in a shared_ptr because lock, release and every Hold rely on shared_from_this to keep the
// HostLocks alive.
std::shared_ptr<HostLocks> HostLocks::create() { return std::shared_ptr<HostLocks>(new HostLocks()); }

core::Task<HostLocks::Hold> HostLocks::lock(std::string_view host, Deadline deadline)
{
    // The captured self keeps the HostLocks alive for as long as the waiter or its timer may still
    // run.
    auto initiate = [self = shared_from_this(), key = host_key(host), deadline](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        // The lock may come free on another I/O loop's thread: the way back
        // resumes the waiter on its own executor. The lock or the deadline,
        // whichever comes first, takes it; a lock that comes after the
        // deadline goes on to the next waiter.
        using HandBack = core::HandBack<decltype(handler), Hold>;
        // Shared by the queued waiter and the deadline timer; take hands the handler to whichever
        // calls first, so the coroutine is resumed exactly once.
        struct Turn {
            std::mutex mutex;
            std::optional<HandBack> hand_back;
            std::optional<HandBack> take()
            {
                std::lock_guard lock(mutex);
                return std::exchange(hand_back, std::nullopt);
            }
        };
        auto turn = std::make_shared<Turn>();
        turn->hand_back.emplace(std::move(handler));
        Waiter waiter = [turn](Hold hold) {
            if (auto hand_back = turn->take())
                std::move (*hand_back)(nullptr, std::move(hold));
        };
        if (self->acquire_or_queue(key, waiter)) {
            waiter(Hold(self, key));
            return;
        }
        // With no deadline the caller stays in the queue until its turn comes.
        if (!deadline)
            return;
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, *deadline);
        // The error code is ignored: the timer fires at the deadline and does nothing if the lock
        // has already resumed the caller. Its own capture keeps it alive until then.
        timer->async_wait([turn, timer](boost::system::error_code) {
            if (auto hand_back = turn->take())
                std::move (*hand_back)(nullptr, Hold());
        });
    };
    return boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, void(std::exception_ptr, Hold)>(
        std::move(initiate), boost::asio::use_awaitable);
}

std::size_t HostLocks::entries() const
{
    std::scoped_lock lock(m_mutex);
    return m_hosts.size();
}

// try_emplace creates an empty queue when the host is free, and that entry marks it held.
// Otherwise the waiter joins the back of the queue, so turns come in arrival order.
bool HostLocks::acquire_or_queue(std::string const& key, Waiter& waiter)
{
    std::scoped_lock lock(m_mutex);
    auto [found, inserted] = m_hosts.try_emplace(key);
    if (!inserted)
        found->second.push_back(std::move(waiter));
    return inserted;
}

bool HostLocks::awaited(std::string const& key) const
{
    std::scoped_lock lock(m_mutex);
    auto found = m_hosts.find(key);
    return found != m_hosts.end() && !found->second.empty();
}

void HostLocks::release(std::string const& key)
{
    // The next waiter is moved out under the mutex but called only after it is unlocked, because
    // the resumed waiter may call lock or release, which take m_mutex again.
    Waiter next;
    {
        std::scoped_lock lock(m_mutex);
        auto found = m_hosts.find(key);
        if (found == m_hosts.end())
            return;
        // With nobody queued, erasing the entry is what frees the host; entries() therefore counts
        // only held hosts.
        if (found->second.empty()) {
            m_hosts.erase(found);
            return;
        }
        next = std::move(found->second.front());
        found->second.pop_front();
    }
    // The lock passes straight to the next waiter: nobody can take it between.
    next(Hold(shared_from_this(), key));
}

}
