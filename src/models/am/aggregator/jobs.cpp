#include "models/am/aggregator/jobs.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helpers/timeutil.h"
#include "instr/log/log.h"
#include "models/am/sql_sums.h"

namespace vq::models::am::aggregator {

namespace log = instr::log;
using namespace constants;
using core::Fail;
using core::Ok;
using core::Status;

namespace {

constexpr auto kStepDeadline = std::chrono::seconds(1200);
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// Daily rows older than today minus this many days are deleted.
constexpr int64_t kDailyRetentionDays = 29;

// Hours of a backlog folded one by one; older rows are folded in the first step.
constexpr int64_t kBacklogSteps = 48;

// After the midnight pass, yesterday's counts committed since (queued by another process, or
// answered across midnight) are looked for this often and added to its daily rows, until this
// many seconds past midnight: the finished day is whole within seconds, not at the 01:00 run.
constexpr auto kLateFoldEvery = std::chrono::seconds(2);
constexpr int64_t kLateFoldsUntil = 13;

constexpr SoType kTypes[] = {SoTypeAccount, SoTypeDomain, SoTypeSenderEmail, SoTypeScript};

int64_t floorTo(int64_t t, int64_t unit) { return t - ((t % unit) + unit) % unit; }

// "YYYY-MM-DD" of unix seconds, UTC: the form date() gives and the daily tables store.
std::string dateText(int64_t t) {
    return helpers::FormatStoredDateTime(core::SysTime(std::chrono::seconds(t))).substr(0, 10);
}

// The counters of a group of raw rows, and what a group adds to the row that holds its key
// already: a row committed after the fold of its hour (stamped before the verdict waited for
// room, or queued by another process after its fold) is counted by the next one.
constexpr const char* kGroupCounts =
    "COUNT(CASE WHEN s.ham_count != 0 THEN 1 END), COUNT(CASE WHEN s.spam_count != 0 THEN 1 END),\n"
    "\t" VQ_SATURATING_SUM("s.ham_count") ", " VQ_SATURATING_SUM("s.spam_count") "\n";
constexpr const char* kAddToExisting =
    VQ_SATURATING_ADD("ham_count_by_senders") ",\n\t" VQ_SATURATING_ADD("spam_count_by_senders") ",\n\t"
    VQ_SATURATING_ADD("ham_count_by_recipients") ",\n\t" VQ_SATURATING_ADD("spam_count_by_recipients");
// The raw rows a fold takes: those before its bound, of the table's objects, but for the rows a
// midnight fold has counted already and kept for the rate window (arguments: the bound, then
// the kept rows' from, to and highest id).
constexpr const char* kFoldedRaw =
    "FROM so_stats s\n"
    "WHERE s.timestamp < ? AND s.so_id IN (SELECT id FROM '{1}')\n"
    "\tAND NOT (s.timestamp >= ? AND s.timestamp < ? AND s.id <= ?)\n";

// Groups of a day the midnight fold has not made daily rows of yet, and of an (object, day) without
// a daily row, go to the hours (the argument after the raw rows': the start of the first day
// without daily rows).
std::string hourlyFold(SoType t) {
    return fmt::format(
        fmt::runtime(std::string("INSERT INTO '{0}' (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                                 "ham_count_by_recipients, spam_count_by_recipients)\n"
                                 "SELECT s.so_id, strftime('%Y-%m-%d %H:00:00', datetime(s.timestamp, 'unixepoch')) AS hour,\n\t") +
                     kGroupCounts + kFoldedRaw +
                     "\tAND s.timestamp >= ?\n"
                     "\tAND NOT EXISTS (SELECT 1 FROM '{2}' d WHERE d.id = s.so_id AND d.day = date(s.timestamp, 'unixepoch'))\n"
                     "GROUP BY s.so_id, hour\n"
                     "ON CONFLICT (id, datetime) DO UPDATE SET " + kAddToExisting),
        HourlyTable(t), ObjectTable(t), DailyTable(t));
}

// Groups of a day whose daily row exists (its hours were folded into it already) are added to
// that row, and those of a day the midnight fold has made daily rows of start the object's row
// for that day, as that fold would have: an hourly row of a finished day would wait a day for
// its daily row, and the next daily run would find its day taken.
std::string lateDailyFold(SoType t) {
    return fmt::format(
        fmt::runtime(std::string("INSERT INTO '{2}' (id, day, ham_count_by_senders, spam_count_by_senders, "
                                 "ham_count_by_recipients, spam_count_by_recipients)\n"
                                 "SELECT s.so_id, date(s.timestamp, 'unixepoch') AS row_day,\n\t") +
                     kGroupCounts + kFoldedRaw +
                     "\tAND (s.timestamp < ?\n"
                     "\t\tOR EXISTS (SELECT 1 FROM '{2}' d WHERE d.id = s.so_id AND d.day = date(s.timestamp, 'unixepoch')))\n"
                     "GROUP BY s.so_id, row_day\n"
                     "ON CONFLICT (id, day) DO UPDATE SET " + kAddToExisting),
        HourlyTable(t), ObjectTable(t), DailyTable(t));
}

// The raw rows the last midnight fold counted and kept: stamped in [from, to), id up to uptoId;
// the end of the newest committed fold (0: none recorded); the start of the first day the
// midnight fold has not made daily rows of (0: none recorded).
struct KeptRows {
    int64_t from = 0, to = 0, uptoId = 0;
    int64_t foldedBefore = 0, dailyBefore = 0;
    bool lateRows = false;
};

core::Result<KeptRows> readKept(const core::Context& ctx, db::sql::Tx& tx) {
    KeptRows k;
    auto rows = VQ_TRY(tx.Query(ctx, "SELECT name, value FROM so_aggregation_marks WHERE name IN "
                                     "('kept_from', 'kept_to', 'kept_upto_id', 'folded_before', 'daily_before', 'late_rows')"));
    for (;;) {
        if (!VQ_TRY(rows.Next())) break;
        std::string name;
        int64_t value = 0;
        VQ_TRY(rows.Scan(name, value));
        if (name == "kept_from") k.from = value;
        else if (name == "kept_to") k.to = value;
        else if (name == "kept_upto_id") k.uptoId = value;
        else if (name == "folded_before") k.foldedBefore = value;
        else if (name == "daily_before") k.dailyBefore = value;
        else k.lateRows = value != 0;
    }
    return k;
}

constexpr const char* kSetMark =
    "INSERT INTO so_aggregation_marks (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value";
constexpr const char* kMoveDailyVersion =
    "INSERT INTO so_aggregation_marks (name, value) VALUES ('daily_version', 1) "
    "ON CONFLICT (name) DO UPDATE SET value = value + 1";

std::string dailyFold(SoType t) {
    return fmt::format(
        "INSERT OR IGNORE INTO '{0}' (id, day, ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients)\n"
        "SELECT id, date(datetime) AS day, " VQ_SATURATING_SUM("ham_count_by_senders") ", "
        VQ_SATURATING_SUM("spam_count_by_senders") ",\n"
        "\t" VQ_SATURATING_SUM("ham_count_by_recipients") ", " VQ_SATURATING_SUM("spam_count_by_recipients") "\n"
        "FROM '{1}'\n"
        "WHERE date(datetime) < ?\n"
        "GROUP BY id, day",
        DailyTable(t), HourlyTable(t));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ';';
        out += p;
    }
    return out;
}

// Runs fn with a child context that has the step's deadline, cancelling it afterwards.
template <typename Fn>
Status withStepDeadline(const core::Context& ctx, Fn&& fn) {
    auto [stepCtx, cancel] = core::Context::WithTimeout(ctx, kStepDeadline);
    Status st = fn(stepCtx);
    cancel();
    return st;
}

}  // namespace

AggregationJobs::AggregationJobs(db::Handles db, std::shared_ptr<core::Clock> clock, AggregationCache& cache,
                                 FlushCounts flushCounts)
    : db_(std::move(db)), clock_(std::move(clock)), cache_(cache), flushCounts_(std::move(flushCounts)) {}

Status AggregationJobs::RunHourlyAggregation(const core::Context& ctx) { return runHourlyAggregation(ctx, -1); }

Status AggregationJobs::runHourlyAggregation(const core::Context& ctx, int hourOffset) {
    return hourlyPass(ctx, hourOffset, UnixNow(*clock_));
}

// Every boundary of a run comes from one reading of the clock: with a fresh "now" per
// statement, a pass that straddles the hour would delete an hour of raw rows it never folded.
// A backlog (the first run after a start, a day of raw rows) is folded an hour per transaction,
// oldest first: each step folds one hour and deletes its raw rows together, so every count is
// in exactly one table between the steps, and the counting writer waits for one hour's step at
// a time instead of the whole backlog.
Status AggregationJobs::hourlyPass(const core::Context& ctx, int hourOffset, int64_t now) {
    const int64_t foldBefore = floorTo(now, kHour) + hourOffset * kHour;
    const int64_t keepFrom = floorTo(now, kHour) - kHour;
    // One deadline for the whole pass, as when it was one transaction.
    return withStepDeadline(ctx, [&](const core::Context& stepCtx) -> Status {
        if (flushCounts_) {
            if (auto st = flushCounts_(stepCtx); !st) return Fail(Wrap(st.error(), "failed to commit the queued counts"));
        }
        std::optional<int64_t> oldest;
        {
            auto rd = VQ_TRY(db_.read());
            VQ_TRY(rd->QueryRow(stepCtx, "SELECT MIN(timestamp) FROM so_stats").Scan(oldest));
        }
        if (oldest) {
            // Rows older than two days (a long stop) go in one step, as they would all have.
            int64_t step = std::max(floorTo(*oldest, kHour) + kHour, foldBefore - kBacklogSteps * kHour);
            for (; step < foldBefore; step += kHour) VQ_TRY(foldStep(stepCtx, step, std::min(step, keepFrom)));
        }
        return foldStep(stepCtx, foldBefore, keepFrom);
    });
}

Status AggregationJobs::foldStep(const core::Context& ctx, int64_t foldBefore, int64_t deleteBefore) {
    auto wr = VQ_TRY(db_.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    const KeptRows kept = VQ_TRY(readKept(ctx, tx));
    bool dailyChanged = false;
    // Before any daily run recorded its day, only the days with rows of their own are finished.
    const int64_t finishedBefore = kept.dailyBefore > 0 ? kept.dailyBefore : std::numeric_limits<int64_t>::min();
    for (SoType t : kTypes) {
        auto late = tx.Exec(ctx, lateDailyFold(t), foldBefore, kept.from, kept.to, kept.uptoId, finishedBefore);
        if (!late) return Fail(Wrapf(late.error(), "failed to aggregate stat by day for {}/{}", ObjectTable(t), DailyTable(t)));
        db::LogRowsAffected(late, DailyTable(t), "insert");
        dailyChanged = dailyChanged || late->RowsAffected() > 0;
        auto r = tx.Exec(ctx, hourlyFold(t), foldBefore, kept.from, kept.to, kept.uptoId, finishedBefore);
        if (!r) return Fail(Wrapf(r.error(), "failed to aggregate stat by hour for {}/{}", ObjectTable(t), HourlyTable(t)));
        db::LogRowsAffected(r, HourlyTable(t), "insert");
    }
    if (dailyChanged) VQ_TRY(tx.Exec(ctx, kMoveDailyVersion));
    // The folds add to rows that exist, so a fold committed with its raw rows left in place would
    // count them again at the next run: without the delete nothing of the step is kept.
    auto del = tx.Exec(ctx, "DELETE FROM so_stats WHERE timestamp < ?", deleteBefore);
    if (!del)
        return Fail("hourly aggregation failed, errors: failed to clean so_stats after hourly aggregation: " +
                    del.error().Message());
    db::LogRowsAffected(del, "so_stats", "delete");
    if (kept.to > 0 && deleteBefore >= kept.to) {
        // The kept rows are gone. Their marks must go with them: rowids are reused once the
        // table empties, and a late row of that hour could then pass for one already counted.
        VQ_TRY(tx.Exec(ctx, kSetMark, "kept_from", 0));
        VQ_TRY(tx.Exec(ctx, kSetMark, "kept_to", 0));
        VQ_TRY(tx.Exec(ctx, kSetMark, "kept_upto_id", 0));
    }
    if (foldBefore > deleteBefore) {
        // The rows from deleteBefore on stay raw for the rate window, counted: every one there
        // now has an id up to the highest, and a row committed later a higher one.
        int64_t highest = 0;
        VQ_TRY(tx.QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) FROM so_stats").Scan(highest));
        VQ_TRY(tx.Exec(ctx, kSetMark, "kept_from", deleteBefore));
        VQ_TRY(tx.Exec(ctx, kSetMark, "kept_to", foldBefore));
        VQ_TRY(tx.Exec(ctx, kSetMark, "kept_upto_id", highest));
    }
    // Where the readers' raw part starts: every row stamped before it is folded now (or was
    // by a fold that reached further), with this step's rows and in the same commit. A step
    // that reaches less far (the hourly run beside the midnight one at a start) moves it back
    // over nothing.
    if (foldBefore > kept.foldedBefore) VQ_TRY(tx.Exec(ctx, kSetMark, "folded_before", foldBefore));
    // Every late row was stamped before the old end, which this step reaches: it is folded now.
    if (kept.lateRows && foldBefore >= kept.foldedBefore) VQ_TRY(tx.Exec(ctx, kSetMark, "late_rows", 0));
    if (auto st = tx.Commit(); !st) return Fail("hourly aggregation failed, errors: " + st.error().Message());
    return Ok();
}

Status AggregationJobs::RunDailyAggregation(const core::Context& ctx) {
    const int64_t now = UnixNow(*clock_);
    Status st = [&]() -> Status {
        const bool firstHourOfDay = floorTo(now, kDay) == floorTo(now, kHour);
        VQ_TRY(hourlyPass(ctx, firstHourOfDay ? 0 : -1, now));
        if (auto l = log::Instance(); l.Enabled(log::Level::Debug))
            l.Debug("daily aggregation: hourly aggregation finished successfully");
        return dailyStep(ctx, now);
    }();
    // Also after a failure: whatever was committed must be what the next daily read sees.
    cache_.Drop();
    if (st && floorTo(now, kDay) == floorTo(now, kHour)) return foldLateRowsOfYesterday(ctx, floorTo(now, kDay));
    return st;
}

Status AggregationJobs::foldLateRowsOfYesterday(const core::Context& ctx, int64_t today) {
    for (;;) {
        if (clock_->Sleep(ctx, kLateFoldEvery)) return Ok();
        const int64_t now = UnixNow(*clock_);
        // Past the hour the hourly run folds them in any case.
        if (now >= today + kHour) return Ok();
        VQ_TRY(withStepDeadline(ctx, [&](const core::Context& stepCtx) -> Status {
            if (flushCounts_) {
                if (auto st = flushCounts_(stepCtx); !st) return Fail(Wrap(st.error(), "failed to commit the queued counts"));
            }
            // The midnight fold marked every row it counted: a late one has a higher id. The
            // look is one range of ids, the fold only when there is something to add.
            int64_t late = 0;
            {
                auto rd = VQ_TRY(db_.read());
                VQ_TRY(rd->QueryRow(stepCtx,
                                    "SELECT EXISTS (SELECT 1 FROM so_stats WHERE id > COALESCE((SELECT value FROM "
                                    "so_aggregation_marks WHERE name = 'kept_upto_id'), 0) AND +timestamp < ?)",
                                    today)
                           .Scan(late));
            }
            if (late == 0) return Ok();
            return foldStep(stepCtx, today, today - kHour);
        }));
        cache_.Drop();
        if (now >= today + kLateFoldsUntil) return Ok();
    }
}

Status AggregationJobs::dailyStep(const core::Context& ctx, int64_t now) {
    const int64_t today = floorTo(now, kDay);
    const std::string todayText = dateText(today);
    const std::string yesterdayText = dateText(today - kDay);
    const std::string retentionText = dateText(today - kDailyRetentionDays * kDay);
    // Up to yesterday 23:00:00 inclusive; the rest of hour 23 goes with the 01:00 hourly run.
    const int64_t rawUpTo = today - kHour;
    return withStepDeadline(ctx, [&](const core::Context& stepCtx) -> Status {
        auto wr = VQ_TRY(db_.write());
        auto tx = VQ_TRY(wr->Begin(stepCtx));
        std::vector<std::string> errs;
        for (SoType t : kTypes) {
            auto r = tx.Exec(stepCtx, dailyFold(t), todayText);
            if (!r) {
                auto e = Wrapf(r.error(), "failed to aggregate stat by day for {}/{}", HourlyTable(t), DailyTable(t));
                if (errs.empty() || !r.error().Is(db::sql::ErrTxDone)) return Fail(e);
                // A delete before it failed and SQLite ended the transaction with it: that
                // failure is the cause worth reporting, this insert only found the end.
                errs.push_back(e.Message());
                return Fail(core::Error::WrapText(r.error(), "daily aggregation failed, errors: " + joined(errs)));
            }
            db::LogRowsAffected(r, DailyTable(t), "insert");
            auto del = tx.Exec(stepCtx, fmt::format("DELETE FROM '{}' WHERE day < ?", DailyTable(t)), retentionText);
            if (!del) errs.push_back(fmt::format("failed to clean {}: {}", DailyTable(t), del.error().Message()));
            db::LogRowsAffected(del, DailyTable(t), "delete");
        }
        if (auto v = tx.Exec(stepCtx, kMoveDailyVersion); !v)
            errs.push_back("failed to move the daily version on: " + v.error().Message());
        // The days before today have their daily rows now: a count of them that comes later
        // joins its object's row of the day, or starts it.
        if (auto d = tx.Exec(stepCtx,
                             "INSERT INTO so_aggregation_marks (name, value) VALUES ('daily_before', ?) "
                             "ON CONFLICT (name) DO UPDATE SET value = MAX(value, excluded.value)",
                             today);
            !d)
            errs.push_back("failed to record the daily rows' day: " + d.error().Message());
        // Only rows the midnight fold counted: one committed since, stamped on the old day,
        // is counted by the next hourly run.
        auto raw = tx.Exec(stepCtx,
                           "DELETE FROM so_stats WHERE timestamp <= ? AND id <= COALESCE("
                           "(SELECT value FROM so_aggregation_marks WHERE name = 'kept_upto_id'), 0)",
                           rawUpTo);
        if (!raw) errs.push_back("failed to clean so_stats after daily aggregation: " + raw.error().Message());
        db::LogRowsAffected(raw, "so_stats", "delete");
        for (SoType t : kTypes) {
            auto del = tx.Exec(stepCtx, fmt::format("DELETE FROM '{}' WHERE date(datetime) <= ?", HourlyTable(t)),
                               yesterdayText);
            if (!del)
                errs.push_back(
                    fmt::format("failed to clean {} after daily aggregation: {}", HourlyTable(t), del.error().Message()));
            db::LogRowsAffected(del, HourlyTable(t), "delete");
        }
        if (auto st = tx.Commit(); !st) errs.push_back(st.error().Message());
        if (!errs.empty()) return Fail("daily aggregation failed, errors: " + joined(errs));
        return Ok();
    });
}

}  // namespace vq::models::am::aggregator
