#include "instr/stat/heartbeat.h"

#include "instr/log/log.h"

namespace vq::instr::stat {

HeartBeat::HeartBeat(std::shared_ptr<core::Clock> clock, metrics::APICalls* calls)
    : clock_(clock ? std::move(clock) : core::SystemClock()), calls_(calls ? calls : &metrics::APICallsInstance()) {}

void HeartBeat::RunHeartBeat(const core::Context& ctx) {
    while (!clock_->Sleep(ctx, kHeartBeatInterval)) {
        metrics::APICallSample s;
        s.UserName = "root";
        s.Method = "HEARTBEAT";
        calls_->AddSample(std::move(s));
    }
    log::Instance().Info("context is done, heartbeat stopped");
}

}  // namespace vq::instr::stat
