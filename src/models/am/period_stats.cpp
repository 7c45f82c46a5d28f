// Period statistics of a sender object: the raw rows of so_stats joined with the hourly and
// daily aggregates so that every message is counted once.
#include <fmt/format.h>

#include "models/am/aggregator/aggregator.h"
#include "models/am/base.h"
#include "models/am/counting_writer.h"
#include "models/am/recent_counts.h"
#include "models/am/serverlimits/serverlimits.h"

namespace vq::models::am {

using namespace constants;
using core::Ok;
using core::Result;
using core::Status;

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

const char* const kRawByRecipients =
    "SELECT COALESCE(SUM(ham_count), 0), COALESCE(SUM(spam_count), 0) FROM so_stats WHERE so_id = ? AND timestamp > ?";
const char* const kRawBySenders =
    "SELECT COALESCE(SUM(ham_count != 0), 0), COALESCE(SUM(spam_count != 0), 0) FROM so_stats "
    "WHERE so_id = ? AND timestamp > ?";

}  // namespace

std::optional<MessagesStatItem> senderObject::recentCounts(const core::Context& ctx, db::ReadSession& rs,
                                                          int64_t after) const {
    RecentCounts* recent = env_->recent;
    // An ended request fails its window as the table's read would.
    if (!recent || ctx.Err()) return std::nullopt;
    const int64_t t = now();
    if (after < t - RecentCounts::kHorizon) return std::nullopt;
    auto sums = recent->After(Id, after, t);
    // A failed load costs only the speed: the window is summed from the table instead.
    if (!sums) {
        // With a counting writer the series is read from the read pool, so a verdict never waits
        // behind a compaction holding the write connection; without one the write connection
        // keeps counting commits out while the series is read. The caller's session gives its
        // connection back first: a request never holds two of the pool's at once (with every
        // connection held by a loading request, none would get its second). Its next reads take a
        // new snapshot, which the hour check below keeps consistent with the series.
        Status st = Ok();
        if (env_->writer) {
            rs.End();
            st = env_->writer->LoadSeries(ctx, Id, after, t);
        } else {
            st = LoadRecent(ctx, env_->db, *recent, Id, after, t);
        }
        if (st) sums = recent->After(Id, after, t);
    }
    // A fold that has committed by now deletes the raw rows before the start of the previous
    // hour and puts them in the hourly table. Once that start is past the window's, the series
    // (which keeps those rows) and the snapshot the hourly part was read from may disagree on
    // which side the folded rows are: the snapshot answers for both.
    if (sums && floorDiv(now(), kHour) * kHour - kHour > after) return std::nullopt;
    return sums;
}

Result<MessagesStatItem> senderObject::rawCounts(const core::Context& ctx, db::ReadSession& rs, int64_t after) const {
    bool byRecipients = env_->limits->GetLimitMode() == LimitModeByRecipients;
    int64_t ham = 0, spam = 0;
    if (auto sums = recentCounts(ctx, rs, after)) {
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
    int64_t t = now();
    int64_t today = floorDiv(t, kDay) * kDay;
    switch (p) {
        case PeriodAllTheTime: {
            if (!populatedSet.contains(PeriodDaily)) {
                auto daily = VQ_TRY(aggregator::GetDailyAggregationStatForSenderObject(ctx, rs,
                                                                                      *env_->aggregations, Id, Type));
                populatedSet[PeriodDaily] = *daily;
            }
            if (!populatedSet.contains(PeriodHourlyToday))
                populatedSet[PeriodHourlyToday] = VQ_TRY(
                    aggregator::GetHourlyAggregationStatForSenderObject(ctx, rs, *env_->clock, Id, Type));
            if (!populatedSet.contains(PeriodSincePreviousHour)) {
                int64_t hour = (t - today) / kHour;
                int64_t start = hour > 0 ? today + (hour - 1) * kHour : today;
                MessagesStat raw;
                raw.sum = VQ_TRY(rawCounts(ctx, rs, start));
                populatedSet[PeriodSincePreviousHour] = std::move(raw);
            }
            MessagesStat all;
            all.sum = MessagesStatItem{};
            all.PeriodStats = populatedSet[PeriodDaily].PeriodStats;
            MessagesStatItem todayItem = populatedSet[PeriodHourlyToday].GetSum();
            todayItem += populatedSet[PeriodSincePreviousHour].GetSum();
            all.PeriodStats[today] = todayItem;
            populatedSet[PeriodAllTheTime] = std::move(all);
            return Ok();
        }
        case PeriodLastHour: {
            MessagesStat raw;
            raw.sum = VQ_TRY(rawCounts(ctx, rs, t - kHour));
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
        if (auto it = populatedSet.find(part); it != populatedSet.end()) total += it->second.Sum().GetCount(spam, mode);
    return total;
}

int64_t senderObject::GetHamMessages(TimePeriod p) const { return countOf(p, false); }
int64_t senderObject::GetSpamMessages(TimePeriod p) const { return countOf(p, true); }

const MessagesStat* senderObject::GetStat(TimePeriod p) const {
    auto it = populatedSet.find(p);
    return it == populatedSet.end() ? nullptr : &it->second;
}

}  // namespace vq::models::am
