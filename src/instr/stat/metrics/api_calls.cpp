/*
 * Buffers API-call samples between payloads, bounded by number and by rough size. AddSample stamps
 * a sample and cuts its texts before taking the lock, then appends it and drops from the front
 * while a limit is exceeded. Payload swaps the whole queue out and builds the JSON after releasing
 * the lock. bytes_ must stay the sum of the kept sizes, so a push, a drop and the swap each adjust
 * it under that lock.
 */
#include "instr/stat/metrics/api_calls.h"

#include "core/required.h"
#include "helpers/strings.h"
#include "instr/stat/environment/environment.h"
#include "version/packages/packages.h"
#include "version/version.h"

namespace vq::instr::stat::metrics {

namespace {

// The limit counts bytes: a text of 1024 stays whole, and a longer one keeps the prefix that
// PrefixAtRune picks.
void cut(std::string& s) {
    if (s.size() > kMaxAPICallSampleText) s.resize(helpers::PrefixAtRune(s, kMaxAPICallSampleText).size());
}

// Cuts the texts a caller filled and gives what the sample holds, roughly: its record, its texts
// and a share for each parameter's map node.
size_t bound(APICallSample& s) {
    size_t bytes = sizeof(APICallSample);
    for (auto* t : {&s.VEVer, &s.TQVer, &s.ServerID, &s.VRID, &s.Endpoint, &s.UserName, &s.Method}) {
        cut(*t);
        bytes += t->size();
    }
    if (s.Params) {
        // Map keys are const, so cutting names needs a new map. Names that become equal once cut
        // share one entry, and the later value wins.
        std::map<std::string, boost::json::value> params;
        for (auto& [name, value] : *s.Params) {
            if (value.is_string() && value.get_string().size() > kMaxAPICallSampleText)
                value = std::string(helpers::PrefixAtRune(value.get_string(), kMaxAPICallSampleText));
            size_t valueBytes = value.is_string() ? value.get_string().size() : sizeof(boost::json::value);
            auto key = std::string(helpers::PrefixAtRune(name, kMaxAPICallSampleText));
            // A 4-byte name with a 10-byte string counts 64 + 4 + 10 = 78.
            bytes += 64 + key.size() + valueBytes;
            params.insert_or_assign(std::move(key), std::move(value));
        }
        s.Params = std::move(params);
    }
    return bytes;
}

}  // namespace

APICalls::APICalls(APICallsDeps deps)
    : clock_(core::Required(std::move(deps.clock), "API-call source clock")),
      identity_(core::Required(std::move(deps.identity), "API-call source identity")),
      veVersion_(core::Required(std::move(deps.veVersion), "API-call source product version")),
      limit_(deps.limit),
      byteLimit_(deps.byteLimit),
      logger_(log::Instance().With({log::String("component", "apiCalls")})) {}

void APICalls::AddSample(APICallSample sample) {
    if (sample.TQVer.empty()) sample.TQVer = std::string(version::Version);
    if (sample.VEVer.empty()) sample.VEVer = veVersion_();
    sample.CTimestamp = std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
    sample.VRID = identity_->VRID();
    sample.ServerID = identity_->ServerID();
    // Must follow the stamps, so that the identity and version texts are cut and counted too, and
    // precede the move into the queue.
    const size_t bytes = bound(sample);
    bool warn = false;
    {
        std::lock_guard lk(mu_);
        samples_.push_back({std::move(sample), bytes});
        bytes_ += bytes;
        // The newest sample stays even when it alone exceeds the byte limit. With a limit of
        // 20000, the 20001st sample pushes out the first.
        while (samples_.size() > 1 && (samples_.size() > limit_ || bytes_ > byteLimit_)) {
            bytes_ -= samples_.front().bytes;
            samples_.pop_front();
            warn = !warnedFull_;
            warnedFull_ = true;
        }
    }
    if (warn)
        logger_.Warn("too many api call samples are waiting to be pushed, the oldest are dropped",
                     {log::Int("limit", static_cast<int64_t>(limit_)),
                      log::Int("byteLimit", static_cast<int64_t>(byteLimit_))});
}

core::Result<boost::json::array> APICalls::Payload() {
    std::deque<kept> taken;
    {
        std::lock_guard lk(mu_);
        // The samples leave the source here, and nothing in this class puts them back.
        taken.swap(samples_);
        bytes_ = 0;
        warnedFull_ = false;
    }
    boost::json::array out;
    out.reserve(taken.size());
    for (const auto& k : taken) out.push_back(ToJson(k.sample));
    return out;
}

APICalls& APICallsInstance() {
    // Keeps the identity record that is current at this first call. One published by a later Init
    // is not picked up, so Init has to come first.
    static APICalls* instance = new APICalls(
        {.clock = core::SystemClock(), .identity = environment::Instance(), .veVersion = version::packages::VEVersion});
    return *instance;
}

}  // namespace vq::instr::stat::metrics
