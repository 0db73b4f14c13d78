#include "../../../vorla-core/src/http/body_budget.hpp"

#include "test_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace vorla::core;
using namespace std::chrono_literals;
using vorla::test::Loop;

namespace {

constexpr std::size_t kib = 1024;

// A body that says when the budget took its room.
struct Body {
    std::shared_ptr<std::atomic<bool>> told = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<BodyBudget::Holding> holding;

    Body(Loop& loop, std::string source, std::size_t bytes, std::chrono::milliseconds within = 30s)
        : holding(std::make_shared<BodyBudget::Holding>(std::move(source), bytes, BodyBudget::Clock::now() + within,
            loop.context().get_executor(), [told = told] { *told = true; }))
    {
    }
};

std::future<BodyBudget::Grant> acquire(Loop& loop, BodyBudget& budget, Body const& body)
{
    return boost::asio::co_spawn(loop.context(), budget.acquire(body.holding), boost::asio::use_future);
}

BodyBudget::Grant acquired(Loop& loop, BodyBudget& budget, Body const& body)
{
    return acquire(loop, budget, body).get();
}

// Gives the posted eviction time to run.
bool told_eventually(Body const& body)
{
    for (int i = 0; i < 500 && !*body.told; ++i)
        std::this_thread::sleep_for(10ms);
    return *body.told;
}

}

TEST(BodyBudget, JudgesWhetherABodyIsOnCourseToArriveByItsDeadline)
{
    struct Case {
        std::string name;
        std::size_t bytes;
        std::size_t received;
        std::chrono::milliseconds held_for;
        std::chrono::milliseconds left;
        bool behind;
    };
    Case const cases[] = {
        { "a byte a second", 2048 * kib, 5, 5s, 25s, true },
        { "nothing yet", 100, 0, 1s, 29s, true },
        { "half in a third of the time", 2048 * kib, 1024 * kib, 10s, 20s, false },
        { "steady but too slow for the time left", 2048 * kib, 600 * kib, 10s, 20s, true },
        { "all of it", 100, 100, 20s, 0s, false },
        { "its deadline passed", 100, 50, 10s, 0s, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BodyBudget::falls_behind(c.bytes, c.received, c.held_for, c.left), c.behind);
    }
}

// Slow bodies from many sources, each within its share, fill the budget; a
// new body takes the room of the slowest one past its grace, not of one that
// is arriving, and the room it took is free for it at once.
TEST(BodyBudget, ANewBodyTakesTheRoomOfTheSlowestHeldBodyPastItsGrace)
{
    Loop loop;
    // 896 KiB for bodies over 64 KiB; 256 KiB a source.
    BodyBudget budget(1024 * kib, 50ms);
    Body arriving(loop, "a", 400 * kib);
    Body trickling(loop, "b", 200 * kib);
    Body stalled(loop, "c", 200 * kib);
    for (auto const* body : { &arriving, &trickling, &stalled })
        ASSERT_EQ(acquired(loop, budget, *body), BodyBudget::Grant::Granted);
    arriving.holding->add_received(300 * kib);
    trickling.holding->add_received(1);
    std::this_thread::sleep_for(100ms);

    Body fresh(loop, "d", 200 * kib);
    EXPECT_EQ(acquired(loop, budget, fresh), BodyBudget::Grant::Granted);
    EXPECT_TRUE(told_eventually(stalled));
    EXPECT_TRUE(stalled.holding->evicted());
    EXPECT_FALSE(*trickling.told);
    EXPECT_FALSE(*arriving.told);
    fresh.holding->add_received(200 * kib);

    // The next takes the trickling one's; the one that arrives keeps its room.
    Body next(loop, "e", 100 * kib);
    EXPECT_EQ(acquired(loop, budget, next), BodyBudget::Grant::Granted);
    EXPECT_TRUE(told_eventually(trickling));
    EXPECT_FALSE(*arriving.told);
    EXPECT_FALSE(*fresh.told);

    // Giving back a room that was taken frees nothing twice: what is left
    // held (400 + 200 + 100 KiB) still leaves no room for 300 KiB.
    budget.release(stalled.holding);
    budget.release(trickling.holding);
    Body large(loop, "f", 300 * kib, 200ms);
    next.holding->add_received(100 * kib);
    EXPECT_EQ(acquired(loop, budget, large), BodyBudget::Grant::TimedOut);
}

// A held body keeps its room while its grace runs, and a body that would not
// fit even in the room of every body that falls behind takes nobody's.
TEST(BodyBudget, TakesNoRoomThatWouldNotMakeEnough)
{
    struct Case {
        std::string name;
        std::chrono::milliseconds grace;
        std::size_t held_large; // on course
        std::size_t new_body;
    };
    Case const cases[] = {
        { "all stalled bodies still in their grace", 10s, 100 * kib, 300 * kib },
        { "not enough room behind", 50ms, 700 * kib, 300 * kib },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        BodyBudget budget(1024 * kib, c.grace);
        Body on_course(loop, "a", c.held_large);
        ASSERT_EQ(acquired(loop, budget, on_course), BodyBudget::Grant::Granted);
        on_course.holding->add_received(c.held_large - 1);
        std::vector<std::unique_ptr<Body>> stalled;
        for (std::size_t held = c.held_large; held + 64 * kib <= 1024 * kib; held += 64 * kib) {
            stalled.push_back(std::make_unique<Body>(loop, "s" + std::to_string(held), 64 * kib));
            ASSERT_EQ(acquired(loop, budget, *stalled.back()), BodyBudget::Grant::Granted);
        }
        std::this_thread::sleep_for(100ms);

        Body fresh(loop, "n", c.new_body, 300ms);
        EXPECT_EQ(acquired(loop, budget, fresh), BodyBudget::Grant::TimedOut);
        for (auto const& body : stalled)
            EXPECT_FALSE(body->holding->evicted());
        EXPECT_FALSE(on_course.holding->evicted());
    }
}

// A body that waits because every held one is still in its grace takes the
// room of the first that falls behind once that grace ends.
TEST(BodyBudget, AWaitingBodyTakesTheRoomOnceAHeldBodyFallsBehind)
{
    Loop loop;
    BodyBudget budget(1024 * kib, 300ms);
    Body stalled(loop, "a", 800 * kib);
    ASSERT_EQ(acquired(loop, budget, stalled), BodyBudget::Grant::Granted);
    Body waiting(loop, "b", 400 * kib, 20s);
    auto grant = acquire(loop, budget, waiting);
    EXPECT_EQ(grant.get(), BodyBudget::Grant::Granted);
    EXPECT_TRUE(told_eventually(stalled));
}
