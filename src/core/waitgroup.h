// WaitGroup: counts running tasks; Wait blocks until the count is back to zero.
// All operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vq::core {

class WaitGroup {
public:
    void Add(int n) {
        std::lock_guard lk(mu_);
        count_ += n;
        if (count_ <= 0) cv_.notify_all();
    }
    void Done() { Add(-1); }
    void Wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ <= 0; });
    }
    // True when the count reached zero within the timeout.
    template <typename Rep, typename Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return count_ <= 0; });
    }
    int Count() {
        std::lock_guard lk(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Leaves the group when the scope ends, also on an exception.
class WaitGroupDone {
public:
    explicit WaitGroupDone(WaitGroup& wg) : wg_(wg) {}
    ~WaitGroupDone() { wg_.Done(); }
    WaitGroupDone(const WaitGroupDone&) = delete;
    WaitGroupDone& operator=(const WaitGroupDone&) = delete;

private:
    WaitGroup& wg_;
};

}  // namespace vq::core
