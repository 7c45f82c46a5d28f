/*
 * Writes the new limits first and drops the cached sender objects after, so a failed update
 * returns early through VQ_TRY and leaves the cache alone.
 */
#include "models/am/proxy/proxy.h"

namespace vq::models::am::proxy {

core::Status UpdateServerLimits(serverlimits::CachedServerLimits& limits, SoCache& cache, const core::Context& ctx,
                                constants::LimitMode mode, int64_t account, int64_t domain, int64_t script,
                                int64_t senderEmail) {
    VQ_TRY(limits.UpdateServerLimits(ctx, {mode, account, domain, script, senderEmail}));
    cache.dropAll();
    return core::Ok();
}

}  // namespace vq::models::am::proxy
