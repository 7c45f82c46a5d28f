/*
 * Adds a sample to the API-call source after each full wait, until the wait reports that the
 * context is done. Waiting first means a context ended within 240 s adds none.
 */
#include "instr/stat/heartbeat.h"

#include "core/required.h"
#include "instr/log/log.h"

namespace vq::instr::stat {

HeartBeat::HeartBeat(std::shared_ptr<core::Clock> clock, metrics::APICalls& calls)
    : clock_(core::Required(std::move(clock), "heartbeat clock")), calls_(&calls) {}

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
