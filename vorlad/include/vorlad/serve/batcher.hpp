#pragma once

// Work handed in while an earlier batch runs is gathered and run as one batch
// on the blocking pool, so callers that arrive together share one store
// transaction or one reconciliation. A batch holds the items handed in before
// it gathers them: at its start, or, for a gathering run, when the run asks,
// as late as its work allows. Whatever a caller did before handing its item
// in is seen by the batch that answers it, as long as the run looks only
// after it has gathered.

#include <vorla-core/runtime.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorla::edge {

template <typename Item, typename Outcome>
class Batcher : public std::enable_shared_from_this<Batcher<Item, Outcome>> {
public:
    // Runs one batch: one outcome per item, in order, or a throw that fails
    // every item of the batch with the same error.
    using Run = std::function<std::vector<Outcome>(std::vector<Item> const&)>;
    // Takes the batch's items: those handed in so far. Called once.
    using Gather = std::function<std::vector<Item>()>;
    // Runs one batch that gathers its items itself, and gives one outcome per
    // item gathered, or throws. A run that throws before gathering fails the
    // items handed in by then.
    using GatheringRun = std::function<std::vector<Outcome>(Gather const&)>;

    static std::shared_ptr<Batcher> create(Run run, boost::asio::thread_pool& pool = core::blocking_pool())
    {
        return create_gathering([run = std::move(run)](Gather const& gather) { return run(gather()); }, pool);
    }

    static std::shared_ptr<Batcher> create_gathering(
        GatheringRun run, boost::asio::thread_pool& pool = core::blocking_pool())
    {
        return std::shared_ptr<Batcher>(new Batcher(std::move(run), pool));
    }

    // Resumes the awaiting coroutine on its own executor with the outcome of
    // the first batch that holds the item, or rethrows that batch's error.
    core::Task<Outcome> submit(Item item)
    {
        auto initiate = [self = this->shared_from_this(), item = std::move(item)](auto handler) mutable {
            // Answered from the pool through the runtime's way back, which
            // keeps the caller's context busy until the outcome is back and
            // never reaches a context that has gone. Shared, as a Completion
            // is copied.
            auto hand_back = std::make_shared<core::HandBack<decltype(handler), Outcome>>(std::move(handler));
            Completion done = [hand_back](std::exception_ptr failure, Outcome outcome) {
                std::move (*hand_back)(failure, std::move(outcome));
            };
            if (self->enqueue(std::move(item), std::move(done)))
                self->start_on_pool();
        };
        boost::asio::use_awaitable_t<> token;
        return boost::asio::async_initiate<boost::asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
            std::move(initiate), token);
    }

    // The same for a thread that may block (the sweep, on the pool): when no
    // batch is running it runs this one itself.
    Outcome submit_and_wait(Item item)
    {
        std::promise<Outcome> promise;
        auto answered = promise.get_future();
        Completion done = [&promise](std::exception_ptr failure, Outcome outcome) {
            if (failure)
                promise.set_exception(failure);
            else
                promise.set_value(std::move(outcome));
        };
        if (enqueue(std::move(item), std::move(done)))
            run_one_batch();
        return answered.get();
    }

    // Items handed in that no batch has gathered yet.
    std::size_t waiting() const
    {
        std::scoped_lock lock(m_mutex);
        return m_pending.size();
    }

private:
    using Completion = std::function<void(std::exception_ptr, Outcome)>;
    struct Pending {
        Item item;
        Completion done;
    };

    Batcher(GatheringRun run, boost::asio::thread_pool& pool)
        : m_run(std::move(run))
        , m_pool(pool)
    {
    }

    // True when the caller must start the batch: none is running.
    bool enqueue(Item item, Completion done)
    {
        std::scoped_lock lock(m_mutex);
        m_pending.push_back(Pending { std::move(item), std::move(done) });
        return !std::exchange(m_running, true);
    }

    void start_on_pool()
    {
        boost::asio::post(m_pool, [self = this->shared_from_this()] { self->run_one_batch(); });
    }

    // Runs a batch of what is handed in until the run gathers, and answers
    // each caller. What arrives after becomes the next batch, on the pool, so
    // that no caller keeps running batches for others after its own is answered.
    void run_one_batch()
    {
        std::vector<Pending> batch;
        bool gathered = false;
        Gather gather = [&] {
            std::vector<Item> items;
            if (std::exchange(gathered, true))
                return items;
            {
                std::scoped_lock lock(m_mutex);
                batch = std::exchange(m_pending, {});
            }
            items.reserve(batch.size());
            for (auto& pending : batch)
                items.push_back(std::move(pending.item));
            return items;
        };
        std::vector<Outcome> outcomes;
        std::exception_ptr failure;
        try {
            outcomes = m_run(gather);
            if (!gathered)
                throw std::logic_error("a batch must gather its items");
            if (outcomes.size() != batch.size())
                throw std::logic_error("a batch must give one outcome per item");
        } catch (...) {
            failure = std::current_exception();
            gather();
        }
        for (std::size_t i = 0; i < batch.size(); ++i)
            batch[i].done(failure, failure ? Outcome {} : std::move(outcomes[i]));

        std::unique_lock lock(m_mutex);
        if (m_pending.empty()) {
            m_running = false;
            return;
        }
        lock.unlock();
        start_on_pool();
    }

    GatheringRun m_run;
    boost::asio::thread_pool& m_pool;
    mutable std::mutex m_mutex;
    std::vector<Pending> m_pending;
    bool m_running = false;
};

}
