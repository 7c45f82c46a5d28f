#include "core/together.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vq::core {

namespace {

// One RunTogether: its calls are claimed by index, by the caller or by a helper, so each runs
// exactly once whoever gets to it first.
struct Batch {
    std::span<const std::function<void()>> calls;
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    size_t finished = 0;

    // Runs the calls nobody has claimed yet; false once there were none left.
    bool runOne() {
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= calls.size()) return false;
        calls[i]();
        std::lock_guard lk(mu);
        if (++finished == calls.size()) cv.notify_all();
        return true;
    }
};

class Helpers {
public:
    static Helpers& Instance() {
        // Never destroyed: helpers may still be waiting for work while the process exits.
        static Helpers* h = new Helpers();
        return *h;
    }

    void Offer(const std::shared_ptr<Batch>& b, size_t copies) {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < copies; ++i) queue_.push_back(b);
        // A helper for each offered call, up to the cap; the caller runs what they do not take.
        while (idle_ < queue_.size() && started_ < kMaxHelpers) {
            ++started_;
            ++idle_;
            std::thread([this] { loop(); }).detach();
        }
        cv_.notify_all();
    }

private:
    static constexpr size_t kMaxHelpers = 16;

    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !queue_.empty(); });
            auto b = std::move(queue_.front());
            queue_.pop_front();
            --idle_;
            lk.unlock();
            b->runOne();
            b.reset();
            lk.lock();
            ++idle_;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Batch>> queue_;
    size_t started_ = 0;
    size_t idle_ = 0;
};

}  // namespace

void RunTogether(std::span<const std::function<void()>> calls) {
    if (calls.empty()) return;
    if (calls.size() == 1) {
        calls[0]();
        return;
    }
    auto b = std::make_shared<Batch>();
    b->calls = calls;
    Helpers::Instance().Offer(b, calls.size() - 1);
    while (b->runOne()) {
    }
    std::unique_lock lk(b->mu);
    b->cv.wait(lk, [&] { return b->finished == calls.size(); });
}

}  // namespace vq::core
