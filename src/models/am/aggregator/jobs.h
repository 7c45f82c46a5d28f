// The hourly and daily aggregation jobs: raw so_stats rows fold into hours, hours into days, and
// what was folded or is past retention is deleted; every run is safe to repeat. A pass folds an
// hour per transaction, so that a backlog of hours never holds the write connection for long. Jobs may run on
// several threads at once: the single write connection serialises them.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "models/am/aggregator/aggregator.h"

namespace vq::models::am::aggregator {

class AggregationJobs {
public:
    // "Now" is read from the clock once per run; the cache is emptied at the end of every
    // daily run.
    // flushCounts (when set) commits the counts this process has queued; every pass runs it
    // before it folds, so that no hour is folded without the counts made in it.
    AggregationJobs(db::Handles db, std::shared_ptr<core::Clock> clock, AggregationCache& cache,
                    FlushCounts flushCounts = nullptr);

    // The hourly pass with the hour offset -1: folds the raw rows before the previous hour.
    core::Status RunHourlyAggregation(const core::Context& ctx);
    // The hourly pass (offset 0 in the hour after midnight, so yesterday's hour 23 is
    // included), then yesterday's daily rows, retention and the deletes of folded rows; in the
    // hour after midnight it then stays a few seconds to add yesterday's late counts.
    core::Status RunDailyAggregation(const core::Context& ctx);

    // The hourly pass with an hour offset of -1 or 0: folds the raw rows before the start of
    // the hour that many hours from now and deletes those before the previous hour.
    core::Status runHourlyAggregation(const core::Context& ctx, int hourOffset);

private:
    core::Status hourlyPass(const core::Context& ctx, int hourOffset, int64_t now);
    core::Status dailyStep(const core::Context& ctx, int64_t now);
    // After the midnight pass: adds yesterday's raw rows committed since it to yesterday's rows,
    // every few seconds for the first seconds of the day (at least once); ends early with ctx.
    core::Status foldLateRowsOfYesterday(const core::Context& ctx, int64_t today);
    // Folds the raw rows before foldBefore and deletes those before deleteBefore, in one
    // transaction on ctx (the pass's, with its deadline).
    core::Status foldStep(const core::Context& ctx, int64_t foldBefore, int64_t deleteBefore);

    db::Handles db_;
    std::shared_ptr<core::Clock> clock_;
    AggregationCache& cache_;
    FlushCounts flushCounts_;
};

}  // namespace vq::models::am::aggregator
