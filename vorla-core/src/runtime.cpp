#include "vorla-core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace vorla::core {

namespace detail {

void HandOverGate::close()
{
    std::lock_guard lock(m_mutex);
    m_open = false;
}

namespace {

// One gate per context, closed when the context shuts down: before any of its
// memory is freed, since a context shuts every service down before it
// destroys any.
class HandOverService : public boost::asio::execution_context::service {
public:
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
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(remains));
}

}

boost::asio::thread_pool& blocking_pool()
{
    static auto* pool = new boost::asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

Runtime::Runtime()
    : m_threads(std::max(1u, std::thread::hardware_concurrency()))
    , m_context(static_cast<int>(m_threads))
{
}

void Runtime::block_on(std::function<Task<>()> task)
{
    std::exception_ptr failure;
    auto work = boost::asio::make_work_guard(m_context);
    boost::asio::co_spawn(m_context, std::move(task), [&](std::exception_ptr result) {
        failure = result;
        m_context.stop();
    });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < m_threads; ++i)
        workers.emplace_back([this] { m_context.run(); });
    m_context.run();
    for (auto& worker : workers)
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

}
