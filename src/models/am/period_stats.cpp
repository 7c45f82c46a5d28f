// Period statistics of a sender object: the raw rows of so_stats joined with the hourly and
// daily aggregates so that every message is counted once.
#include <fmt/format.h>

#include "models/am/aggregator/aggregator.h"
#include "models/am/base.h"
#include "models/am/counting_writer.h"
#include "models/am/recent_counts.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/sql_sums.h"

namespace vq::models::am {

using namespace constants;
using core::Ok;
using core::Result;
using core::Status;

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Where period 1's raw window starts at t: the previous hour of today, or today's start in its
// first hour.
int64_t sincePreviousHour(int64_t t) {
    const int64_t today = floorDiv(t, kDay) * kDay;
    const int64_t hour = (t - today) / kHour;
    return hour > 0 ? today + (hour - 1) * kHour : today;
}

// The raw part of period 1 reads the rows stamped after this second. A fold takes the rows stamped
// before the start of an hour, so a row stamped on the start itself is still raw: the window holds
// it, or it would be in no part of the period until the next fold.
int64_t rawWindowAfter(int64_t t) { return sincePreviousHour(t) - 1; }

const char* const kRawByRecipients =
    "SELECT " VQ_SATURATING_SUM("ham_count") ", " VQ_SATURATING_SUM("spam_count")
    " FROM so_stats WHERE so_id = ? AND timestamp > ?";
const char* const kRawBySenders =
    "SELECT COALESCE(SUM(ham_count != 0), 0), COALESCE(SUM(spam_count != 0), 0) FROM so_stats "
    "WHERE so_id = ? AND timestamp > ?";

}  // namespace

Result<std::optional<MessagesStatItem>> senderObject::recentCounts(const core::Context& ctx, db::ReadSession& rs,
                                                                   int64_t after, const MessagesStat* hourly) const {
    RecentCounts* recent = env_->recent;
    // An ended request fails its window as the table's read would.
    if (!recent || ctx.Err()) return std::optional<MessagesStatItem>{};
    const int64_t t = now();
    if (after < t - RecentCounts::kHorizon) return std::optional<MessagesStatItem>{};
    // A fold that has committed deletes the raw rows of the hours before the start of the
    // previous hour (at its time) and puts them in the hourly table, while a series keeps them.
    // When the hour turned during this verdict, the snapshot the hourly part was read from may
    // already hold such a fold of an hour at or after `after`: the rows of those hours are
    // counted there, and the window starts after them.
    int64_t from = after;
    if (hourly)
        for (const auto& [hourStart, _] : hourly->PeriodStats)
            if (hourStart >= after) from = std::max(from, hourStart + kHour - 1);
    auto sums = recent->After(Id, from, t);
    if (sums) return sums;
    VQ_TRY(loadSeries(ctx, rs, from, t));
    return recent->After(Id, from, t);
}

Status senderObject::loadSeries(const core::Context& ctx, db::ReadSession& rs, int64_t after, int64_t t) const {
    // The series is loaded once. With a counting writer it is read from the read pool, so a
    // verdict never waits behind a compaction holding the write connection; without one the
    // write connection keeps counting commits out while the series is read. The caller's session
    // gives its connection back first: a request never holds two of the pool's at once (with
    // every connection held by a loading request, none would get its second). Its next reads
    // take a new snapshot. A load that fails fails the window: the table alone lacks what is
    // still queued.
    if (env_->writer) {
        rs.End();
        return env_->writer->LoadSeries(ctx, Id, after, t);
    }
    return LoadRecent(ctx, env_->db, *env_->recent, Id, after, t);
}

Status senderObject::ensureSeries(const core::Context& ctx, db::ReadSession& rs) const {
    RecentCounts* recent = env_->recent;
    if (!recent || ctx.Err() || Id.empty()) return Ok();
    const int64_t t = windowAt_ ? *windowAt_ : now();
    const int64_t after = rawWindowAfter(t);
    if (recent->Covers(Id, after)) return Ok();
    return loadSeries(ctx, rs, after, t);
}

Result<MessagesStatItem> senderObject::rawCounts(const core::Context& ctx, db::ReadSession& rs, int64_t after,
                                                 const MessagesStat* hourly) const {
    bool byRecipients = env_->limits->GetLimitMode() == LimitModeByRecipients;
    int64_t ham = 0, spam = 0;
    if (auto sums = VQ_TRY(recentCounts(ctx, rs, after, hourly))) {
        ham = byRecipients ? sums->HamCountByRecipients : sums->HamCountBySenders;
        spam = byRecipients ? sums->SpamCountByRecipients : sums->SpamCountBySenders;
    } else {
        auto rd = VQ_TRY(rs.Tx(ctx));
        VQ_TRY(rd->QueryRow(ctx, byRecipients ? kRawByRecipients : kRawBySenders, Id, after).Scan(ham, spam));
    }
    MessagesStatItem item;
    if (byRecipients) {
        item.HamCountByRecipients = ham;
        item.SpamCountByRecipients = spam;
    } else {
        item.HamCountBySenders = ham;
        item.SpamCountBySenders = spam;
    }
    return item;
}

Status senderObject::populateInfo(const core::Context& ctx, TimePeriod p) {
    db::ReadSession rs(env_->db);
    return populateInfo(ctx, p, rs);
}

Status senderObject::populateInfo(const core::Context& ctx, TimePeriod p, db::ReadSession& rs) {
    if (p == PeriodNone || populatedSet.contains(p)) return Ok();
    int64_t t = p == PeriodAllTheTime && windowAt_ ? *windowAt_ : now();
    int64_t today = floorDiv(t, kDay) * kDay;
    switch (p) {
        case PeriodAllTheTime: {
            if (!populatedSet.contains(PeriodDaily)) {
                auto daily = VQ_TRY(aggregator::GetDailyAggregationStatForSenderObject(ctx, rs,
                                                                                      *env_->aggregations, Id, Type));
                populatedSet[PeriodDaily] = *daily;
            }
            if (!populatedSet.contains(PeriodHourlyToday)) {
                VQ_TRY(ensureSeries(ctx, rs));
                populatedSet[PeriodHourlyToday] = VQ_TRY(
                    aggregator::GetHourlyAggregationStatForSenderObject(ctx, rs, t, Id, Type));
            }
            if (!populatedSet.contains(PeriodSincePreviousHour)) {
                MessagesStat raw;
                raw.sum = VQ_TRY(rawCounts(ctx, rs, rawWindowAfter(t), &populatedSet[PeriodHourlyToday]));
                populatedSet[PeriodSincePreviousHour] = std::move(raw);
            }
            MessagesStat all;
            all.sum = MessagesStatItem{};
            all.PeriodStats = populatedSet[PeriodDaily].PeriodStats;
            // A period begun before midnight may read after the midnight fold: its day is then
            // a daily row, whose hours (the raw ones kept for the rate window among them) are
            // gone from the other parts or counted in it already. Either the day's own row or
            // its hours and raw rows, never both nor neither.
            if (!all.PeriodStats.contains(today)) {
                MessagesStatItem todayItem = populatedSet[PeriodHourlyToday].GetSum();
                todayItem += populatedSet[PeriodSincePreviousHour].GetSum();
                all.PeriodStats[today] = todayItem;
            }
            populatedSet[PeriodAllTheTime] = std::move(all);
            return Ok();
        }
        case PeriodLastHour: {
            MessagesStat raw;
            raw.sum = VQ_TRY(rawCounts(ctx, rs, t - kHour, nullptr));
            populatedSet[PeriodLastHour] = std::move(raw);
            return Ok();
        }
        case PeriodMinTimestamp: {
            auto rd = VQ_TRY(rs.Tx(ctx));
            std::string sql =
                fmt::format("SELECT COALESCE(MIN(CAST(strftime('%s', day) AS INTEGER)), 0) FROM '{}' WHERE id = ?", DailyTable(Type));
            int64_t first = 0;
            VQ_TRY(rd->QueryRow(ctx, sql, Id).Scan(first));
            minTimestamp = first;
            return Ok();
        }
        default: return Ok();
    }
}

int64_t senderObject::countOf(TimePeriod p, bool spam) const {
    LimitMode mode = env_->limits->GetLimitMode();
    // Readers never store into the object, not even a total: a read is a read on every thread.
    if (auto it = populatedSet.find(p); it != populatedSet.end()) return it->second.Sum().GetCount(spam, mode);
    if (p != PeriodAllTheTime) return 0;
    int64_t total = 0;
    for (TimePeriod part : {PeriodDaily, PeriodHourlyToday, PeriodSincePreviousHour})
        if (auto it = populatedSet.find(part); it != populatedSet.end())
            total = SaturatingAdd(total, it->second.Sum().GetCount(spam, mode));
    return total;
}

int64_t senderObject::GetHamMessages(TimePeriod p) const { return countOf(p, false); }
int64_t senderObject::GetSpamMessages(TimePeriod p) const { return countOf(p, true); }

const MessagesStat* senderObject::GetStat(TimePeriod p) const {
    auto it = populatedSet.find(p);
    return it == populatedSet.end() ? nullptr : &it->second;
}

}  // namespace vq::models::am
