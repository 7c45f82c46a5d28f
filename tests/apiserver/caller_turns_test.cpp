// One search at a time per caller: the second of a caller waits for the first, a wait ends with
// its context, other callers never wait, and nothing is kept once a caller has no turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apiserver/caller_turns.h"

using namespace std::chrono_literals;
using vq::apiserver::CallerTurns;
using vq::core::Context;

TEST(CallerTurns, OneTurnAtATimeForEachCaller) {
    CallerTurns turns;
    auto bg = Context::Background();
    auto first = turns.Wait(bg, "alice");
    ASSERT_TRUE(first);

    // Another caller goes at once.
    auto bob = turns.Wait(bg, "bob");
    ASSERT_TRUE(bob);

    // alice's second waits until her first ends.
    std::atomic<bool> got{false};
    std::thread second([&] {
        auto t = turns.Wait(bg, "alice");
        EXPECT_TRUE(t);
        got = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(got);
    { auto done = std::move(*first); }
    second.join();
    EXPECT_TRUE(got);

    // A wait whose context ends gives up with the context's error, cancelled or past its deadline.
    auto held = turns.Wait(bg, "alice");
    ASSERT_TRUE(held);
    {
        auto [ctx, cancel] = Context::WithTimeout(bg, 100ms);
        auto t = turns.Wait(ctx, "alice");
        ASSERT_FALSE(t);
        EXPECT_TRUE(vq::core::Is(t.error(), vq::apiserver::ErrPreviousSearchRunning));
        EXPECT_TRUE(vq::core::Is(t.error(), vq::core::ErrDeadlineExceeded));
        cancel();
    }
    {
        auto [ctx, cancel] = Context::WithCancel(bg);
        std::thread c([c = cancel] {
            std::this_thread::sleep_for(100ms);
            c();
        });
        auto t = turns.Wait(ctx, "alice");
        c.join();
        ASSERT_FALSE(t);
        EXPECT_TRUE(vq::core::Is(t.error(), vq::core::ErrCanceled));
    }
    EXPECT_EQ(turns.Callers(), 2u);
    { auto done = std::move(*held); }
    { auto done = std::move(*bob); }
    EXPECT_EQ(turns.Callers(), 0u);
}

// Many waiters of one caller: each gets the turn once, one after the other.
TEST(CallerTurns, WaitersTakeTheTurnOneAfterTheOther) {
    CallerTurns turns;
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i)
        ts.emplace_back([&] {
            auto t = turns.Wait(Context::Background(), "nobody");
            ASSERT_TRUE(t);
            int now = ++inside;
            int m = most;
            while (now > m && !most.compare_exchange_weak(m, now)) {
            }
            std::this_thread::sleep_for(5ms);
            --inside;
            ++done;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(done, 16);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(turns.Callers(), 0u);
}
