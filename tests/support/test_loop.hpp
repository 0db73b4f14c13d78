#pragma once

#include <vorla-core/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vorla::test {

// An I/O context run by a few threads for the life of a test.
class Loop {
public:
    explicit Loop(int threads = 2)
        : m_work(boost::asio::make_work_guard(m_context))
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { m_context.run(); });
    }
    ~Loop()
    {
        m_context.stop();
        for (auto& thread : m_threads)
            thread.join();
    }
    Loop(Loop const&) = delete;
    Loop& operator=(Loop const&) = delete;

    boost::asio::io_context& context() { return m_context; }

    template <typename T>
    T run(core::Task<T> task)
    {
        auto future = boost::asio::co_spawn(m_context, std::move(task), boost::asio::use_future);
        // A guard against a hang, not a measure of speed.
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            throw std::runtime_error("task did not finish");
        return future.get();
    }

private:
    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

// On each of four threads, 2000 rounds: a fresh context runs one task and is
// destroyed the moment the task ends, as a test's loop or the process's
// runtime is. The task of round n must give back n. Whatever another thread
// still does for a task after answering it must not reach its context: under
// the sanitizer build, work that does reports a use after free.
inline void run_in_contexts_that_end_at_once(std::function<core::Task<int>(int round)> const& task)
{
    auto rounds = [&] {
        for (int round = 0; round < 2000; ++round) {
            int value = -1;
            {
                boost::asio::io_context context;
                auto run = [&]() -> core::Task<> { value = co_await task(round); };
                boost::asio::co_spawn(context, std::move(run), [&](std::exception_ptr) { context.stop(); });
                context.run();
            }
            ASSERT_EQ(value, round);
        }
    };
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i)
        loops.emplace_back(rounds);
    for (auto& loop : loops)
        loop.join();
}

}
