// White and black list records of sender objects, one per (type, name, side of the mail), and
// the clean-ups the cleaner runs on the activity-monitor tables. Records are plain values; the
// functions hold no state of their own and may be called from any thread. "Now" is Env's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "models/am/constants/constants.h"

namespace vq::models::am {

struct Env;

// Whole seconds: the no-expiry date lies beyond what a nanosecond system_clock can hold.
using ExpiryTime = std::chrono::sys_seconds;

// 9999-12-31 23:59:59 UTC: what a record created without an expiry gets, so that it never
// expires and the cleaner never removes it.
inline constexpr int64_t kNoExpiryUnix = 253402300799;
inline constexpr ExpiryTime defaultExpirationDate{std::chrono::seconds{kNoExpiryUnix}};
// 2030-01-01 00:00:00 UTC, the no-expiry value of older releases and the column's default; it
// is still stored in existing rows and read as "no expiry" everywhere.
inline constexpr int64_t kLegacyNoExpiryUnix = 1893456000;

struct WhiteBlackList {
    int64_t Id = 0;
    constants::SoType SoType = constants::SoTypeUndefined;
    std::string SoName;
    ExpiryTime ExpirationDate{};
    constants::SoWBListType ListType = constants::SoWBListWhitelist;
    std::string Who;  // "sender" when empty

    // Drops the object from the sender-object cache, then stores the record in one transaction,
    // then drops it again: once it has returned, no cached copy of the object from before the
    // change is served. An expiry before now (also an unset one) becomes defaultExpirationDate.
    // The same record may be stored several times.
    core::Status Create(const core::Context& ctx, const Env& env) const;
    // Drops the object from the cache, then removes every record of its type, name and who,
    // whatever their list type and expiry, then drops it again (as Create). Removing nothing is
    // no error.
    core::Status Delete(const core::Context& ctx, const Env& env) const;
    // True when an unexpired record of this name, type and who exists, of either list type.
    core::Result<bool> IsWhitelisted(const core::Context& ctx, const Env& env, const std::string& who) const;

    friend bool operator==(const WhiteBlackList&, const WhiteBlackList&) = default;
};

// The unexpired whitelist records of one side of the mail ("sender" when empty), in no fixed
// order; a legacy no-expiry value is read back as defaultExpirationDate.
core::Result<std::vector<WhiteBlackList>> GetWhitelistedObjects(const core::Context& ctx, const Env& env,
                                                                const std::string& who);

// Deletes the records whose expiry has passed, in one transaction on the write handle.
core::Status CleanExpiredWhiteBlackListRecords(const core::Context& ctx, const Env& env);

// Deletes so_stats rows older than 27 hours and so_rate_limited rows older than one hour, in
// this order and in one transaction: on any failure nothing is deleted.
core::Status CleanActivityMonitorTables(const core::Context& ctx, const Env& env);

}  // namespace vq::models::am
