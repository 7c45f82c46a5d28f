// The activity monitor's process-wide parts that depend on the service's settings or bundle the
// others: the sender-object cache, switched by SenderObject.CacheEnabled, and the environment
// the sender objects of every request share. Both are built once, on their first use.
#include <thread>

#include "config/config.h"
#include "core/clock.h"
#include "db/db.h"
#include "models/am/sender_object.h"

namespace vq::models::am {

SoCache& ProcessSoCache() {
    static SoCache* cache = [] {
        auto* c = new SoCache([] { return config::Instance().SenderObject.CacheEnabled; }, core::SystemClock());
        std::thread([c] { c->RunExpiry(core::Context::Background()); }).detach();
        return c;
    }();
    return *cache;
}

std::shared_ptr<const Env> DefaultEnv() {
    static const std::shared_ptr<const Env> env = std::make_shared<const Env>(
        Env{db::AMHandles(), core::SystemClock(), &serverlimits::CachedInstance(), &ProcessSoCache(),
            &aggregator::ProcessAggregationCache(), &ProcessRecentCounts(), &ProcessCountingWriter()});
    return env;
}

}  // namespace vq::models::am
