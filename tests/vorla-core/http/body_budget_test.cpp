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

    Body(Loop& loop, std::string source, std::size_t bytes, std::chrono::milliseconds within = 30s,
        std::string credential = {})
        : holding(std::make_shared<BodyBudget::Holding>(
            std::move(source), bytes, BodyBudget::Clock::now() + within,
            loop.context().get_executor(), [told = told] { *told = true; }, std::move(credential)))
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

// A held body past its grace gives way when, at its pace over the last
// second, it would take more than 4 s to bring in the rest; or when it was
// held past its grace, those 4 s and its length at the least pace (2 MiB:
// 9 s), whatever that pace.
TEST(BodyBudget, JudgesAHeldBodyByItsRecentPace)
{
    struct Case {
        std::string name;
        std::size_t bytes;
        std::chrono::milliseconds held_for;
        std::size_t left;
        std::size_t recent;
        bool gives_way;
    };
    Case const cases[] = {
        { "nothing yet", 2048 * kib, 1s, 2048 * kib, 0, true },
        { "a byte a second", 2048 * kib, 2s, 2048 * kib - 2, 1, true },
        // Sent evenly so as to end at 29 s, before its 30 s deadline.
        { "an even trickle on course for its deadline", 2048 * kib, 1s, 1977 * kib, 71 * kib, true },
        { "most of it at once, then nothing", 2048 * kib, 2s, 205 * kib, 0, true },
        { "arriving at once", 2048 * kib, 1s, 1024 * kib, 1024 * kib, false },
        { "at a quarter of the rest a second", 2048 * kib, 2s, 1536 * kib, 384 * kib, false },
        { "a little under it", 2048 * kib, 2s, 1536 * kib, 300 * kib, true },
        // One of 2,437 of 128 KiB sent at once over one link.
        { "one of many sharing a link", 128 * kib, 1500ms, 40 * kib, 80 * kib, false },
        { "ever more slowly, held too long", 2048 * kib, 9s, 1 * kib, 1 * kib, true },
        { "a small body held long but still coming", 64 * kib, 5s, 1 * kib, 1 * kib, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const finish = BodyBudget::time_to_finish(c.left, c.recent, 1s);
        EXPECT_EQ(BodyBudget::gives_way(c.bytes, c.held_for, 1s, finish), c.gives_way);
    }
    // Of those that give way, the one that takes longest goes first.
    EXPECT_GT(BodyBudget::time_to_finish(2048 * kib, 1, 1s), BodyBudget::time_to_finish(1977 * kib, 71 * kib, 1s));
    EXPECT_EQ(BodyBudget::time_to_finish(205 * kib, 0, 1s), BodyBudget::Clock::duration::max());
}

// Slow bodies from many sources, each within its share, fill the budget; a
// new body takes the room of the one past its grace that would take the
// longest to finish at its recent pace, not of one that is arriving, and the
// room it took is free for it at once.
TEST(BodyBudget, ANewBodyTakesTheRoomOfTheSlowestHeldBodyPastItsGrace)
{
    Loop loop;
    // 896 KiB for bodies over 64 KiB; 256 KiB a source.
    BodyBudget budget(1024 * kib, 400ms);
    Body arriving(loop, "a", 400 * kib);
    Body trickling(loop, "b", 200 * kib);
    Body stalled(loop, "c", 200 * kib);
    for (auto const* body : { &arriving, &trickling, &stalled })
        ASSERT_EQ(acquired(loop, budget, *body), BodyBudget::Grant::Granted);
    trickling.holding->add_received(1);
    std::this_thread::sleep_for(450ms);
    arriving.holding->add_received(300 * kib);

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
    Body large(loop, "f", 300 * kib, 100ms);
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
        { "not enough room behind", 200ms, 700 * kib, 300 * kib },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        BodyBudget budget(1024 * kib, c.grace);
        Body on_course(loop, "a", c.held_large);
        ASSERT_EQ(acquired(loop, budget, on_course), BodyBudget::Grant::Granted);
        std::vector<std::unique_ptr<Body>> stalled;
        for (std::size_t held = c.held_large; held + 64 * kib <= 1024 * kib; held += 64 * kib) {
            stalled.push_back(std::make_unique<Body>(loop, "s" + std::to_string(held), 64 * kib));
            ASSERT_EQ(acquired(loop, budget, *stalled.back()), BodyBudget::Grant::Granted);
        }
        std::this_thread::sleep_for(250ms);
        // Its burst stays within the last grace while the new body waits.
        on_course.holding->add_received(c.held_large - 1);

        Body fresh(loop, "n", c.new_body, 150ms);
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

// A body that keeps to a pace that would end it long before its deadline,
// and one that sent most of itself at once and then stopped, each give up
// their room to a body that waits, once past their grace: the one whose rest
// would take the longest first. A body arriving beside them keeps its room.
TEST(BodyBudget, ABodyOnCourseForItsDeadlineStillGivesWayWhenItsRecentPaceIsLow)
{
    Loop loop;
    // 3.5 MiB for bodies over 64 KiB; each of these is due 2.2 s after its grant.
    BodyBudget budget(4096 * kib, 200ms);
    Body even(loop, "a", 1024 * kib);
    Body burst(loop, "b", 1024 * kib);
    Body arriving(loop, "c", 1024 * kib);
    for (auto const* body : { &even, &burst, &arriving })
        ASSERT_EQ(acquired(loop, budget, *body), BodyBudget::Grant::Granted);
    burst.holding->add_received(900 * kib);
    // About 13 KB/s, which would end it in 80 s; and 800 KB/s.
    std::atomic<bool> feeding = true;
    std::thread feeder([&] {
        for (std::size_t arrived = 0; feeding; arrived += 16 * kib) {
            even.holding->add_received(256);
            if (arrived < 1024 * kib)
                arriving.holding->add_received(16 * kib);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(400ms);

    Body first(loop, "d", 600 * kib, 2s);
    EXPECT_EQ(acquired(loop, budget, first), BodyBudget::Grant::Granted);
    EXPECT_TRUE(told_eventually(burst));
    EXPECT_FALSE(even.holding->evicted());
    Body second(loop, "e", 1024 * kib, 2s);
    EXPECT_EQ(acquired(loop, budget, second), BodyBudget::Grant::Granted);
    EXPECT_TRUE(told_eventually(even));
    EXPECT_FALSE(arriving.holding->evicted());
    feeding = false;
    feeder.join();
}

// Many bodies sent at once from one client share its link, so each arrives
// more slowly than it would alone, and takes longer than its length would at
// the least pace; still arriving, none gives way to a body that waits.
TEST(BodyBudget, BodiesSharingOneLinkKeepTheirRoom)
{
    Loop loop;
    BodyBudget budget(4096 * kib, 200ms);
    std::vector<std::unique_ptr<Body>> shared;
    for (int i = 0; i < 8; ++i) {
        shared.push_back(std::make_unique<Body>(loop, "a", 100 * kib));
        ASSERT_EQ(acquired(loop, budget, *shared.back()), BodyBudget::Grant::Granted);
    }
    // 100 KB/s each.
    std::atomic<bool> feeding = true;
    std::thread feeder([&] {
        for (std::size_t arrived = 0; feeding && arrived + 2 * kib < 100 * kib; arrived += 2 * kib) {
            for (auto const& body : shared)
                body->holding->add_received(2 * kib);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(400ms);

    Body waiting(loop, "b", 3000 * kib, 150ms);
    EXPECT_EQ(acquired(loop, budget, waiting), BodyBudget::Grant::TimedOut);
    for (auto const& body : shared)
        EXPECT_FALSE(body->holding->evicted());
    feeding = false;
    feeder.join();
}

// A client still bringing in a body of its own, from its address or with its
// token, takes no one's room for another: the bodies it sends at once share
// its link, and would only take each other's. Once its own are in, or for a
// client with none under way, the slowest held body gives way as before.
TEST(BodyBudget, AClientStillBringingInABodyTakesNoOnesRoom)
{
    struct Case {
        std::string name;
        std::string source;
        std::string credential;
        bool own_read_whole;
        bool takes;
    };
    Case const cases[] = {
        { "its address still brings in a body", "b", "", false, false },
        { "its token still brings in a body", "x", "node 1", false, false },
        { "its address's body is in", "b", "", true, true },
        { "its token's body is in", "x", "node 1", true, true },
        { "nothing of its own under way", "x", "node 2", false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        // 896 KiB for bodies over 64 KiB.
        BodyBudget budget(1024 * kib, 200ms);
        Body stalled(loop, "a", 300 * kib);
        Body own_from_address(loop, "b", 100 * kib);
        Body own_with_token(loop, "e", 100 * kib, 30s, "node 1");
        Body other(loop, "f", 300 * kib);
        for (auto const* body : { &stalled, &own_from_address, &own_with_token, &other })
            ASSERT_EQ(acquired(loop, budget, *body), BodyBudget::Grant::Granted);
        if (c.own_read_whole) {
            own_from_address.holding->read_whole();
            own_with_token.holding->read_whole();
        }
        std::this_thread::sleep_for(250ms);

        Body waiting(loop, c.source, 150 * kib, 300ms, c.credential);
        EXPECT_EQ(acquired(loop, budget, waiting),
            c.takes ? BodyBudget::Grant::Granted : BodyBudget::Grant::TimedOut);
        EXPECT_EQ(stalled.holding->evicted(), c.takes);
        if (c.takes)
            EXPECT_TRUE(told_eventually(stalled));
        for (auto const* body : { &own_from_address, &own_with_token, &other })
            EXPECT_FALSE(body->holding->evicted());
    }
}
