/*
 * Holds the real clock and the test clock to one contract: Sleep returns true when its context
 * ended and false when the time ran out, Now gives wall time, and Steady is unaffected by setting
 * the wall time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "support/fake_clock.h"

using namespace vq::core;
using namespace std::chrono_literals;

TEST(SystemClock, SleepEndsWithItsContextAndReportsIt) {
    auto clock = SystemClock();
    EXPECT_EQ(clock.get(), SystemClock().get());

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    auto start = clock->Steady();
    EXPECT_TRUE(clock->Sleep(ctx, 1h));
    // Far below the hour asked for, so the cancel after 20 ms ended the sleep.
    EXPECT_LT(clock->Steady() - start, 10s);
    t.join();

    EXPECT_FALSE(clock->Sleep(Context::Background(), 1ms));
    auto wall = clock->Now();
    EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 1s);
}

TEST(FakeClock, SleepAndAdvanceMoveBothTimesSetMovesOnlyTheWallTime) {
    const SysTime start = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1);
    vqtest::FakeClock clock(start);
    auto steady0 = clock.Steady();

    EXPECT_FALSE(clock.Sleep(Context::Background(), 90min));
    clock.Advance(30s);
    EXPECT_EQ(clock.Now(), start + 90min + 30s);
    EXPECT_EQ(clock.Steady() - steady0, 90min + 30s);

    // Going back a day leaves the steady time at 5430 seconds past its start.
    clock.Set(start - 24h);
    EXPECT_EQ(clock.Now(), start - 24h);
    EXPECT_EQ(clock.Steady() - steady0, 90min + 30s);

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(clock.Sleep(ctx, 1h));
    EXPECT_EQ(clock.Now(), start - 24h);
    // The sleep refused by the ended context is not recorded.
    EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{90min}));
}
