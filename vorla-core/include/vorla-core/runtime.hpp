#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorla::core {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// The process's pool for work that blocks a thread: store statements,
// reconciliation, bcrypt, netlink calls. It starts at its first use and is
// never destroyed, so a task still blocked at exit cannot hold the process up.
boost::asio::thread_pool& blocking_pool();

// How many threads the process's pool starts with; without a call, enough for
// the edge's store and reconciliation work. Only a call made before the
// pool's first use counts.
void size_blocking_pool(unsigned threads);

namespace detail {

// Whether a context still takes results from pool threads. It closes for good
// when the context shuts down; a hand-over runs inside pass(), so the context
// cannot go while one is half done.
class HandOverGate {
public:
    template <typename HandOver>
    bool pass(HandOver&& hand_over)
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
        hand_over();
        return true;
    }
    void close();

private:
    std::mutex m_mutex;
    bool m_open = true;
};

std::shared_ptr<HandOverGate> hand_over_gate(boost::asio::execution_context& context);

// Keeps, never to be run or destroyed, what a job held for a context that has
// gone: either would reach into freed memory.
void keep_for_good(std::shared_ptr<void> remains);

template <typename Result>
using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

// Resumes the awaiting coroutine with the job's outcome on its own context.
// It carries the context's work, so that the pool thread holds nothing of the
// context once it has posted this.
template <typename Handler, typename Work, typename Result>
struct Completion {
    Handler handler;
    Work work;
    std::exception_ptr failure;
    std::optional<Value<Result>> value;

    void operator()()
    {
        std::move(handler)(failure, std::move(value));
    }
};

template <typename Handler, typename F>
void start_blocking(boost::asio::thread_pool& pool, Handler handler, F fn)
{
    using Result = std::invoke_result_t<F&>;
    auto executor = boost::asio::get_associated_executor(handler);
    auto gate = hand_over_gate(boost::asio::query(executor, boost::asio::execution::context));
    // Keeps the awaiting context running until the outcome is back.
    auto work = boost::asio::make_work_guard(executor);
    auto job = [handler = std::move(handler), work = std::move(work), gate = std::move(gate), fn = std::move(fn)]() mutable {
        Completion<Handler, decltype(work), Result> completion { std::move(handler), std::move(work), nullptr, std::nullopt };
        {
            // fn and its captures end here, on the pool, before the hand-over.
            F task = std::move(fn);
            try {
                if constexpr (std::is_void_v<Result>) {
                    task();
                    completion.value.emplace();
                } else {
                    completion.value.emplace(task());
                }
            } catch (...) {
                completion.failure = std::current_exception();
            }
        }
        // A strand's executor refers to its context too: this copy ends inside the gate.
        std::optional target { completion.work.get_executor() };
        bool passed = gate->pass([&] {
            boost::asio::post(*target, std::move(completion));
            target.reset();
        });
        if (!passed)
            keep_for_good(std::make_shared<std::pair<decltype(completion), decltype(target)>>(std::move(completion), std::move(target)));
    };
    boost::asio::post(pool, std::move(job));
}

}

// Runs fn on the given pool and resumes the awaiting coroutine on its own
// executor with fn's value, or rethrows what fn threw. A job still running
// when the awaiting context is destroyed is cut loose: its outcome is dropped.
//
// A lambda that captures anything by value is built as a named local and
// passed with std::move, never written inside the co_await: g++ 12 destroys
// such a closure's captures twice (scripts/check-coawait.sh looks for it).
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(boost::asio::thread_pool& pool, F fn)
{
    using Result = std::invoke_result_t<F&>;
    using Signature = void(std::exception_ptr, std::optional<detail::Value<Result>>);
    auto initiate = [&pool](auto handler, F job) { detail::start_blocking(pool, std::move(handler), std::move(job)); };
    auto value = co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, Signature>(
        initiate, boost::asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*value);
}

// The same on the process's blocking pool.
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn)
{
    return spawn_blocking(blocking_pool(), std::move(fn));
}

// One I/O context, run by the thread that calls block_on and by the workers
// the running task asks for once it knows what it has to do: none start
// before.
class Runtime {
public:
    Runtime() = default;
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    boost::asio::io_context& context() { return m_context; }

    // Runs the task to its end on the workers; rethrows its failure. Other
    // tasks still running when it ends are abandoned.
    void block_on(std::function<Task<>()> task);

    // From inside block_on: runs the context on this many threads in all,
    // block_on's own included. Never lowers the count.
    void run_on(unsigned threads);

private:
    boost::asio::io_context m_context;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
};

}
