#include "instr/stat/metrics/api_calls.h"

#include "version/packages/packages.h"
#include "version/version.h"

namespace vq::instr::stat::metrics {

APICalls::APICalls(APICallsDeps deps)
    : clock_(deps.clock ? std::move(deps.clock) : core::SystemClock()),
      identity_(std::move(deps.identity)),
      veVersion_(deps.veVersion ? std::move(deps.veVersion) : std::function<std::string()>(version::packages::VEVersion)),
      limit_(deps.limit),
      logger_(log::Instance().With({log::String("component", "apiCalls")})) {}

void APICalls::AddSample(APICallSample sample) {
    if (sample.TQVer.empty()) sample.TQVer = std::string(version::Version);
    if (sample.VEVer.empty()) sample.VEVer = veVersion_();
    sample.CTimestamp = std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
    auto identity = identityOf(identity_);
    sample.VRID = identity->VRID();
    sample.ServerID = identity->ServerID();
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
    static APICalls* instance = new APICalls();
    return *instance;
}

}  // namespace vq::instr::stat::metrics
