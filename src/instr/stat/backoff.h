// The exponential back-off of the statistics pusher: each wait drawn around a current interval
// that grows by a factor up to a ceiling, and no further wait once the tries would run past
// their time limit. Used by one task at a time (the pusher's worker); not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"

namespace vq::instr::stat {

struct BackOffSettings {
    core::Duration initialInterval = std::chrono::milliseconds(500);
    // Each wait is drawn evenly between (1 - f) and (1 + f) times the current interval.
    double randomizationFactor = 0.5;
    double multiplier = 1.5;
    core::Duration maxInterval = std::chrono::seconds(60);
    // Measured from the last Reset.
    core::Duration maxElapsedTime = std::chrono::seconds(300);
};

class ExponentialBackOff {
public:
    // random gives numbers in [0, 1); elapsed time is read from clock's steady time.
    ExponentialBackOff(BackOffSettings settings, std::shared_ptr<core::Clock> clock, std::function<double()> random);

    // Back to the initial interval; the time limit counts from now.
    void Reset();
    // The next wait, or nothing when waiting it would pass the time limit.
    std::optional<core::Duration> NextBackOff();
    core::Duration currentInterval() const { return current_; }

private:
    const BackOffSettings settings_;
    const std::shared_ptr<core::Clock> clock_;
    const std::function<double()> random_;
    core::Duration current_;
    core::SteadyClock::time_point start_;
};

}  // namespace vq::instr::stat
