#include "body_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <malloc.h>

namespace vorla::core {

namespace {

// Handing the heap back costs a walk over it; only a burst of this size pays for it.
constexpr std::size_t trim_after = 16 * 1024 * 1024;

}

BodyBudget::BodyBudget(std::size_t total)
    : m_total(total)
    , m_small_share(std::min(total / 8, std::size_t(8) * 1024 * 1024))
    , m_source_share(total / 4)
{
}

bool BodyBudget::fits(std::size_t bytes) const
{
    // Nothing held: any one body passes, so a budget smaller than a body never stalls it.
    if (m_used == 0)
        return true;
    auto const limit = bytes <= small_body ? m_total : m_total - m_small_share;
    return m_used + bytes <= limit;
}

void BodyBudget::unclaim(std::string const& source, std::size_t bytes)
{
    auto found = m_claimed.find(source);
    if (found == m_claimed.end())
        return;
    found->second -= std::min(found->second, bytes);
    if (found->second == 0)
        m_claimed.erase(found);
}

Task<BodyBudget::Grant> BodyBudget::acquire(
    std::string source, std::size_t bytes, std::chrono::steady_clock::time_point deadline)
{
    if (bytes == 0)
        co_return Grant::Granted;
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(Waiter { bytes, boost::asio::steady_timer(executor, deadline) });
    {
        std::lock_guard lock(m_mutex);
        // A source that holds nothing may always start one body, however
        // small the share; bodies it waits for count as held, so that a
        // crowd of them cannot all be granted at once later.
        auto& claimed = m_claimed[source];
        if (claimed != 0 && claimed + bytes > m_source_share)
            co_return Grant::SourceFull;
        claimed += bytes;
        if (fits(bytes)) {
            m_used += bytes;
            m_peak_since_trim = std::max(m_peak_since_trim, m_used);
            co_return Grant::Granted;
        }
        m_waiting.push_back(waiter);
    }
    // Leaves the queue however the wait ends, also when the coroutine is
    // destroyed while it waits (its executor going away): bytes granted then
    // go back at once.
    struct Leave {
        BodyBudget& budget;
        std::string const& source;
        std::shared_ptr<Waiter> const& waiter;
        bool settled = false;
        bool settle()
        {
            std::lock_guard lock(budget.m_mutex);
            settled = true;
            if (!waiter->granted) {
                budget.m_waiting.remove(waiter);
                budget.unclaim(source, waiter->bytes);
            }
            return waiter->granted;
        }
        ~Leave()
        {
            if (!settled && settle())
                budget.release(source, waiter->bytes);
        }
    } leave { *this, source, waiter };
    co_await waiter->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return leave.settle() ? Grant::Granted : Grant::TimedOut;
}

void BodyBudget::release(std::string const& source, std::size_t bytes)
{
    bool trim = false;
    {
        std::lock_guard lock(m_mutex);
        m_used -= bytes;
        unclaim(source, bytes);
        for (auto waiter = m_waiting.begin(); waiter != m_waiting.end();) {
            if (!fits((*waiter)->bytes)) {
                ++waiter;
                continue;
            }
            m_used += (*waiter)->bytes;
            m_peak_since_trim = std::max(m_peak_since_trim, m_used);
            (*waiter)->granted = true;
            // The timer belongs to the waiter's strand; the waiter is kept
            // alive by the copy until the cancel has run there.
            boost::asio::post((*waiter)->wake.get_executor(), [woken = *waiter] { woken->wake.cancel(); });
            waiter = m_waiting.erase(waiter);
        }
        if (m_used == 0 && m_peak_since_trim >= trim_after) {
            m_peak_since_trim = 0;
            trim = true;
        }
    }
    if (trim)
        ::malloc_trim(0);
}

}
