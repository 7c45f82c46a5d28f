// The heartbeat ("heartbeat" process): one API-call sample every 240 s, whether or not the
// collector runs. One task runs RunHeartBeat.
#pragma once

#include <chrono>
#include <memory>

#include "core/clock.h"
#include "core/context.h"
#include "instr/stat/metrics/api_calls.h"

namespace vq::instr::stat {

inline constexpr std::chrono::seconds kHeartBeatInterval{240};

class HeartBeat {
public:
    // Both are required: the clock of the waits and stamps, and the source the samples go to,
    // which must outlive this.
    HeartBeat(std::shared_ptr<core::Clock> clock, metrics::APICalls& calls);
    void RunHeartBeat(const core::Context& ctx);

private:
    const std::shared_ptr<core::Clock> clock_;
    metrics::APICalls* const calls_;
};

}  // namespace vq::instr::stat
