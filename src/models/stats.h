// Release counts per account and hour (releases_stats), which hold users to their hourly
// release limit, and the daily incoming-mail totals read back from incoming_statistics, with
// the purges the cleaner runs. Stats holds no state of its own; every function may be called
// from any thread. Writes go through the quarantine database's single write connection, reads
// through its pool; "now" (the last hour, today) is the clock's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "models/defaults.h"

namespace vq::models {

inline constexpr std::chrono::seconds kReleasesStatReadTimeout{5};
inline constexpr std::chrono::seconds kReleasesStatWriteTimeout{15};
// Days of incoming statistics kept by CleanIncomingStats.
inline constexpr int kIncomingStatsKeepDays = 30;

// One account's releases in the last hour and its effective hourly limit (the server default
// in place of -1). A release is refused when Count is at least HourlyLimit, so 0 forbids all.
struct ReleasesStat {
    std::string AccountName;
    int64_t Count = 0;
    int64_t HourlyLimit = 0;
};

// The outcome of Stats::ReserveRelease: the count and limit as read before this release,
// whether the release was recorded, and the recorded row (for CancelReservedRelease).
struct ReleaseReservation {
    ReleasesStat Stat;
    bool Allowed = false;
    int64_t RecordId = 0;  // rowid of the releases_stats row; 0 when not allowed
};

struct Entity {
    std::string Name;  // "name"
    int64_t Total = 0; // "total"
    int64_t Ham = 0;   // "ham"
    int64_t Spam = 0;  // "spam"
    friend bool operator==(const Entity&, const Entity&) = default;
};

// One UTC day of incoming statistics.
struct DailyStats {
    int64_t Date = 0;           // "date": the day's 00:00 UTC in unix seconds
    int64_t RejectCount = 0;    // "spam"
    int64_t NoActionCount = 0;  // "ham"
    std::vector<Entity> Accounts;  // "accounts"
    std::vector<Entity> Domains;   // "domains"
    int64_t Total = 0;          // "total"
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Entity& e);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DailyStats& d);

// The release counts and incoming totals on the given handles, clock and server default of the
// hourly limit.
class Stats {
public:
    Stats(db::Handles db, std::shared_ptr<core::Clock> clock, std::function<int64_t()> defaultReleasesLimit);

    core::Result<ReleasesStat> GetReleasesStatForAccount(std::string_view accountName) const;
    // Records one release of the account now, creating the account's al row (with the column
    // defaults, as the account sync would) when it has none. Errors come back unwrapped.
    core::Status InsertRelease(std::string_view accountName) const;
    // The limit check and the count in one step: one BEGIN IMMEDIATE transaction on the write
    // connection creates the account's al row when missing, reads its releases in the last hour
    // and its effective limit, and records one release only when the count is below the limit.
    // Parallel callers, also in other processes, therefore never record more than the limit per
    // hour. When not allowed nothing is written. Errors: "failed to reserve release for account
    // %s: %w".
    core::Result<ReleaseReservation> ReserveRelease(std::string_view accountName) const;
    // Takes back a reservation whose release did not happen (the MTA never took the message), so
    // that a failed release does not use up the account's hour. Does nothing when not allowed.
    core::Status CancelReservedRelease(const ReleaseReservation& reservation) const;
    // Deletes release records older than one hour, under the caller's context.
    core::Status CleanExpiredReleasesStatsRecords(const core::Context& ctx) const;
    // Today and the `days` UTC days before it, newest first. With an account only its rows
    // count. Domains and Accounts are filled only when asked for; rows are per account and
    // domain, so an account with mail for two domains on one day has two entries that day.
    core::Result<std::vector<DailyStats>> GetDailyStats(int days, bool withDomains, bool withAccounts,
                                                        const std::optional<std::string>& accountName) const;
    // Deletes incoming statistics created before the UTC day 30 days ago.
    core::Status CleanIncomingStats() const;

private:
    template <typename Q>
    core::Result<ReleasesStat> readReleasesStat(Q& q, const core::Context& ctx, std::string_view accountName) const;
    int64_t nowUnix() const;

    db::Handles db_;
    std::shared_ptr<core::Clock> clock_;
    std::function<int64_t()> defaultReleasesLimit_;
};

}  // namespace vq::models
