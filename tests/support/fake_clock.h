// Test support: the one fake clock. By default it stands still until the test moves it, and
// Sleep moves it forward by the wait at once (unless the context has ended), so a loop that
// sleeps runs its whole schedule without waiting. Options make it read the host's time, keep
// one timeline per thread, or hold waits until the test lets them go; hooks run on each
// reading and each wait. Header only; every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace vqtest {

// How a FakeClock behaves; the defaults give a clock that stands still until moved.
struct FakeClockOptions {
    // Now and Steady read the host's clocks (Advance and Set have no effect), and a wait
    // that is not held lasts its real time.
    bool hostTime = false;
    // Every calling thread keeps its own time, from the start, and its own count of waits.
    bool perThread = false;
    // A timeline's waits after its first holdAfter last until Step() lets one go or their
    // context ends; 0 holds every wait.
    size_t holdAfter = std::numeric_limits<size_t>::max();
};

class FakeClock : public vq::core::Clock {
public:
    using Options = FakeClockOptions;

    explicit FakeClock(vq::core::SysTime start = vq::core::SysTime{}, Options o = {}) : start_(start), opts_(o) {}
    explicit FakeClock(Options o) : FakeClock(vq::core::SysTime{}, o) {}

    vq::core::SysTime Now() override {
        vq::core::SysTime t;
        std::function<void()> hook;
        {
            std::lock_guard lk(mu_);
            t = opts_.hostTime ? std::chrono::system_clock::now() : lineLocked().now;
            hook = onRead_;
        }
        if (hook) hook();
        return t;
    }
    vq::core::SteadyClock::time_point Steady() override {
        if (opts_.hostTime) return vq::core::SteadyClock::now();
        std::lock_guard lk(mu_);
        return lineLocked().steady;
    }
    bool Sleep(const vq::core::Context& ctx, vq::core::Duration d) override {
        std::function<void(vq::core::Duration)> hook;
        {
            std::lock_guard lk(mu_);
            hook = onSleep_;
        }
        if (hook) hook(d);
        std::unique_lock lk(mu_);
        if (ctx.Done()) return true;
        Line& line = lineLocked();
        line.sleeps.push_back(d);
        sleeps_.push_back(d);
        cv_.notify_all();
        if (line.sleeps.size() > opts_.holdAfter) {
            while (steps_ == 0) {
                if (ctx.Done()) return true;
                cv_.wait_for(lk, std::chrono::milliseconds(5));
            }
            --steps_;
        } else if (opts_.hostTime) {
            lk.unlock();
            return vq::core::SystemClock()->Sleep(ctx, d);
        }
        advanceLocked(line, d);
        return false;
    }

    // Moves wall and steady time forward together (the calling thread's, with perThread).
    void Advance(vq::core::Duration d) {
        std::lock_guard lk(mu_);
        advanceLocked(lineLocked(), d);
    }
    // Sets the wall time only, as a clock step on the host would: steady time stays put.
    void Set(vq::core::SysTime t) {
        std::lock_guard lk(mu_);
        lineLocked().now = t;
    }
    // Lets one held wait (the current or the next one) end.
    void Step() {
        std::lock_guard lk(mu_);
        ++steps_;
        cv_.notify_all();
    }
    // Runs after each reading of Now, outside the clock's lock, before the reading is returned;
    // it may move the clock. Empty removes it.
    void OnRead(std::function<void()> hook) {
        std::lock_guard lk(mu_);
        onRead_ = std::move(hook);
    }
    // Runs as each wait begins, before the context is looked at, outside the clock's lock.
    void OnSleep(std::function<void(vq::core::Duration)> hook) {
        std::lock_guard lk(mu_);
        onSleep_ = std::move(hook);
    }

    // Every wait asked of Sleep while the context was live, in order, over all threads.
    std::vector<vq::core::Duration> Sleeps() {
        std::lock_guard lk(mu_);
        return sleeps_;
    }
    // The same, one list per thread that waited (with perThread; otherwise the one list).
    std::vector<std::vector<vq::core::Duration>> SleepsByThread() {
        std::lock_guard lk(mu_);
        std::vector<std::vector<vq::core::Duration>> out;
        for (auto& [id, line] : lines_)
            if (!line.sleeps.empty()) out.push_back(line.sleeps);
        return out;
    }
    // How many of the waits asked for lasted d.
    size_t SleepCount(vq::core::Duration d) {
        std::lock_guard lk(mu_);
        return static_cast<size_t>(std::count(sleeps_.begin(), sleeps_.end(), d));
    }
    // The last wait asked for; zero before the first.
    vq::core::Duration LastSleep() {
        std::lock_guard lk(mu_);
        return sleeps_.empty() ? vq::core::Duration::zero() : sleeps_.back();
    }
    // Waits until n waits have begun, over all threads; false after the timeout.
    bool WaitForSleeps(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return sleeps_.size() >= n; });
    }

private:
    struct Line {
        vq::core::SysTime now;
        vq::core::SteadyClock::time_point steady{};
        std::vector<vq::core::Duration> sleeps;
    };

    Line& lineLocked() {
        auto id = opts_.perThread ? std::this_thread::get_id() : std::thread::id{};
        auto it = lines_.find(id);
        if (it == lines_.end()) it = lines_.emplace(id, Line{start_, {}, {}}).first;
        return it->second;
    }
    static void advanceLocked(Line& line, vq::core::Duration d) {
        if (d <= vq::core::Duration::zero()) return;
        line.now += std::chrono::duration_cast<vq::core::SysTime::duration>(d);
        line.steady += std::chrono::duration_cast<vq::core::SteadyClock::duration>(d);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    const vq::core::SysTime start_;
    const Options opts_;
    std::map<std::thread::id, Line> lines_;
    std::vector<vq::core::Duration> sleeps_;
    size_t steps_ = 0;
    std::function<void()> onRead_;
    std::function<void(vq::core::Duration)> onSleep_;
};

// The host's time, and every wait lasts until Step() lets it go or its context ends, so a
// periodic task runs exactly the ticks a test asks for.
inline constexpr FakeClock::Options kSteppedClock{.hostTime = true, .holdAfter = 0};

}  // namespace vqtest
