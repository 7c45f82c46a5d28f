// What the activity-monitor benchmarks share: one sender decision as a verdict makes it on the
// database (find-or-create, last-hour counts, decision, ham count). Any thread, each with its
// own objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/context.h"
#include "models/am/sender_object.h"

namespace vqbench {

// False on any error, which is printed.
inline bool Decide(const std::shared_ptr<const vq::models::am::Env>& env, const std::string& address,
                   const std::string& domain, const std::string& account, int64_t count) {
    const auto& ctx = vq::core::Context::Background();
    auto se = vq::models::am::NewSenderEmail(env, address, domain, account, count);
    auto got = se->RateLimited(ctx, vq::models::am::constants::PeriodLastHour);
    if (!got) {
        std::fprintf(stderr, "decision: %s\n", got.error().Message().c_str());
        return false;
    }
    if (auto st = se->IncrementHamMessages(ctx); !st) {
        std::fprintf(stderr, "ham count: %s\n", st.error().Message().c_str());
        return false;
    }
    return true;
}

}  // namespace vqbench
