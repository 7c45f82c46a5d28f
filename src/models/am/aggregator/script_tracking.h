// The script-tracking aggregation job: hourly totals per account and script, resumed after the
// latest stored hour (gap markers included), at most 72 hours a run, both tables trimmed behind
// that position. Runs may come from several threads; the write connection serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "db/sql/db.h"
#include "instr/log/log.h"
#include "models/am/aggregator/aggregator.h"

namespace vq::models::am::aggregator {

// One hourly total.
struct ScriptHourlyRecord {
    core::SysTime DateTime;
    std::string AccountName;
    std::string ScriptName;
    int64_t HamCount = 0;
    int64_t SpamCount = 0;
};

inline constexpr const char* kGapMarker = "__gap_marker__";

class ScriptTrackingAggregation {
public:
    // flushCounts (when set) commits the counts this process has queued before a run folds.
    ScriptTrackingAggregation(db::Handles db, std::shared_ptr<core::Clock> clock, FlushCounts flushCounts = nullptr);

    core::Status RunScriptTrackingAggregation(const core::Context& ctx);

private:
    core::Result<std::optional<core::SysTime>> getLastAggregatedHour(const core::Context& ctx);
    core::Result<std::optional<core::SysTime>> getEarliestScriptTrackingRecord(const core::Context& ctx);
    core::Result<bool> aggregateScriptTrackingHour(const core::Context& ctx, db::sql::Tx& tx, core::SysTime hour);
    core::Result<std::vector<ScriptHourlyRecord>> getScriptHourlyData(const core::Context& ctx, db::sql::Tx& tx,
                                                                      core::SysTime from, core::SysTime to);
    core::Status insertScriptHourlyRecords(const core::Context& ctx, db::sql::Tx& tx,
                                           const std::vector<ScriptHourlyRecord>& records);
    core::Status skipToNextData(const core::Context& ctx, db::sql::Tx& tx, const instr::log::Logger& logger,
                                core::SysTime end, core::SysTime now);
    core::Status trimBehindPosition(const core::Context& ctx, db::sql::Tx& tx, core::SysTime now);

    db::Handles db_;
    std::shared_ptr<core::Clock> clock_;
    FlushCounts flushCounts_;
    instr::log::Logger logger_;
};

}  // namespace vq::models::am::aggregator
