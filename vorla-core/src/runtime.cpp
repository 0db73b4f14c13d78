#include "vorla-core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace vorla::core {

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
