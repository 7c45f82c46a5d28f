// The cleaner-cycle source: the cleaner marks each cycle's start, counts its deletions and
// closes it; each payload takes the cycles finished since the last. The cleaner's task calls
// StartCycle, Add and FinishCycle, the collector's task Payload.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "instr/stat/metrics/metric.h"
#include "instr/stat/metrics/samples.h"

namespace vq::instr::stat::metrics {

inline constexpr const char* kCleanerStatMethod = "VE_TQ_CLEANER_STAT";
// Finished cycles kept between two payloads; as with the API calls, the collector may never
// take them, and past this the oldest go.
inline constexpr size_t kMaxCleanerCycles = 1000;

class CleanerStat : public Metric {
public:
    // Both are required: the clock of the cycles and the record samples are stamped with.
    CleanerStat(std::shared_ptr<core::Clock> clock, std::shared_ptr<environment::Environment> identity);

    std::string Method() const override { return kCleanerStatMethod; }
    void StartCycle();
    // Counts deleted e-mails into the cycle in progress; never takes the lock.
    void Add(int32_t n);
    // Closes the cycle in progress (dropping the oldest kept cycle past kMaxCleanerCycles); gives
    // its length in seconds.
    int64_t FinishCycle();
    core::Result<boost::json::array> Payload() override;

private:
    int64_t nowUnix() const;

    const std::shared_ptr<core::Clock> clock_;
    const std::shared_ptr<environment::Environment> identity_;
    std::atomic<int32_t> inProgressDeletions_{0};

    std::mutex mu_;  // guards the fields below
    std::vector<cleanerCycle> cycles_;
    int64_t inProgressCycleStart_ = 0;
};

// The process-wide source, there from program start.
CleanerStat& CleanerStatInstance();

}  // namespace vq::instr::stat::metrics
