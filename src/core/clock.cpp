/*
 * Serves the host's clocks to the whole process, adding one shared atomic offset to wall-time
 * readings only.
 */
#include "core/clock.h"

#include <atomic>

namespace vq::core {

namespace {

std::atomic<int64_t> wallShiftNs{0};

class systemClock : public Clock {
public:
    SysTime Now() override {
        // The cast truncates to SysTime's tick, which may be coarser than nanoseconds; relaxed
        // order suffices because the offset publishes no other data.
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<SysTime::duration>(
                   std::chrono::nanoseconds(wallShiftNs.load(std::memory_order_relaxed)));
    }
    SteadyClock::time_point Steady() override { return SteadyClock::now(); }
    bool Sleep(const Context& ctx, Duration d) override { return ctx.WaitFor(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
    // Never destroyed: detached threads may still read the time while the process exits.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<systemClock>());
    return *clock;
}

void ShiftSystemWallClock(Duration by) {
    // Replaces the earlier shift: one hour, then two, leaves two, not three.
    wallShiftNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(), std::memory_order_relaxed);
}

}  // namespace vq::core
