// Period statistics of a sender object: the raw rows of so_stats joined with the hourly and
// daily aggregates so that every message is counted once.
#include <fmt/format.h>

#include "core/gofmt.h"

#include "models/am/aggregator/aggregator.h"
#include "models/am/base.h"
#include "models/am/counting_writer.h"
#include "models/am/recent_counts.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/sql_sums.h"

namespace vq::models::am {

using namespace constants;
using core::Error;
using core::Fail;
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
// The same by UTC day, for period 1's raw part, which reaches into the finished day until the
// midnight fold has committed.
const char* const kRawDaysByRecipients =
    "SELECT timestamp - (timestamp % 86400 + 86400) % 86400 AS day, " VQ_SATURATING_SUM("ham_count") ", "
    VQ_SATURATING_SUM("spam_count") " FROM so_stats WHERE so_id = ? AND timestamp > ? GROUP BY day";
const char* const kRawDaysBySenders =
    "SELECT timestamp - (timestamp % 86400 + 86400) % 86400 AS day, COALESCE(SUM(ham_count != 0), 0), "
    "COALESCE(SUM(spam_count != 0), 0) FROM so_stats WHERE so_id = ? AND timestamp > ? GROUP BY day";

// The object's raw rows stamped before the newest fold's end that no fold has counted (committed
// after it; the midnight fold's kept rows are counted), by UTC day. Read only while the marks say
// there are such rows: it walks the kept rows of the object.
#define VQ_KEPT_MARK(name) "COALESCE((SELECT value FROM so_aggregation_marks WHERE name = '" name "'), 0)"
#define VQ_LATE_RAW(sums)                                                                                  \
    "SELECT timestamp - (timestamp % 86400 + 86400) % 86400 AS day, " sums                                  \
    " FROM so_stats WHERE so_id = ? AND timestamp < ? AND NOT (timestamp >= " VQ_KEPT_MARK("kept_from")     \
    " AND timestamp < " VQ_KEPT_MARK("kept_to") " AND id <= " VQ_KEPT_MARK("kept_upto_id") ") GROUP BY day"
const char* const kLateByRecipients =
    VQ_LATE_RAW(VQ_SATURATING_SUM("ham_count") ", " VQ_SATURATING_SUM("spam_count"));
const char* const kLateBySenders = VQ_LATE_RAW("COALESCE(SUM(ham_count != 0), 0), COALESCE(SUM(spam_count != 0), 0)");

// The two counts of the mode, the other two left 0.
MessagesStatItem ofMode(bool byRecipients, int64_t ham, int64_t spam) {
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
MessagesStatItem ofMode(bool byRecipients, const MessagesStatItem& all) {
    return byRecipients ? ofMode(true, all.HamCountByRecipients, all.SpamCountByRecipients)
                        : ofMode(false, all.HamCountBySenders, all.SpamCountBySenders);
}

// Adds the (day, ham, spam) rows of one of the by-day statements above to raw.
Status addRowsByDay(const core::Context& ctx, db::ReadSession& rs, const char* sql, const std::string& id,
                    int64_t bound, bool byRecipients, MessagesStat& raw) {
    auto rd = VQ_TRY(rs.Tx(ctx));
    auto rows = VQ_TRY(rd->Query(ctx, sql, id, bound));
    for (;;) {
        if (!VQ_TRY(rows.Next())) break;
        int64_t day = 0, ham = 0, spam = 0;
        VQ_TRY(rows.Scan(day, ham, spam));
        raw.PeriodStats[day] += ofMode(byRecipients, ham, spam);
    }
    raw.sum = raw.Total();
    return Ok();
}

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
    return ofMode(byRecipients, ham, spam);
}

Status senderObject::addLateRows(const core::Context& ctx, db::ReadSession& rs, int64_t foldedBefore,
                                 MessagesStat& raw) const {
    const bool byRecipients = env_->limits->GetLimitMode() == LimitModeByRecipients;
    return addRowsByDay(ctx, rs, byRecipients ? kLateByRecipients : kLateBySenders, Id, foldedBefore, byRecipients, raw);
}

Result<MessagesStat> senderObject::rawPartByDay(const core::Context& ctx, db::ReadSession& rs, int64_t after,
                                                const MessagesStat* hourly) const {
    const bool byRecipients = env_->limits->GetLimitMode() == LimitModeByRecipients;
    MessagesStat raw;
    RecentCounts* recent = env_->recent;
    const int64_t t = now();
    if (recent && !ctx.Err() && after >= t - RecentCounts::kHorizon) {
        int64_t from = after;
        if (hourly)
            for (const auto& [hourStart, _] : hourly->PeriodStats)
                if (hourStart >= after) from = std::max(from, hourStart + kHour - 1);
        // Only a series there already: one loaded now would be read after this snapshot, and
        // lack the rows of a fold committed since, which the hourly part read here lacks too.
        if (auto rest = recent->After(Id, from, t)) {
            // Day by day, each the rows after its start taken from those after the previous one.
            int64_t day = floorDiv(from + 1, kDay) * kDay;
            for (int64_t next = day + kDay; next <= t; day = next, next += kDay) {
                auto later = recent->After(Id, next - 1, t);
                if (!later) break;
                MessagesStatItem of = *rest;
                of -= *later;
                if (!of.IsZero()) raw.PeriodStats[day] = ofMode(byRecipients, of);
                rest = later;
            }
            if (!rest->IsZero()) raw.PeriodStats[day] = ofMode(byRecipients, *rest);
            raw.sum = raw.Total();
            return raw;
        }
    }
    VQ_TRY(addRowsByDay(ctx, rs, byRecipients ? kRawDaysByRecipients : kRawDaysBySenders, Id, after, byRecipients, raw));
    return raw;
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
            // The series first, since a load ends the session's snapshot: the marks and the three
            // parts are then read in one, where each count is in exactly one of them.
            if (!populatedSet.contains(PeriodHourlyToday)) VQ_TRY(ensureSeries(ctx, rs));
            std::optional<MarksAhead> ahead;
            ahead.swap(marksTaken_);
            if (!ahead) {
                const uint64_t generation = env_->aggregations->Generation();
                auto read = aggregator::ReadAggregationMarks(ctx, rs);
                if (!read)
                    return Fail(Error::WrapText(read.error(), fmt::format("failed to get daily aggregation for {} {}: {}",
                                                                          String(Type), core::Quote(Id),
                                                                          read.error().Message())));
                ahead = MarksAhead{*read, generation};
            }
            const aggregator::AggregationMarks* marks = &ahead->marks;
            const uint64_t generation = ahead->generation;
            if (!populatedSet.contains(PeriodDaily)) {
                auto daily = VQ_TRY(aggregator::GetDailyAggregationStatForSenderObject(
                    ctx, rs, *env_->aggregations, Id, Type, marks->dailyVersion, generation));
                populatedSet[PeriodDaily] = *daily;
            }
            if (!populatedSet.contains(PeriodHourlyToday))
                populatedSet[PeriodHourlyToday] = VQ_TRY(
                    aggregator::GetHourlyAggregationStatForSenderObject(ctx, rs, t, Id, Type));
            if (!populatedSet.contains(PeriodSincePreviousHour)) {
                // From where the newest fold in this snapshot ended, whatever the clock says: the
                // rows before it are in the hourly or daily part, those from it on only raw. A
                // database without that mark (no fold since it was upgraded) was folded by the
                // clock.
                const int64_t after = marks->foldedBefore ? *marks->foldedBefore - 1 : rawWindowAfter(t);
                MessagesStat raw = VQ_TRY(rawPartByDay(ctx, rs, after, &populatedSet[PeriodHourlyToday]));
                if (marks->lateRows && marks->foldedBefore) VQ_TRY(addLateRows(ctx, rs, *marks->foldedBefore, raw));
                populatedSet[PeriodSincePreviousHour] = std::move(raw);
            }
            // Each part's counts under the day they were counted on: the finished day is its
            // hours and raw rows until the midnight fold commits, and its daily row after.
            MessagesStat all;
            all.sum = MessagesStatItem{};
            all.PeriodStats = populatedSet[PeriodDaily].PeriodStats;
            for (const auto& [hour, item] : populatedSet[PeriodHourlyToday].PeriodStats)
                all.PeriodStats[floorDiv(hour, kDay) * kDay] += item;
            for (const auto& [day, item] : populatedSet[PeriodSincePreviousHour].PeriodStats) all.PeriodStats[day] += item;
            all.PeriodStats.try_emplace(today);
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
