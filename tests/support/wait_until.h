// Test support: waiting for something another thread or process does, instead of sleeping a
// fixed time and hoping it was enough. The condition is polled (about every millisecond unless
// told otherwise) until it holds or the timeout ends, so a test is as fast as the code under test
// and still patient on a loaded machine. Header only; no GoogleTest here, so any helper may use it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vqtest {

// True as soon as pred() holds; false when it still does not at the timeout. Meant to be
// asserted on, ASSERT_TRUE(WaitUntil([&] { ... })) << "what did not happen", so that a wait that
// ran out fails where it was asked for.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace vqtest
