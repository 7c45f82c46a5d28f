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
    // Empty members take the system clock and the process-wide API-call source.
    explicit HeartBeat(std::shared_ptr<core::Clock> clock = {}, metrics::APICalls* calls = nullptr);
    void RunHeartBeat(const core::Context& ctx);

private:
    const std::shared_ptr<core::Clock> clock_;
    metrics::APICalls* const calls_;
};

}  // namespace vq::instr::stat
