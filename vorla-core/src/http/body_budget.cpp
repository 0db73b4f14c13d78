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

// A mark of what came is set at most this often within a window, so that a
// holding keeps a few of them whatever its pace.
constexpr int marks_per_window = 8;

}

BodyBudget::Holding::Holding(std::string source, std::size_t bytes, Clock::time_point deadline,
    boost::asio::any_io_executor executor, std::function<void()> on_evict, std::string credential)
    : m_source(std::move(source))
    , m_credential(std::move(credential))
    , m_bytes(bytes)
    , m_deadline(deadline)
    , m_executor(std::move(executor))
    , m_on_evict(std::move(on_evict))
{
}

void BodyBudget::Holding::start(Clock::time_point now, Clock::duration window)
{
    std::lock_guard lock(m_marks_mutex);
    m_window = window;
    m_marks.assign(1, Mark { now, m_received });
}

void BodyBudget::Holding::add_received(std::size_t bytes)
{
    auto const now = Clock::now();
    std::lock_guard lock(m_marks_mutex);
    m_received += bytes;
    // Bytes that come soon after a mark join it, so that a burst counts as
    // having come by then: a window that begins later leaves it out.
    if (m_marks.empty() || now - m_marks.back().at >= m_window / marks_per_window)
        m_marks.push_back(Mark { now, m_received });
    else
        m_marks.back().received = m_received;
    forget_before(now);
}

void BodyBudget::Holding::forget_before(Clock::time_point now)
{
    // The mark at or before the window's start is kept: it says what had
    // come by then.
    while (m_marks.size() >= 2 && m_marks[1].at <= now - m_window)
        m_marks.pop_front();
}

std::pair<std::size_t, std::size_t> BodyBudget::Holding::recent_and_left(Clock::time_point now)
{
    std::lock_guard lock(m_marks_mutex);
    forget_before(now);
    auto const since = m_marks.empty() ? 0 : m_marks.front().received;
    return { m_received - since, m_bytes - std::min(m_bytes, m_received) };
}

BodyBudget::BodyBudget(std::size_t total, std::chrono::milliseconds grace)
    : m_total(total)
    , m_small_share(std::min(total / 8, std::size_t(8) * 1024 * 1024))
    , m_source_share(total / 4)
    , m_grace(grace)
{
}

BodyBudget::Clock::duration BodyBudget::time_to_finish(std::size_t left, std::size_t recent, Clock::duration window)
{
    if (left == 0)
        return Clock::duration::zero();
    if (recent == 0)
        return Clock::duration::max();
    auto const seconds = std::chrono::duration<double>(window).count() * static_cast<double>(left)
        / static_cast<double>(recent);
    // A week is as good as forever here, and stays within the clock's range.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 604800.0)));
}

bool BodyBudget::gives_way(std::size_t bytes, Clock::duration held_for, Clock::duration grace, Clock::duration finish)
{
    auto const longest = grace + patience
        + std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(least_pace)));
    return held_for >= longest || finish > patience;
}

bool BodyBudget::fits(std::size_t bytes, std::size_t freed) const
{
    auto const used = m_used - freed;
    // Nothing held: any one body passes, so a budget smaller than a body never stalls it.
    if (used == 0)
        return true;
    auto const limit = bytes <= small_body ? m_total : m_total - m_small_share;
    return used + bytes <= limit;
}

void BodyBudget::unclaim(Holding const& holding)
{
    auto const give_back = [bytes = holding.m_bytes](auto& claimed, std::string const& key) {
        auto found = claimed.find(key);
        if (found == claimed.end())
            return;
        found->second -= std::min(found->second, bytes);
        if (found->second == 0)
            claimed.erase(found);
    };
    give_back(m_claimed, holding.m_source);
    if (!holding.m_credential.empty())
        give_back(m_claimed_by_credential, holding.m_credential);
}

BodyBudget::Behind BodyBudget::behind(Clock::time_point now) const
{
    struct Candidate {
        Clock::duration finish;
        std::size_t left;
        std::shared_ptr<Holding> holding;
    };
    std::vector<Candidate> found;
    Behind behind;
    for (auto const& held : m_held) {
        if (held->m_read)
            continue;
        behind.still_coming(*held);
        auto const held_for = now - held->m_granted_at;
        if (held_for < m_grace)
            continue;
        // Judged on the last grace alone: a burst long past is no reason to
        // wait for the rest.
        auto const [recent, left] = held->recent_and_left(now);
        auto const finish = time_to_finish(left, recent, m_grace);
        if (left > 0 && gives_way(held->m_bytes, held_for, m_grace, finish))
            found.push_back({ finish, left, held });
    }
    // The longest to finish first, then the one that lacks the most; of
    // equals the one granted first, which m_held's order keeps.
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) {
        if (a.finish != b.finish)
            return a.finish > b.finish;
        return a.left > b.left;
    });
    behind.slow.reserve(found.size());
    for (auto& candidate : found)
        behind.slow.push_back(std::move(candidate.holding));
    return behind;
}

void BodyBudget::Behind::still_coming(Holding const& held)
{
    coming_sources.insert(held.m_source);
    if (!held.m_credential.empty())
        coming_credentials.insert(held.m_credential);
}

bool BodyBudget::Behind::may_take(Holding const& waiting) const
{
    return !coming_sources.contains(waiting.m_source)
        && (waiting.m_credential.empty() || !coming_credentials.contains(waiting.m_credential));
}

void BodyBudget::grant(std::shared_ptr<Holding> const& holding, Clock::time_point now)
{
    m_used += holding->m_bytes;
    m_peak_since_trim = std::max(m_peak_since_trim, m_used);
    holding->m_granted_at = now;
    holding->start(now, m_grace);
    holding->m_placed = true;
    holding->m_place = m_held.insert(m_held.end(), holding);
}

void BodyBudget::evict(std::shared_ptr<Holding> const& holding)
{
    m_used -= holding->m_bytes;
    unclaim(*holding);
    m_held.erase(holding->m_place);
    holding->m_placed = false;
    holding->m_evicted = true;
    // The session may be gone by the time this runs there; once it has read
    // the whole body, or is done with it, there is nothing to stop.
    boost::asio::post(holding->m_executor, [holding] {
        if (!holding->m_done && !holding->m_read)
            holding->m_on_evict();
    });
}

bool BodyBudget::place(std::shared_ptr<Holding> const& holding, Clock::time_point now,
    std::vector<std::shared_ptr<Holding>>& candidates)
{
    auto const bytes = holding->m_bytes;
    if (!fits(bytes)) {
        // Taken only when enough of them make room: a body that still would
        // not fit takes nobody's.
        std::size_t freed = 0;
        std::size_t taken = 0;
        while (taken < candidates.size() && !fits(bytes, freed))
            freed += candidates[taken++]->m_bytes;
        if (!fits(bytes, freed))
            return false;
        for (std::size_t i = 0; i < taken; ++i)
            evict(candidates[i]);
        candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    grant(holding, now);
    return true;
}

void BodyBudget::serve_waiters(Clock::time_point now)
{
    std::optional<Behind> slow;
    for (auto waiter = m_waiting.begin(); waiter != m_waiting.end();) {
        auto const& holding = (*waiter)->holding;
        if (!fits(holding->m_bytes) && !slow)
            slow = behind(now);
        std::vector<std::shared_ptr<Holding>> none;
        auto& takeable = slow && slow->may_take(*holding) ? slow->slow : none;
        if (!place(holding, now, takeable)) {
            ++waiter;
            continue;
        }
        if (slow)
            slow->still_coming(*holding);
        (*waiter)->granted = true;
        // The timer belongs to the waiter's strand; the waiter is kept
        // alive by the copy until the cancel has run there.
        boost::asio::post((*waiter)->wake.get_executor(), [woken = *waiter] { woken->wake.cancel(); });
        waiter = m_waiting.erase(waiter);
    }
}

BodyBudget::Clock::time_point BodyBudget::next_look(Clock::time_point now, Clock::time_point deadline) const
{
    // A held body past its grace may slow down later.
    auto next = now + m_grace;
    for (auto const& held : m_held) {
        auto const ends = held->m_granted_at + m_grace;
        if (ends > now)
            next = std::min(next, ends);
    }
    return std::min(next, deadline);
}

Task<BodyBudget::Grant> BodyBudget::acquire(std::shared_ptr<Holding> holding)
{
    auto const bytes = holding->m_bytes;
    auto const& source = holding->m_source;
    if (bytes == 0)
        co_return Grant::Granted;
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(Waiter { holding, boost::asio::steady_timer(executor) });
    {
        std::lock_guard lock(m_mutex);
        // A source that holds nothing may always start one body, however
        // small the share; bodies it waits for count as held, so that a
        // crowd of them cannot all be granted at once later. So for a credential.
        auto const past_share = [&](auto const& claimed, std::string const& key) {
            auto found = claimed.find(key);
            return found != claimed.end() && found->second != 0 && found->second + bytes > m_source_share;
        };
        if (past_share(m_claimed, source))
            co_return Grant::SourceFull;
        auto const& credential = holding->m_credential;
        if (!credential.empty() && past_share(m_claimed_by_credential, credential))
            co_return Grant::CredentialFull;
        m_claimed[source] += bytes;
        if (!credential.empty())
            m_claimed_by_credential[credential] += bytes;
        auto const now = Clock::now();
        m_waiting.push_back(waiter);
        serve_waiters(now);
        if (waiter->granted)
            co_return Grant::Granted;
        waiter->wake.expires_at(next_look(now, holding->m_deadline));
    }
    // Leaves the queue however the wait ends, also when the coroutine is
    // destroyed while it waits (its executor going away): room granted then
    // goes back at once.
    struct Leave {
        BodyBudget& budget;
        std::shared_ptr<Waiter> const& waiter;
        bool settled = false;
        // Under the lock.
        bool settle()
        {
            settled = true;
            if (!waiter->granted) {
                budget.m_waiting.remove(waiter);
                budget.unclaim(*waiter->holding);
            }
            return waiter->granted;
        }
        ~Leave()
        {
            if (settled)
                return;
            bool granted = false;
            {
                std::lock_guard lock(budget.m_mutex);
                granted = settle();
            }
            if (granted)
                budget.release(waiter->holding);
        }
    } leave { *this, waiter };
    while (true) {
        co_await waiter->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::lock_guard lock(m_mutex);
        if (waiter->granted) {
            leave.settle();
            co_return Grant::Granted;
        }
        auto const now = Clock::now();
        if (now >= holding->m_deadline) {
            leave.settle();
            co_return Grant::TimedOut;
        }
        // A held body's grace has ended, or its pace may have fallen.
        serve_waiters(now);
        if (waiter->granted) {
            leave.settle();
            co_return Grant::Granted;
        }
        waiter->wake.expires_at(next_look(now, holding->m_deadline));
    }
}

void BodyBudget::release(std::shared_ptr<Holding> const& holding)
{
    holding->m_done = true;
    bool trim = false;
    {
        std::lock_guard lock(m_mutex);
        if (!holding->m_placed)
            return;
        m_used -= holding->m_bytes;
        unclaim(*holding);
        m_held.erase(holding->m_place);
        holding->m_placed = false;
        serve_waiters(Clock::now());
        if (m_used == 0 && m_peak_since_trim >= trim_after) {
            m_peak_since_trim = 0;
            trim = true;
        }
    }
    if (trim)
        ::malloc_trim(0);
}

}
