// Test support: a clock that stands still until the test moves it. Sleep moves it forward by
// the wait at once (unless the context has ended), so a loop that sleeps runs its whole
// schedule without waiting. Header only; every operation may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace vq::testing {

class FakeClock : public core::Clock {
public:
    explicit FakeClock(core::SysTime start = core::SysTime{}) : now_(start) {}

    core::SysTime Now() override {
        std::lock_guard lk(mu_);
        return now_;
    }
    core::SteadyClock::time_point Steady() override {
        std::lock_guard lk(mu_);
        return steady_;
    }
    bool Sleep(const core::Context& ctx, core::Duration d) override {
        if (ctx.Done()) return true;
        std::lock_guard lk(mu_);
        sleeps_.push_back(d);
        advanceLocked(d);
        return false;
    }

    // Moves wall and steady time forward together.
    void Advance(core::Duration d) {
        std::lock_guard lk(mu_);
        advanceLocked(d);
    }
    // Sets the wall time only, as a clock step on the host would: steady time stays put.
    void Set(core::SysTime t) {
        std::lock_guard lk(mu_);
        now_ = t;
    }
    // Every wait asked of Sleep while the context was live, in order.
    std::vector<core::Duration> Sleeps() {
        std::lock_guard lk(mu_);
        return sleeps_;
    }

private:
    void advanceLocked(core::Duration d) {
        if (d <= core::Duration::zero()) return;
        now_ += std::chrono::duration_cast<core::SysTime::duration>(d);
        steady_ += std::chrono::duration_cast<core::SteadyClock::duration>(d);
    }

    std::mutex mu_;
    core::SysTime now_;
    core::SteadyClock::time_point steady_{};
    std::vector<core::Duration> sleeps_;
};

}  // namespace vq::testing
