// The pusher's back-off under a fake clock: the intervals, their jitter, the ceiling and the
// time limit.
#include "instr/stat/backoff.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/fake_clock.h"

using namespace std::chrono_literals;
using vq::instr::stat::BackOffSettings;
using vq::instr::stat::ExponentialBackOff;

namespace {

double seconds(vq::core::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(BackOff, IntervalsGrowByHalfUpToAMinuteAndStopAfterFiveMinutes) {
    auto clock = std::make_shared<vqtest::FakeClock>();
    ExponentialBackOff b(BackOffSettings{}, clock, [] { return 0.5; });  // the middle of each range
    // With the random value held at 0.5, each wait equals its interval, which starts at 0.5 s and
    // grows by 1.5. After 43.25 s the next step would be 64.87 s, so the ceiling of 60 s takes
    // over.
    const double want[] = {0.5,      0.75,     1.125,    1.6875,    2.53125,   3.796875,  5.6953125,
                           8.54296875, 12.814453125, 19.2216796875, 28.83251953125, 43.248779296875,
                           60,       60};
    for (double w : want) {
        auto next = b.NextBackOff();
        ASSERT_TRUE(next) << w;
        EXPECT_NEAR(seconds(*next), w, 1e-6);
        // The limit is measured on this clock, so each wait has to pass on it. The first twelve
        // add up to 1.5^12 - 1 = 128.75 s.
        clock->Advance(*next);
    }
    // 188.7 s + 60 s = 248.7 s have passed; one more minute would pass 300 s.
    EXPECT_NEAR(seconds(clock->Steady().time_since_epoch()), 248.749, 0.01);
    EXPECT_FALSE(b.NextBackOff());

    b.Reset();
    EXPECT_EQ(b.currentInterval(), 500ms);
    auto again = b.NextBackOff();
    ASSERT_TRUE(again);
    EXPECT_NEAR(seconds(*again), 0.5, 1e-6);
}

TEST(BackOff, EachWaitLiesWithinHalfOfTheCurrentInterval) {
    struct Case {
        // A wait is the interval times (0.5 + random). With 0.0 that gives 0.5 * 0.5 = 0.25, then
        // 0.75 * 0.5 = 0.375. The interval grows from its own last value and not from the jittered
        // wait.
        double random, first, second;
    } cases[] = {
        {0.0, 0.25, 0.375},
        {0.25, 0.375, 0.5625},
        {0.999999, 0.75, 1.125},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<vqtest::FakeClock>();
        ExponentialBackOff b(BackOffSettings{}, clock, [&] { return c.random; });
        EXPECT_NEAR(seconds(*b.NextBackOff()), c.first, 1e-5) << c.random;
        EXPECT_NEAR(seconds(*b.NextBackOff()), c.second, 1e-5) << c.random;
    }
}

TEST(BackOff, TheTimeLimitCountsTheNextWait) {
    auto clock = std::make_shared<vqtest::FakeClock>();
    ExponentialBackOff b(BackOffSettings{}, clock, [] { return 0.5; });
    clock->Advance(299s);
    EXPECT_TRUE(b.NextBackOff());  // 299 + 0.5
    clock->Advance(500ms);
    // The call above already raised the interval to 0.75 s, although hardly any time was left.
    EXPECT_FALSE(b.NextBackOff());  // 299.5 + 0.75 would pass 300
    // Reset starts the limit anew.
    b.Reset();
    EXPECT_TRUE(b.NextBackOff());
}
