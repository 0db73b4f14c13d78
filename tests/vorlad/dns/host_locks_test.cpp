#include "vorlad/dns/host_locks.hpp"

#include <test_loop.hpp>
#include <vorla-core/error.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace vorla::edge {
namespace {

using namespace std::chrono_literals;

core::Task<> sleep_for(std::chrono::milliseconds pause)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Requests run on the edge's I/O loops, one thread each: holders on two
// contexts take one host's lock in turn, whatever its spelling, a holder
// that throws lets the next one in, another host does not wait, and no
// entry stays behind.
TEST(HostLocks, OneHolderPerHostAcrossLoopsAndNoEntryLeftBehind)
{
    auto locks = HostLocks::create();
    test::Loop first(1);
    test::Loop second(1);
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    std::atomic<int> others_taken = 0;

    auto hold_a_while = [&](std::string host, bool fail) -> core::Task<> {
        auto locking = locks->lock(host);
        auto hold = co_await std::move(locking);
        int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        // Another host's lock is free while this one is held.
        auto other = locks->lock("other.example.com");
        auto other_hold = co_await std::move(other);
        ++others_taken;
        other_hold.release();
        auto pause = sleep_for(10ms);
        co_await std::move(pause);
        --inside;
        if (fail)
            throw core::Error("gave up");
    };

    std::vector<std::string> const spellings { "H.example.com", "h.example.com.", "h.EXAMPLE.com" };
    std::vector<std::future<void>> holders;
    for (int i = 0; i < 12; ++i) {
        auto& loop = i % 2 ? first : second;
        auto holder = hold_a_while(spellings[i % spellings.size()], i % 4 == 1);
        holders.push_back(boost::asio::co_spawn(loop.context(), std::move(holder), boost::asio::use_future));
    }
    int failed = 0;
    for (auto& holder : holders) {
        ASSERT_EQ(holder.wait_for(60s), std::future_status::ready);
        try {
            holder.get();
        } catch (core::Error const&) {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 3);
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(others_taken, 12);
    EXPECT_EQ(locks->entries(), 0u);
}

// Whether a Hold came, without a deadline.
core::Task<bool> takes_lock(std::shared_ptr<HostLocks> locks, std::string host)
{
    auto waiting = locks->lock(host);
    auto hold = co_await std::move(waiting);
    co_return static_cast<bool>(hold);
}

// A removal waits for a host's lock only until its deadline, however long an
// exposure holds it: it gets a Hold that holds nothing, and the lock, when
// its turn comes, goes on to whoever waits after it.
TEST(HostLocks, AWaiterGivesUpAtItsDeadlineAndTheLockGoesOnToTheNext)
{
    auto locks = HostLocks::create();
    test::Loop loop(1);
    std::promise<bool> next_took_it;
    auto scenario = [&]() -> core::Task<bool> {
        auto holding = locks->lock("h.example.com");
        auto held = co_await std::move(holding);
        auto giving_up = locks->lock("h.example.com", std::chrono::steady_clock::now() + 50ms);
        auto gave_up = co_await std::move(giving_up);
        // The next waiter asks after the first gave up, before the lock is released.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, takes_lock(locks, "h.example.com"),
            [&](std::exception_ptr, bool took) { next_took_it.set_value(took); });
        auto pause = sleep_for(10ms);
        co_await std::move(pause);
        held.release();
        co_return static_cast<bool>(gave_up);
    };
    auto first_held = boost::asio::co_spawn(loop.context(), scenario(), boost::asio::use_future);
    ASSERT_EQ(first_held.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(first_held.get());
    auto next = next_took_it.get_future();
    ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(next.get());
    EXPECT_EQ(locks->entries(), 0u);
}

}
}
