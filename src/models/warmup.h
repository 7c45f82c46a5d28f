// The start-up load of a write-through cache: a few attempts with a pause between them, each
// failure reported and logged, and the end of the process when none succeeded, since the
// service cannot run on settings it never read. Called once, from start-up.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "instr/log/log.h"

namespace vq::models {

struct Retries {
    int attempts = 10;
    std::chrono::nanoseconds pause = std::chrono::seconds(1);
    std::function<void(std::chrono::nanoseconds)> sleep;  // std::this_thread::sleep_for when empty
};

// Runs sync until it succeeds, at most r.attempts times. Each failure is reported and logged at
// error level as attemptMessage with "attempt" and "error"; when the last one failed (or no
// attempt was allowed), reports are flushed for up to 5 s and the process ends through
// logger.Fatal(fatalMessage).
void SyncOrDie(const std::function<core::Status()>& sync, const Retries& r, const instr::log::Logger& logger,
               std::string_view attemptMessage, std::string_view fatalMessage);

}  // namespace vq::models
