// Test support: a clock that stands still until the test moves it. Sleep moves it forward by
// the wait at once (unless the context has ended), so a loop that sleeps runs its whole
// schedule without waiting. Header only; every operation may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace vqtest {

class FakeClock : public vq::core::Clock {
public:
    explicit FakeClock(vq::core::SysTime start = vq::core::SysTime{}) : now_(start) {}

    vq::core::SysTime Now() override {
        std::lock_guard lk(mu_);
        return now_;
    }
    vq::core::SteadyClock::time_point Steady() override {
        std::lock_guard lk(mu_);
        return steady_;
    }
    bool Sleep(const vq::core::Context& ctx, vq::core::Duration d) override {
        if (ctx.Done()) return true;
        std::lock_guard lk(mu_);
        sleeps_.push_back(d);
        advanceLocked(d);
        return false;
    }

    // Moves wall and steady time forward together.
    void Advance(vq::core::Duration d) {
        std::lock_guard lk(mu_);
        advanceLocked(d);
    }
    // Sets the wall time only, as a clock step on the host would: steady time stays put.
    void Set(vq::core::SysTime t) {
        std::lock_guard lk(mu_);
        now_ = t;
    }
    // Every wait asked of Sleep while the context was live, in order.
    std::vector<vq::core::Duration> Sleeps() {
        std::lock_guard lk(mu_);
        return sleeps_;
    }

private:
    void advanceLocked(vq::core::Duration d) {
        if (d <= vq::core::Duration::zero()) return;
        now_ += std::chrono::duration_cast<vq::core::SysTime::duration>(d);
        steady_ += std::chrono::duration_cast<vq::core::SteadyClock::duration>(d);
    }

    std::mutex mu_;
    vq::core::SysTime now_;
    vq::core::SteadyClock::time_point steady_{};
    std::vector<vq::core::Duration> sleeps_;
};

}  // namespace vqtest
