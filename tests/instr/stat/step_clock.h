// Test support: a clock whose waits last until the test lets one of them go (or the context
// ends), so a periodic task runs exactly the ticks a test asks for. Real wall and steady time.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace vqtest {

class StepClock : public vq::core::Clock {
public:
    vq::core::SysTime Now() override { return std::chrono::system_clock::now(); }
    vq::core::SteadyClock::time_point Steady() override { return vq::core::SteadyClock::now(); }
    bool Sleep(const vq::core::Context& ctx, vq::core::Duration d) override {
        std::unique_lock lk(mu_);
        ++entered_;
        last_ = d;
        cv_.notify_all();
        while (steps_ == 0) {
            if (ctx.Done()) return true;
            cv_.wait_for(lk, std::chrono::milliseconds(5));
        }
        --steps_;
        return false;
    }

    // Lets one wait (the current or the next one) end.
    void Step() {
        std::lock_guard lk(mu_);
        ++steps_;
        cv_.notify_all();
    }
    // Waits until n waits have begun; false after the timeout.
    bool WaitEntered(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return entered_ >= n; });
    }
    vq::core::Duration LastWait() {
        std::lock_guard lk(mu_);
        return last_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    int steps_ = 0;
    vq::core::Duration last_{};
};

}  // namespace vqtest
