/*
 * Holds the thread and service plumbing for asio execution contexts. A per-context gate is closed
 * when its context shuts down. A process-wide keeper holds objects until exit. Each context can
 * get I/O loops, each running its own io_context on its own thread. A lazily built pool serves
 * blocking work, and Runtime drives one coroutine to completion on its context, with optional
 * extra threads running that same context.
 */
#include "vorla-core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorla::core {

namespace detail {

void HandOverGate::close()
{
    // The flag changes under m_mutex, so any reader of m_open that takes the same mutex sees
    // either the open or the closed gate, never a torn state.
    std::lock_guard lock(m_mutex);
    m_open = false;
}

namespace {

// One gate per context, closed when the context shuts down: before any of its
// memory is freed, since a context shuts every service down before it
// destroys any.
class HandOverService : public boost::asio::execution_context::service {
public:
    // asio finds a service type in a context by this static id, so use_service creates at most one
    // per context.
    static inline boost::asio::execution_context::id id;

    explicit HandOverService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context)
        , m_gate(std::make_shared<HandOverGate>())
    {
    }

    std::shared_ptr<HandOverGate> gate() const { return m_gate; }

private:
    void shutdown() override { m_gate->close(); }

    std::shared_ptr<HandOverGate> m_gate;
};

}

std::shared_ptr<HandOverGate> hand_over_gate(boost::asio::execution_context& context)
{
    return boost::asio::use_service<HandOverService>(context).gate();
}

void keep_for_good(std::shared_ptr<void> remains)
{
    static std::mutex mutex;
    // Allocated with new and never deleted, so nothing kept here is released, not even during
    // static destruction at exit.
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(remains));
}

}

namespace {

class IoLoops : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit IoLoops(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context)
    {
    }

    void start(unsigned count)
    {
        std::lock_guard lock(m_mutex);
        while (m_loops.size() < count) {
            // Each Loop sits behind a unique_ptr, so its address stays fixed while m_loops grows;
            // the thread below holds a reference into it.
            auto& loop = *m_loops.emplace_back(std::make_unique<Loop>());
            // start only adds loops: a later call with a smaller count leaves the existing loops
            // running.
            loop.thread = std::thread([&context = loop.context] { context.run(); });
        }
    }

    std::vector<boost::asio::any_io_executor> executors()
    {
        std::lock_guard lock(m_mutex);
        std::vector<boost::asio::any_io_executor> executors;
        for (auto const& loop : m_loops)
            executors.emplace_back(loop->context.get_executor());
        return executors;
    }

private:
    struct Loop {
        // One thread runs it; others only post to it.
        boost::asio::io_context context { 1 };
        // Without this guard, run() would return as soon as the queue emptied and the thread would
        // end; the loop now runs until stop().
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work { context.get_executor() };
        std::thread thread;
    };

    void shutdown() override
    {
        // Loops are moved out under the lock and joined after it is released, so start and
        // executors never wait on a join; afterwards executors returns an empty list.
        std::vector<std::unique_ptr<Loop>> loops;
        {
            std::lock_guard lock(m_mutex);
            loops.swap(m_loops);
        }
        // Every loop is stopped before any is joined, so they wind down together instead of one
        // after another.
        for (auto& loop : loops)
            loop->context.stop();
        for (auto& loop : loops)
            loop->thread.join();
        // Each loop's pending work is destroyed with it, here.
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Loop>> m_loops;
};

// At least 8 threads; hardware_concurrency may return 0, in which case the max still gives 8.
std::atomic<unsigned> blocking_threads { std::max(8u, 2 * std::thread::hardware_concurrency()) };

}

boost::asio::thread_pool& blocking_pool()
{
    // The size is read once, on the first call; size_blocking_pool has no effect after that. A
    // size of 0 is raised to 1.
    static auto* pool = new boost::asio::thread_pool(std::max(1u, blocking_threads.load()));
    return *pool;
}

void size_blocking_pool(unsigned threads)
{
    blocking_threads = threads;
}

void start_io_loops(boost::asio::execution_context& context, unsigned count)
{
    boost::asio::use_service<IoLoops>(context).start(count);
}

std::vector<boost::asio::any_io_executor> io_loops(boost::asio::execution_context& context)
{
    // Checked first so that merely asking does not create an IoLoops service with no loops.
    if (!boost::asio::has_service<IoLoops>(context))
        return {};
    return boost::asio::use_service<IoLoops>(context).executors();
}

void Runtime::block_on(std::function<Task<>()> task)
{
    std::exception_ptr failure;
    // Keeps run() going even when the task is briefly waiting on work outside this context; the
    // completion handler's stop() is what ends it.
    auto work = boost::asio::make_work_guard(m_context);
    // The handler gets a null pointer on success or the task's exception, and stops the context so
    // that run() returns even with the guard and worker threads present.
    boost::asio::co_spawn(m_context, std::move(task), [&](std::exception_ptr result) {
        failure = result;
        m_context.stop();
    });
    m_context.run();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        // Workers are moved out under the lock and joined outside it; each one returns from run()
        // because the context was stopped.
        workers.swap(m_workers);
    }
    for (auto& worker : workers)
        worker.join();
    // Rethrown only after every worker is joined, so no thread still runs the context when the
    // caller sees the failure.
    if (failure)
        std::rethrow_exception(failure);
}

void Runtime::run_on(unsigned threads)
{
    std::lock_guard lock(m_mutex);
    // threads counts the calling thread, which runs the context in block_on: run_on(4) adds 3
    // workers. A smaller count never removes any.
    while (m_workers.size() + 1 < threads)
        m_workers.emplace_back([this] { m_context.run(); });
}

}
