#pragma once

#include <boost/asio/any_io_executor.hpp>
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

// Resumes the awaiting coroutine with an outcome on its own context. It
// carries the context's work, so that the thread that posts it holds nothing
// of the context afterwards.
template <typename Handler, typename Work, typename T>
struct Completion {
    Handler handler;
    Work work;
    std::exception_ptr failure;
    T value;

    void operator()()
    {
        std::move(handler)(failure, std::move(value));
    }
};

}

// The way back from another thread to a coroutine waiting for its outcome,
// for a handler of void(std::exception_ptr, T): made on the waiting side, used
// once, from any thread. The waiting context counts as busy until the outcome
// is back. A context that has shut down meanwhile is handed nothing; what was
// meant for it is kept for good, since running or destroying it would reach
// into freed memory.
template <typename Handler, typename T>
class HandBack {
public:
    explicit HandBack(Handler handler)
        : m_gate(detail::hand_over_gate(
            boost::asio::query(boost::asio::get_associated_executor(handler), boost::asio::execution::context)))
        , m_work(boost::asio::make_work_guard(handler))
        , m_handler(std::move(handler))
    {
    }

    void operator()(std::exception_ptr failure, T value) &&
    {
        detail::Completion<Handler, Work, T> completion { std::move(m_handler), std::move(m_work), failure,
            std::move(value) };
        // A strand's executor refers to its context too: this copy ends inside the gate.
        std::optional target { completion.work.get_executor() };
        bool passed = m_gate->pass([&] {
            boost::asio::post(*target, std::move(completion));
            target.reset();
        });
        if (!passed)
            detail::keep_for_good(std::make_shared<std::pair<decltype(completion), decltype(target)>>(
                std::move(completion), std::move(target)));
    }

private:
    using Work = decltype(boost::asio::make_work_guard(std::declval<Handler&>()));

    std::shared_ptr<detail::HandOverGate> m_gate;
    Work m_work;
    Handler m_handler;
};

namespace detail {

template <typename Handler, typename F>
void start_blocking(boost::asio::thread_pool& pool, Handler handler, F fn)
{
    using Result = std::invoke_result_t<F&>;
    auto job = [hand_back = HandBack<Handler, std::optional<Value<Result>>>(std::move(handler)), fn = std::move(fn)]() mutable {
        std::exception_ptr failure;
        std::optional<Value<Result>> value;
        {
            // fn and its captures end here, on the pool, before the hand-over.
            F task = std::move(fn);
            try {
                if constexpr (std::is_void_v<Result>) {
                    task();
                    value.emplace();
                } else {
                    value.emplace(task());
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        std::move(hand_back)(failure, std::move(value));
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

// Single-threaded I/O loops beside a context, for work that is spread over
// threads by hand (the edge's connections): each loop has a thread of its own,
// so its handlers never queue with another thread's for one shared queue.
// Later calls only add loops; they stop, and what waits on them is destroyed,
// when the context they belong to shuts down.
void start_io_loops(boost::asio::execution_context& context, unsigned count);
// The loops started beside this context; none when none were.
std::vector<boost::asio::any_io_executor> io_loops(boost::asio::execution_context& context);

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
