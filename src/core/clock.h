// The service's one view of time: wall time for what is stored, shown and aligned to the
// calendar, steady time for intervals, and a wait that ends early with its context. Code that
// reads time takes a Clock, so tests can run days of schedule at once under a fake.
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"
#include "core/gofmt.h"

namespace vq::core {

class Clock {
public:
    virtual ~Clock() = default;
    // The wall time; system_clock counts UTC.
    virtual SysTime Now() = 0;
    // Monotonic time, for measuring intervals: never steps back.
    virtual SteadyClock::time_point Steady() = 0;
    // Waits for d or until ctx ends, whichever is first; true when ctx has ended.
    virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The host's clocks; sleeps on the monotonic clock, so wall-clock steps do not stretch a wait.
// One shared instance for the process.
std::shared_ptr<Clock> SystemClock();

// Moves the wall time that SystemClock reads by a fixed amount; steady time and waits stay the
// host's. Only for running the built service at the edges of the calendar in tests (the "run"
// command sets it before it starts anything); SQLite's own 'now' is not moved.
void ShiftSystemWallClock(Duration by);

}  // namespace vq::core
