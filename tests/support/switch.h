// Test support: the switch a test double passes through on every call, so a test can hold the
// call until it lets go, make it fail with a given error or throw, count the calls that entered,
// and wait until a number of them have. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace vqtest {

class Switch {
public:
    // Counts the call, then blocks while the switch is held.
    void Enter() {
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !hold_; });
    }
    // What the call is scripted to end with: a throw, a given error, or success.
    vq::core::Status Outcome() {
        std::lock_guard lk(mu_);
        if (throw_) throw std::runtime_error(*throw_);
        if (fail_) return vq::core::Fail(*fail_);
        return vq::core::Ok();
    }
    vq::core::Status Pass() {
        Enter();
        return Outcome();
    }

    void Hold() {
        std::lock_guard lk(mu_);
        hold_ = true;
    }
    void Release() {
        {
            std::lock_guard lk(mu_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    void FailWith(vq::core::Error e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }
    // The call throws instead of answering, as a faulty client would.
    void ThrowWith(std::string what) {
        std::lock_guard lk(mu_);
        throw_ = std::move(what);
    }
    // Waits until n calls have entered; false when the time ran out first.
    bool WaitEntered(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return entered_ >= n; });
    }
    int Entered() {
        std::lock_guard lk(mu_);
        return entered_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;
    int entered_ = 0;
    std::optional<vq::core::Error> fail_;
    std::optional<std::string> throw_;
};

}  // namespace vqtest
