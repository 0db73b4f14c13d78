#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <type_traits>

namespace vorla::core {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// The process's pool for work that blocks a thread: store statements,
// reconciliation, bcrypt, netlink calls. It is never destroyed, so a task
// still blocked at exit cannot hold the process up.
boost::asio::thread_pool& blocking_pool();

// Runs fn on the given pool and resumes the awaiting coroutine on its own
// executor with fn's value, or rethrows what fn threw.
//
// A lambda that captures anything by value is built as a named local and
// passed with std::move, never written inside the co_await: g++ 12 destroys
// such a closure's captures twice (scripts/check-coawait.sh looks for it).
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(boost::asio::thread_pool& pool, F fn)
{
    using Result = std::invoke_result_t<F&>;
    // Named rather than a temporary of the co_await expression: g++ 12
    // destroys such temporaries twice when they own anything.
    auto job = [fn = std::move(fn)]() mutable -> Task<Result> { co_return fn(); };
    co_return co_await boost::asio::co_spawn(pool, std::move(job), boost::asio::use_awaitable);
}

// The same on the process's blocking pool.
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn)
{
    return spawn_blocking(blocking_pool(), std::move(fn));
}

// One multi-threaded I/O context, run by one worker per hardware thread.
class Runtime {
public:
    Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    boost::asio::io_context& context() { return m_context; }

    // Runs the task to its end on the workers; rethrows its failure. Other
    // tasks still running when it ends are abandoned.
    void block_on(std::function<Task<>()> task);

private:
    unsigned m_threads;
    boost::asio::io_context m_context;
};

}
