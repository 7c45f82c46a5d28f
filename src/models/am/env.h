// What the activity monitor's sender objects reach the world through: the activity-monitor
// database, the clock, the server limits, the two caches, the recent raw counts and the counting
// writer. Env is a plain record of shared parts, each safe from any thread; it names them by
// forward declaration only, so that the headers of those parts never include a sender object.
#pragma once

#include <memory>

#include "core/clock.h"
#include "db/db.h"

namespace vq::models::am {

namespace serverlimits {
class CachedServerLimits;
}
namespace aggregator {
class AggregationCache;
}
class SoCache;
class RecentCounts;
class CountingWriter;

// The database, the clock, the limits and the sender-object and daily-aggregation caches are
// required. Without recent counts every window is summed from the table; without a writer each
// count is committed before its verdict answers.
struct Env {
    db::Handles db;
    std::shared_ptr<core::Clock> clock;
    serverlimits::CachedServerLimits* limits = nullptr;
    SoCache* cache = nullptr;
    aggregator::AggregationCache* aggregations = nullptr;
    RecentCounts* recent = nullptr;
    // Where counts go; without one, each is committed before its verdict answers.
    CountingWriter* writer = nullptr;
};

// The process's environment, built once by the composition root (src/cmd), which alone calls
// it: AMHandles, the system clock, CachedInstance, the process's two caches, its recent counts
// and its counting writer.
std::shared_ptr<const Env> DefaultEnv();

}  // namespace vq::models::am
