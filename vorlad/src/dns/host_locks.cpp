#include "vorlad/dns/host_locks.hpp"

#include "vorlad/ingress/host_name.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace vorla::edge {

HostLocks::Hold::Hold(std::shared_ptr<HostLocks> locks, std::string key)
    : m_locks(std::move(locks))
    , m_key(std::move(key))
{
}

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
    if (auto locks = std::exchange(m_locks, nullptr))
        locks->release(m_key);
}

std::shared_ptr<HostLocks> HostLocks::create() { return std::shared_ptr<HostLocks>(new HostLocks()); }

core::Task<HostLocks::Hold> HostLocks::lock(std::string_view host)
{
    auto initiate = [self = shared_from_this(), key = host_key(host)](auto handler) {
        // The lock may come free on another I/O loop's thread: the way back
        // resumes the waiter on its own executor. Shared, as a Waiter is copied.
        auto hand_back = std::make_shared<core::HandBack<decltype(handler), Hold>>(std::move(handler));
        Waiter waiter = [hand_back](Hold hold) { std::move (*hand_back)(nullptr, std::move(hold)); };
        if (self->acquire_or_queue(key, waiter))
            waiter(Hold(self, key));
    };
    return boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, void(std::exception_ptr, Hold)>(
        std::move(initiate), boost::asio::use_awaitable);
}

std::size_t HostLocks::entries() const
{
    std::scoped_lock lock(m_mutex);
    return m_hosts.size();
}

bool HostLocks::acquire_or_queue(std::string const& key, Waiter& waiter)
{
    std::scoped_lock lock(m_mutex);
    auto [found, inserted] = m_hosts.try_emplace(key);
    if (!inserted)
        found->second.push_back(std::move(waiter));
    return inserted;
}

void HostLocks::release(std::string const& key)
{
    Waiter next;
    {
        std::scoped_lock lock(m_mutex);
        auto found = m_hosts.find(key);
        if (found == m_hosts.end())
            return;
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
