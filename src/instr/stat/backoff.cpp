/*
 * Computes randomized, growing waits between tries until a time limit. Each NextBackOff draws from
 * the current interval and then enlarges it for the following call; Reset starts both interval and
 * clock over.
 */
#include "instr/stat/backoff.h"

namespace vq::instr::stat {

ExponentialBackOff::ExponentialBackOff(BackOffSettings settings, std::shared_ptr<core::Clock> clock,
                                       std::function<double()> random)
    : settings_(settings), clock_(std::move(clock)), random_(std::move(random)) {
    Reset();
}

void ExponentialBackOff::Reset() {
    current_ = settings_.initialInterval;
    start_ = clock_->Steady();
}

// With the defaults the first wait lies between 250 and 750 ms, and the interval then becomes 750
// ms. From 40 s on (60 / 1.5) it jumps to 60 s.
std::optional<core::Duration> ExponentialBackOff::NextBackOff() {
    const core::Duration elapsed = clock_->Steady() - start_;
    const double current = static_cast<double>(current_.count());
    const double delta = settings_.randomizationFactor * current;
    const double lo = current - delta, hi = current + delta;
    // The + 1 keeps the upper bound reachable in whole nanoseconds.
    const core::Duration next(static_cast<core::Duration::rep>(lo + random_() * (hi - lo + 1)));

    // Once growing would reach the ceiling, the ceiling is the interval.
    if (current >= static_cast<double>(settings_.maxInterval.count()) / settings_.multiplier)
        current_ = settings_.maxInterval;
    else
        current_ = core::Duration(static_cast<core::Duration::rep>(current * settings_.multiplier));

    // A limit of zero or less means no limit.
    if (settings_.maxElapsedTime > core::Duration::zero() && elapsed + next > settings_.maxElapsedTime)
        return std::nullopt;
    return next;
}

}  // namespace vq::instr::stat
