#include "vorlad/serve/batcher.hpp"

#include "test_loop.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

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

}
}
