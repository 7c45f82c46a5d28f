// A bounded queue between producers and a background sender: a push beyond the capacity is
// refused (the item dropped) or waits for room, and a flush waits until everything handed in
// was handled. Closing either drops what is queued or lets the consumer work it off. Every member may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vq::core {

template <typename T>
class BoundedQueue {
public:
    enum class PushResult { Queued, Full, Closed };

    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    size_t Capacity() const { return capacity_; }

    // Queues item unless the queue is full or closed; the item is then dropped.
    PushResult TryPush(T item) {
        {
            std::lock_guard lk(mu_);
            if (closed_) return PushResult::Closed;
            if (items_.size() >= capacity_) return PushResult::Full;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return PushResult::Queued;
    }
    // Queues item, waiting for room; false when the queue is (or becomes) closed.
    bool Push(T item) {
        {
            std::unique_lock lk(mu_);
            room_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for the oldest item and hands it out; nothing once the queue is closed and empty.
    // The item counts as pending until the consumer calls Done for it.
    std::optional<T> Pop() {
        std::unique_lock lk(mu_);
        ready_.wait(lk, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        ++inHand_;
        lk.unlock();
        room_.notify_one();
        return item;
    }
    // The item handed out by Pop has been handled.
    void Done() {
        {
            std::lock_guard lk(mu_);
            --inHand_;
            if (!items_.empty() || inHand_ > 0) return;
        }
        idle_.notify_all();
    }

    // Waits until nothing is queued or in hand, or the timeout passed, or the queue closed;
    // true only when everything was handled and the queue is open.
    bool WaitIdle(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        bool idle = idle_.wait_for(lk, timeout, [&] { return closed_ || (items_.empty() && inHand_ == 0); });
        return idle && !closed_;
    }
    // Items queued or in hand.
    size_t Pending() const {
        std::lock_guard lk(mu_);
        return items_.size() + inHand_;
    }

    // Takes up to n of the oldest queued items out and discards them, never waiting; gives how
    // many went.
    size_t DropOldest(size_t n) {
        size_t dropped = 0;
        {
            std::lock_guard lk(mu_);
            dropped = std::min(n, items_.size());
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(dropped));
        }
        if (dropped > 0) room_.notify_all();
        return dropped;
    }

    // Refuses every later push; what is queued still goes out through Pop, which gives nothing
    // once the queue has run empty.
    void CloseForPushes() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        idle_.notify_all();
    }

    // Refuses every later push, drops what is still queued and wakes every waiter.
    void Close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            items_.clear();
        }
        ready_.notify_all();
        room_.notify_all();
        idle_.notify_all();
    }

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable ready_;  // consumers: an item or the close
    std::condition_variable room_;   // waiting producers: room or the close
    std::condition_variable idle_;   // flushers: all handled or the close
    std::deque<T> items_;
    size_t inHand_ = 0;
    bool closed_ = false;
};

}  // namespace vq::core
