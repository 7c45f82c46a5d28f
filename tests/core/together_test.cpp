#include "core/together.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace vq::core {
namespace {

// Every call runs exactly once and RunTogether returns only after the last of them, however
// many there are (more than the helpers), when they block, and when a call runs a batch of its own.
TEST(RunTogether, EveryCallRunsOnceAndAllAreDoneOnReturn) {
    for (size_t n : {0u, 1u, 3u, 40u}) {
        SCOPED_TRACE(n);
        std::vector<std::atomic<int>> runs(n);
        std::atomic<int> done{0};
        std::vector<std::function<void()>> calls;
        for (size_t i = 0; i < n; ++i)
            calls.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
                if (i == 1) {
                    std::vector<std::function<void()>> inner{[&] { ++done; }, [&] { ++done; }};
                    RunTogether(inner);
                }
                ++runs[i];
                ++done;
            });
        RunTogether(calls);
        EXPECT_EQ(done.load(), static_cast<int>(n + (n > 1 ? 2 : 0)));
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

// Calls that each wait for all the others can only finish when they really run side by side.
TEST(RunTogether, CallsRunSideBySide) {
    constexpr int kCalls = 4;
    std::atomic<int> arrived{0};
    std::atomic<bool> allMet{true};
    std::vector<std::function<void()>> calls(kCalls, [&] {
        ++arrived;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived < kCalls && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (arrived < kCalls) allMet = false;
    });
    RunTogether(calls);
    EXPECT_TRUE(allMet);
}

}  // namespace
}  // namespace vq::core
