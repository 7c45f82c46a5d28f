// The server-wide default hourly limit of each sender-object type and the limit mode: row 0 of
// so_server_settings, held by one write-through cache per process. Every method may be called
// from any thread; readers take the mutex only to copy, and the mutex is never held across a
// database transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "models/am/constants/constants.h"

namespace vq::models::am::serverlimits {

struct ServerLimits {
    constants::LimitMode LimitMode = constants::LimitModeBySender;
    int64_t Account = 0;
    int64_t Domain = 0;
    int64_t Script = 0;
    int64_t SenderEmail = 0;
    friend bool operator==(const ServerLimits&, const ServerLimits&) = default;
};

// Deadline of one load, which is not tied to any request.
inline constexpr std::chrono::seconds kSyncTimeout{5};

// How the first load retries: `attempts` loads, each failed one followed by `pause` on the
// clock, then the fatal end.
struct LoadOptions {
    int attempts = 10;
    core::Duration pause = std::chrono::seconds(1);
};

class CachedServerLimits {
public:
    CachedServerLimits(db::Handles db, std::shared_ptr<core::Clock> clock);

    ServerLimits GetServerLimits() const;
    // The default of one type; 0 (no limit) for an unsupported type.
    int64_t GetServerLimitForSO(constants::SoType t) const;
    constants::LimitMode GetLimitMode() const;

    // Writes row 0, then memory; a mode other than 1 or 2 is stored as 1. On failure the row
    // and the cache keep their old values.
    core::Status UpdateServerLimits(const core::Context& ctx, ServerLimits limits);

    // Reads row 0 into the cache; on failure the cache keeps its values.
    core::Status sync();

private:
    friend std::unique_ptr<CachedServerLimits> Load(db::Handles db, std::shared_ptr<core::Clock> clock,
                                                    const LoadOptions& opts);
    void log(std::string_view message, const ServerLimits& l) const;

    db::Handles db_;
    std::shared_ptr<core::Clock> clock_;
    instr::log::Logger logger_;
    mutable std::mutex mu_;
    ServerLimits current_;
};

// Builds a cache on the given handles and loads it the way the first use of CachedInstance
// does: after the last failed attempt and its pause the process ends with "failed to sync
// server" (exit status 1).
std::unique_ptr<CachedServerLimits> Load(db::Handles db, std::shared_ptr<core::Clock> clock,
                                         const LoadOptions& opts = {});

// The process-wide cache on the activity-monitor handles, built and loaded on first use (once).
CachedServerLimits& CachedInstance();

}  // namespace vq::models::am::serverlimits
