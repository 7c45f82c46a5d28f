// The hourly script-count source: up to 1000 unpushed rows of the activity-monitor database
// per payload, marked pushed before they are handed over (at most once). Called by the
// collector's task only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "instr/stat/metrics/metric.h"
#include "instr/stat/metrics/samples.h"
#include "models/am/aggregator/script_tracking.h"

namespace vq::instr::stat::metrics {

inline constexpr const char* kScriptTrackingMethod = "VE_TQ_SCRIPT_MESSAGE_TRACKING_STAT";
inline constexpr int kScriptTrackingBatch = 1000;
inline constexpr std::chrono::seconds kScriptTrackingTimeout{120};

// One hourly row, as the aggregation job wrote it.
using ScriptTrackingRecord = models::am::aggregator::ScriptHourlyRecord;

class ScriptTrackingStat : public Metric {
public:
    // The activity-monitor database and the record samples are stamped with (required).
    ScriptTrackingStat(db::Handles am, std::shared_ptr<environment::Environment> identity);

    std::string Method() const override { return kScriptTrackingMethod; }
    core::Result<boost::json::array> Payload() override;

private:
    core::Result<std::vector<ScriptTrackingRecord>> unpushed(const core::Context& ctx);
    core::Status markPushed(const core::Context& ctx, const std::vector<ScriptTrackingRecord>& rows);

    const db::Handles db_;
    const std::shared_ptr<environment::Environment> identity_;
    const log::Logger logger_;
};

}  // namespace vq::instr::stat::metrics
