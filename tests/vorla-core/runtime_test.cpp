/*
 * Tests the bridge between coroutines on a runtime and work done elsewhere. spawn_blocking runs a
 * function off the context and resumes the awaiting coroutine back on that context, with the
 * function's value or its thrown Error. A job still running when its runtime ends must not post
 * back into the destroyed context. start_io_loops attaches extra executors to a context that stop
 * when the runtime does. Each test drives its coroutine through Runtime::block_on.
 */
#include "vorla-core/runtime.hpp"

#include "test_loop.hpp"

#include <vorla-core/error.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vorla::core;

TEST(Runtime, BlockingJobsHandBackTheirValueOrTheirErrorOnTheAwaitingContext)
{
    Runtime runtime;
    auto& context = runtime.context();
    runtime.block_on([&]() -> Task<> {
        // A move-only result shows that spawn_blocking hands the value back without needing a
        // copy.
        auto value = co_await spawn_blocking([] { return std::make_unique<std::string>("moved"); });
        EXPECT_EQ(*value, "moved");
        // After the await, the coroutine runs on the runtime's context again and not on the job's
        // thread.
        EXPECT_TRUE(context.get_executor().running_in_this_thread());

        co_await spawn_blocking([] {});
        EXPECT_TRUE(context.get_executor().running_in_this_thread());

        // The unreachable return gives the lambda an int result, so this tests the error path of a
        // job that returns a value.
        auto failing = [] {
            throw Error("job failed");
            return 0;
        };
        try {
            co_await spawn_blocking(std::move(failing));
            ADD_FAILURE() << "the job's error was not rethrown";
        } catch (Error const& error) {
            EXPECT_EQ(error.one_line(), "job failed");
        }
        // The coroutine is back on the context after a rethrow as well.
        EXPECT_TRUE(context.get_executor().running_in_this_thread());
    });
}

// Each context ends the moment its one task has its value back, as a test's
// loop or the process's runtime does.
TEST(Runtime, ContextEndsRightAfterABlockingJobHandsBackWithoutTheJobTouchingIt)
{
    vorla::test::run_in_contexts_that_end_at_once([](int round) -> Task<int> {
        auto job = [round] { return round; };
        // Each round hands back its own number, so a value reaching the wrong round would show.
        co_return co_await spawn_blocking(std::move(job));
    });
}

// A job still running when its runtime ends is cut loose: when it finishes,
// it hands nothing to the context that is gone.
TEST(Runtime, CutsLooseAJobStillRunningWhenItEnds)
{
    // A pool that outlives the runtime, so the job can still be running after the runtime is
    // destroyed.
    boost::asio::thread_pool pool(1);
    std::promise<void> release;
    std::promise<void> started;
    {
        Runtime runtime;
        runtime.block_on([&]() -> Task<> {
            // The job reports that it has started, then blocks until the test releases it after
            // the runtime's scope has closed.
            auto job = [&, gate = release.get_future().share()] {
                started.set_value();
                gate.wait();
                return 1;
            };
            auto waiter = [&pool, job = std::move(job)]() mutable -> Task<> { co_await spawn_blocking(pool, std::move(job)); };
            // Spawned detached, so block_on's coroutine does not wait for it, and the waiter is
            // still suspended on the job when the runtime goes.
            boost::asio::co_spawn(runtime.context(), std::move(waiter), boost::asio::detached);
            // Holds block_on open until the job has started, so the runtime ends while the job is
            // mid-run.
            co_await spawn_blocking([&] { started.get_future().wait(); });
        });
    }
    // Only now, with the runtime gone, does the job finish and hand back its 1. join waits for
    // that hand-back to play out.
    release.set_value();
    pool.join();
}

// Loops started beside a runtime's context run their work on threads of
// their own and end with the runtime: work still waiting on them then is
// destroyed, and nothing holds the runtime up.
TEST(Runtime, IoLoopsRunOnThreadsOfTheirOwnAndEndWithTheRuntime)
{
    constexpr unsigned loops = 2;
    // Shared, so the Count destructors in the coroutine frames can still reach it whenever those
    // frames are destroyed.
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    std::set<std::thread::id> threads;
    {
        Runtime runtime;
        runtime.block_on([&]() -> Task<> {
            start_io_loops(runtime.context(), loops);
            auto executors = io_loops(runtime.context());
            EXPECT_EQ(executors.size(), std::size_t(loops));
            // A plain test loop's context has no I/O loops attached.
            EXPECT_TRUE(io_loops(vorla::test::Loop().context()).empty());
            for (auto const& executor : executors) {
                // use_future blocks here until the loop answers with the id of the thread it runs
                // on.
                auto where = boost::asio::co_spawn(
                    executor, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); },
                    boost::asio::use_future);
                threads.insert(where.get());
                auto waiting = std::make_shared<std::promise<void>>();
                auto started = waiting->get_future();
                auto waiter = [destroyed, waiting]() -> Task<> {
                    struct Count {
                        std::shared_ptr<std::atomic<int>> destroyed;
                        ~Count() { ++*destroyed; }
                    } count { destroyed };
                    // An hour-long timer, so the waiter cannot finish on its own and is still
                    // pending when the runtime ends.
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
                    waiting->set_value();
                    co_await timer.async_wait(boost::asio::use_awaitable);
                };
                boost::asio::co_spawn(executor, std::move(waiter), boost::asio::detached);
                // Waits until the waiter holds its timer, so every loop has work pending at
                // shutdown.
                started.wait();
            }
            co_return;
        });
    }
    // Two loops on two distinct threads, and neither is the test's own.
    EXPECT_EQ(threads.size(), std::size_t(loops));
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    // Each pending waiter's frame was destroyed with the runtime, running Count's destructor once
    // per loop.
    EXPECT_EQ(*destroyed, int(loops));
}
