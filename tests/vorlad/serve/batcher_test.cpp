#include "vorlad/serve/batcher.hpp"

#include "test_loop.hpp"

#include <e2e_road.hpp>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorla::edge {
namespace {

// Each context ends the moment its one caller has its outcome back, as a
// test's loop does.
TEST(Batcher, AContextEndsRightAfterItsAnswerWithoutTheBatchTouchingIt)
{
    boost::asio::thread_pool pool(2);
    auto echo = Batcher<int, int>::create([](std::vector<int> const& items) { return items; }, pool);
    test::run_in_contexts_that_end_at_once([&](int round) { return echo->submit(round); });
    pool.join();
}

// A gathering run holds what was handed in before it gathered; when it
// throws before gathering, everything handed in by then fails with it, and
// nothing is left behind for a run that would never come.
TEST(Batcher, AGatheringRunHoldsWhatCameBeforeItGatheredAndFailsItWhenItThrowsFirst)
{
    boost::asio::thread_pool pool(2);
    std::promise<void> entered;
    std::promise<void> go_on;
    auto go = go_on.get_future().share();
    bool first = true;
    std::vector<std::size_t> batches;
    auto runs = Batcher<int, int>::create_gathering(
        [&](Batcher<int, int>::Gather const& gather) {
            if (std::exchange(first, false)) {
                entered.set_value();
                go.wait();
                throw std::runtime_error("failed before gathering");
            }
            auto items = gather();
            batches.push_back(items.size());
            return items;
        },
        pool);
    test::Loop loop;
    auto start = [&](int item) {
        return boost::asio::co_spawn(loop.context(), runs->submit(item), boost::asio::use_future);
    };
    std::vector<std::future<int>> failing;
    failing.push_back(start(1));
    entered.get_future().wait();
    failing.push_back(start(2));
    failing.push_back(start(3));
    EXPECT_TRUE(test::eventually([&] { return runs->waiting() == 3; }));
    go_on.set_value();
    for (auto& outcome : failing)
        EXPECT_THROW(outcome.get(), std::runtime_error);
    EXPECT_EQ(runs->waiting(), 0u);

    EXPECT_EQ(start(4).get(), 4);
    EXPECT_EQ(batches, std::vector<std::size_t> { 1 });
    pool.join();
}

}
}
