// Test support: what a test double saw, in order, for the test to read back. A double adds each
// call as it happens; the test takes a copy, counts, or waits until enough have come. Header
// only; every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vqtest {

template <class T>
class Recorder {
public:
    void Add(T v) {
        {
            std::lock_guard lk(mu_);
            items_.push_back(std::move(v));
        }
        cv_.notify_all();
    }
    // A copy of everything recorded so far.
    std::vector<T> All() const {
        std::lock_guard lk(mu_);
        return items_;
    }
    size_t Count() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    // The latest record; empty before the first.
    std::optional<T> Last() const {
        std::lock_guard lk(mu_);
        if (items_.empty()) return std::nullopt;
        return items_.back();
    }
    // Waits until n records have come; false when the time ran out first.
    bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return items_.size() >= n; });
    }
    void Clear() {
        std::lock_guard lk(mu_);
        items_.clear();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<T> items_;
};

}  // namespace vqtest
