#include "core/clock.h"

namespace vq::core {

namespace {

class systemClock : public Clock {
public:
    SysTime Now() override { return std::chrono::system_clock::now(); }
    SteadyClock::time_point Steady() override { return SteadyClock::now(); }
    bool Sleep(const Context& ctx, Duration d) override { return ctx.WaitFor(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
    // Never destroyed: detached threads may still read the time while the process exits.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<systemClock>());
    return *clock;
}

}  // namespace vq::core
