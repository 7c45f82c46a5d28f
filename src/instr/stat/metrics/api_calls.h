// The API-call source: samples added by the route chain, the sender-limit notifier and the
// heartbeat, taken whole by each payload. AddSample may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "instr/log/log.h"
#include "instr/stat/metrics/metric.h"
#include "instr/stat/metrics/samples.h"

namespace vq::instr::stat::metrics {

inline constexpr const char* kAPICallsMethod = "VE_TQ_API_CALLS";
// Samples kept between two payloads. The collector takes none until the server id is known,
// which on a host without the identity files never happens: past this the oldest go.
inline constexpr size_t kMaxAPICallSamples = 20000;
// And the bytes they may hold together, counted roughly (texts and a fixed share per record).
inline constexpr size_t kMaxAPICallSampleBytes = 8 << 20;
// Whatever a caller hands in, each text of a sample (and each text parameter) keeps at most this.
inline constexpr size_t kMaxAPICallSampleText = 1024;

struct APICallsDeps {
    std::shared_ptr<core::Clock> clock;                  // required: "ctimestamp"
    std::shared_ptr<environment::Environment> identity;  // required: the record samples are stamped with
    std::function<std::string()> veVersion;              // required: the installed product's version
    size_t limit = kMaxAPICallSamples;
    size_t byteLimit = kMaxAPICallSampleBytes;
};

class APICalls : public Metric {
public:
    explicit APICalls(APICallsDeps deps);

    std::string Method() const override { return kAPICallsMethod; }
    // Fills the versions when empty and always the time and the identity, cuts its texts, then
    // keeps the sample; past either limit the oldest go.
    void AddSample(APICallSample sample);
    core::Result<boost::json::array> Payload() override;

private:
    const std::shared_ptr<core::Clock> clock_;
    const std::shared_ptr<environment::Environment> identity_;
    const std::function<std::string()> veVersion_;
    const size_t limit_;
    const size_t byteLimit_;
    const log::Logger logger_;

    struct kept {
        APICallSample sample;
        size_t bytes;
    };
    std::mutex mu_;  // guards the fields below
    std::deque<kept> samples_;
    size_t bytes_ = 0;
    bool warnedFull_ = false;  // once per interval
};

// The process-wide source, made on its first use, once start-up has read the identity.
APICalls& APICallsInstance();

}  // namespace vq::instr::stat::metrics
