// Changes of the server limits that also empty the sender-object cache, whose entries hold
// limits resolved from the old defaults. Any thread.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/result.h"
#include "models/am/constants/constants.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"

namespace vq::models::am::proxy {

// Updates the limits through the given cache pair; the sender-object cache is emptied only on
// success.
core::Status UpdateServerLimits(serverlimits::CachedServerLimits& limits, SoCache& cache, const core::Context& ctx,
                                constants::LimitMode mode, int64_t account, int64_t domain, int64_t script,
                                int64_t senderEmail);

}  // namespace vq::models::am::proxy
