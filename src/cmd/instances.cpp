// The process-wide instances that the packages declare and only the composition root reaches:
// each is built once, on its first use, from the process's databases, clock and settings. The
// caches of the account defaults and of the server limits load with their retries (and end the
// process when the database never answers); the sender-object cache is switched by
// SenderObject.CacheEnabled; the environment bundles what the sender objects of every request share.
#include <thread>

#include "config/config.h"
#include "core/clock.h"
#include "db/db.h"
#include "models/am/counting_writer.h"
#include "models/am/sender_object.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/defaults.h"

namespace vq::models {

WTCAccountDefaultSettings& CachedAccountDefaults() {
    static WTCAccountDefaultSettings* instance = LoadAccountDefaults({}, db::QuarantineHandles()).release();
    return *instance;
}

}  // namespace vq::models

namespace vq::models::am {

CountingWriter& ProcessCountingWriter() {
    static CountingWriter* writer =
        NewServiceCountingWriter(db::AMHandles(), &ProcessRecentCounts(), core::SystemClock()).release();
    return *writer;
}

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

namespace serverlimits {

CachedServerLimits& CachedInstance() {
    static CachedServerLimits* instance = Load(db::AMHandles(), core::SystemClock()).release();
    return *instance;
}

}  // namespace serverlimits

}  // namespace vq::models::am
