#include "instr/stat/metrics/api_calls.h"

#include "core/required.h"
#include "instr/stat/environment/environment.h"
#include "version/packages/packages.h"
#include "version/version.h"

namespace vq::instr::stat::metrics {

APICalls::APICalls(APICallsDeps deps)
    : clock_(core::Required(std::move(deps.clock), "API-call source clock")),
      identity_(core::Required(std::move(deps.identity), "API-call source identity")),
      veVersion_(core::Required(std::move(deps.veVersion), "API-call source product version")),
      limit_(deps.limit),
      logger_(log::Instance().With({log::String("component", "apiCalls")})) {}

void APICalls::AddSample(APICallSample sample) {
    if (sample.TQVer.empty()) sample.TQVer = std::string(version::Version);
    if (sample.VEVer.empty()) sample.VEVer = veVersion_();
    sample.CTimestamp = std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
    sample.VRID = identity_->VRID();
    sample.ServerID = identity_->ServerID();
    bool warn = false;
    {
        std::lock_guard lk(mu_);
        samples_.push_back(std::move(sample));
        if (samples_.size() > limit_) {
            samples_.pop_front();
            warn = !warnedFull_;
            warnedFull_ = true;
        }
    }
    if (warn)
        logger_.Warn("too many api call samples are waiting to be pushed, the oldest are dropped",
                     {log::Int("limit", static_cast<int64_t>(limit_))});
}

core::Result<boost::json::array> APICalls::Payload() {
    std::deque<APICallSample> taken;
    {
        std::lock_guard lk(mu_);
        taken.swap(samples_);
        warnedFull_ = false;
    }
    boost::json::array out;
    out.reserve(taken.size());
    for (const auto& s : taken) out.push_back(ToJson(s));
    return out;
}

APICalls& APICallsInstance() {
    static APICalls* instance = new APICalls(
        {.clock = core::SystemClock(), .identity = environment::Instance(), .veVersion = version::packages::VEVersion});
    return *instance;
}

}  // namespace vq::instr::stat::metrics
