// The hourly and daily aggregation jobs: fold the raw so_stats rows into per-hour rows and the
// per-hour rows into per-day rows, then delete what was folded and what is past retention.
// Every run is safe to repeat. The jobs may run from several threads at once: they write only
// through the single write connection, which serialises them.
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
    AggregationJobs(db::Handles db, std::shared_ptr<core::Clock> clock, AggregationCache& cache);

    // The hourly pass with the hour offset -1: folds the raw rows before the previous hour.
    core::Status RunHourlyAggregation(const core::Context& ctx);
    // The hourly pass (offset 0 in the hour after midnight, so yesterday's hour 23 is
    // included), then yesterday's daily rows, retention and the deletes of folded rows.
    core::Status RunDailyAggregation(const core::Context& ctx);

    // The hourly pass with an hour offset of -1 or 0: folds the raw rows before the start of
    // the hour that many hours from now and deletes those before the previous hour.
    core::Status runHourlyAggregation(const core::Context& ctx, int hourOffset);

private:
    core::Status hourlyPass(const core::Context& ctx, int hourOffset, int64_t now);
    core::Status dailyStep(const core::Context& ctx, int64_t now);

    db::Handles db_;
    std::shared_ptr<core::Clock> clock_;
    AggregationCache& cache_;
};

}  // namespace vq::models::am::aggregator
