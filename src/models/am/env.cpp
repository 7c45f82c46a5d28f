/*
 * Builds one Env on the first call and hands later callers the same shared const instance; C++
 * makes the function-local static's initialisation thread-safe.
 */
#include "models/am/env.h"

#include "models/am/sender_object.h"

namespace vq::models::am {

std::shared_ptr<const Env> DefaultEnv() {
    static const std::shared_ptr<const Env> env = std::make_shared<const Env>(
        Env{db::AMHandles(), core::SystemClock(), &serverlimits::CachedInstance(), &ProcessSoCache(),
            &aggregator::ProcessAggregationCache(), &ProcessRecentCounts(), &ProcessCountingWriter()});
    return env;
}

}  // namespace vq::models::am
