/*
 * Carries the id in a derived context under one shared key; reading gives a copy, or nullopt when
 * the key has no value.
 */
#include "models/am/mta_id.h"

namespace vq::models::am {

core::Context WithMTAID(const core::Context& parent, std::string mtaID) {
    return core::Context::WithValue(parent, mtaIDContextKey, std::move(mtaID));
}

std::optional<std::string> MTAIDFromContext(const core::Context& ctx) {
    if (const auto* v = ctx.ValueAs<std::string>(mtaIDContextKey)) return *v;
    return std::nullopt;
}

}  // namespace vq::models::am
