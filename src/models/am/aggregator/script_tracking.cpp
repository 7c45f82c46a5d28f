/*
 * Sums raw ham and spam rows into one row per hour, account and script, and keeps its place by the
 * newest hour found in the hourly table instead of a separate cursor. A run commits queued counts,
 * works out the hours still to fold, then reads and upserts them one by one. Folding, a gap marker
 * if no hour had counts, and trimming share one transaction, so the position moves only together
 * with the totals it stands for. The order matters because the upsert adds to stored counts.
 */
#include "models/am/aggregator/script_tracking.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "helpers/timeutil.h"

namespace vq::models::am::aggregator {

namespace log = instr::log;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
using core::SysTime;
using std::chrono::hours;

namespace {

// A longer backlog is spread over runs: 200 hours with counts in each take 72, 72 and 56.
constexpr int kMaxHoursPerRun = 72;
constexpr auto kRunDeadline = std::chrono::seconds(600);
// Raw rows this far behind the position are folded for good.
constexpr auto kRawKeptBehindPosition = hours(72);
// Pushed hourly rows older than this have reached the statistics server long ago.
constexpr auto kPushedHourlyKept = hours(24 * 30);

// The first parameter is only echoed back as the datetime column; the other two bound the hour,
// start included and end excluded, so a row stamped 14:00:00 counts in hour 14 and not in 13.
// Groups whose sums are both zero are dropped and leave no hourly row.
const char* const kHourTotals =
    "SELECT ? as datetime, account_name, script_name, SUM(ham) as ham_count, SUM(spam) as spam_count\n"
    "\tFROM script_message_tracking\n"
    "\tWHERE created_at >= ? AND created_at < ?\n"
    "\tGROUP BY account_name, script_name\n"
    "\tHAVING ham_count > 0 OR spam_count > 0";
// A conflict adds to the stored counts instead of replacing them: folding an hour with 5 ham twice
// would store 10. Callers therefore start after the stored position.
const char* const kUpsertHour =
    "INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name, ham_count, spam_count, pushed)\n"
    "\tVALUES (?, ?, ?, ?, ?, 0)\n"
    "\tON CONFLICT(datetime, account_name, script_name) DO UPDATE SET\n"
    "\t\tham_count = ham_count + excluded.ham_count,\n"
    "\t\tspam_count = spam_count + excluded.spam_count";
// MIN over no rows is NULL; COALESCE turns it into an empty text, which the caller reads as no
// further data.
const char* const kNextData = "SELECT COALESCE(MIN(created_at), '') FROM script_message_tracking WHERE created_at >= ?";
// The marker has zero counts and exists for its datetime, which kPosition sees like that of any
// other row. It is stored as pushed, so kTrimPushed can remove it later. Writing the same marker
// again changes nothing.
const char* const kInsertMarker =
    "INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name, ham_count, spam_count, pushed) "
    "VALUES (?, '__gap_marker__', '__gap_marker__', 0, 0, 1) "
    "ON CONFLICT(datetime, account_name, script_name) DO UPDATE SET datetime = excluded.datetime";
const char* const kPosition = "SELECT MAX(datetime) FROM script_message_tracking_hourly";
const char* const kTrimRaw = "DELETE FROM script_message_tracking WHERE created_at < ?";
const char* const kTrimPushed = "DELETE FROM script_message_tracking_hourly WHERE pushed = 1 AND datetime < ?";

SysTime hourOf(SysTime t) { return std::chrono::floor<hours>(t); }
std::string text(SysTime t) { return helpers::FormatStoredDateTime(t); }

}  // namespace

ScriptTrackingAggregation::ScriptTrackingAggregation(db::Handles db, std::shared_ptr<core::Clock> clock,
                                                     FlushCounts flushCounts)
    : db_(std::move(db)),
      clock_(std::move(clock)),
      flushCounts_(std::move(flushCounts)),
      logger_(log::Instance().With({log::String("component", "ScriptTrackingAggregation")})) {}

// MAX over an empty table is NULL, so the rows are counted first and an empty table returns no
// hour. A marker's hour is returned like a real one.
Result<std::optional<SysTime>> ScriptTrackingAggregation::getLastAggregatedHour(const core::Context& ctx) {
    auto rd = VQ_TRY(db_.read());
    int64_t count = 0;
    VQ_TRY(rd->QueryRow(ctx, "SELECT COUNT(*) FROM script_message_tracking_hourly").Scan(count));
    if (count == 0) return std::optional<SysTime>{};
    std::string last;
    VQ_TRY(rd->QueryRow(ctx, kPosition).Scan(last));
    return std::optional<SysTime>(VQ_TRY(helpers::ParseStoredDateTime(last)));
}

Result<std::optional<SysTime>> ScriptTrackingAggregation::getEarliestScriptTrackingRecord(const core::Context& ctx) {
    auto rd = VQ_TRY(db_.read());
    std::string earliest;
    VQ_TRY(rd->QueryRow(ctx, "SELECT COALESCE(MIN(created_at), '') FROM script_message_tracking").Scan(earliest));
    if (earliest.empty()) return std::optional<SysTime>{};
    return std::optional<SysTime>(VQ_TRY(helpers::ParseStoredDateTime(earliest)));
}

Status ScriptTrackingAggregation::RunScriptTrackingAggregation(const core::Context& ctx) {
    // One reading of the clock for the whole run, so its end and its gap marker agree.
    const SysTime now = clock_->Now();
    // The last full hour: at 14:37 this is 13:00. Hour 14 is left out because it is still
    // gathering counts.
    SysTime end = hourOf(now - hours(1));
    // This comes before any hour is read, since a later run starts past the folded hours and would
    // not pick up counts committed afterwards. A failure ends the run with nothing folded.
    if (flushCounts_) {
        if (auto st = flushCounts_(ctx); !st) return Fail(Wrap(st.error(), "failed to commit the queued counts"));
    }

    SysTime first;
    auto last = getLastAggregatedHour(ctx);
    if (!last) return Fail(Wrap(last.error(), "failed to get last aggregated hour"));
    if (*last) {
        // The hour at the position is already in the table, so folding resumes one hour later.
        first = **last + hours(1);
    } else {
        auto earliest = getEarliestScriptTrackingRecord(ctx);
        if (!earliest) return Fail(Wrap(earliest.error(), "failed to get earliest script tracking record"));
        if (!*earliest) {
            if (logger_.Enabled(log::Level::Debug)) logger_.Debug("no data in script_message_tracking table");
            return Ok();
        }
        first = hourOf(**earliest);
        logger_.Info("starting script tracking aggregation from earliest record",
                     {log::Time("earliest_record", **earliest), log::Time("starting_from", first - hours(1))});
    }
    if (logger_.Enabled(log::Level::Debug))
        logger_.Debug("starting script tracking hourly aggregation",
                      {log::Time("start_time", first), log::Time("end_time", end)});
    // With position 13:00 at 14:37, first is 14:00 and end 13:00. Such a run returns before the
    // transaction, so it trims nothing either.
    if (first > end) {
        if (logger_.Enabled(log::Level::Debug)) logger_.Debug("no new hours to aggregate for script tracking");
        return Ok();
    }
    // Both ends are included, hence the 1 added. From day 1 00:00 to day 5 00:00 is 97 hours, so
    // end becomes day 4 00:00. The loop's own count stops it at day 3 23:00, which leaves end as
    // the first hour not looked at, where the search for later data begins.
    if ((end - first) / hours(1) + 1 > kMaxHoursPerRun) {
        end = first + hours(kMaxHoursPerRun);
        logger_.Info("limiting aggregation to prevent long processing",
                     {log::Int("max_hours", kMaxHoursPerRun), log::Time("adjusted_end_time", end)});
    }

    auto [runCtx, cancel] = core::Context::WithTimeout(ctx, kRunDeadline);
    // The lambda gathers every exit of the transaction in one place, so that cancel runs after
    // success and failure alike. A return before Commit stores none of the hours, and the next run
    // starts from the old position.
    Status st = [&, &runCtx = runCtx]() -> Status {
        auto wr = db_.write();
        if (!wr) return Fail(Wrap(wr.error(), "failed to begin transaction"));
        auto tx = (*wr)->Begin(runCtx);
        if (!tx) return Fail(Wrap(tx.error(), "failed to begin transaction"));
        int done = 0, withData = 0;
        for (SysTime h = first; h <= end && done < kMaxHoursPerRun; h += hours(1)) {
            auto had = aggregateScriptTrackingHour(runCtx, *tx, h);
            if (!had)
                return Fail(Wrapf(had.error(), "failed to aggregate script tracking hour {}", core::GoTimeString(h, true)));
            ++done;
            if (*had) ++withData;
            if (done % 24 == 0)
                logger_.Info("script tracking aggregation progress",
                             {log::Int("hours_processed", done), log::Time("current_hour", h)});
        }
        // Empty hours write no rows and so do not move the position. Without a marker, a gap
        // longer than the cap would make every later run scan the same empty hours. One hour with
        // counts is enough to move the position, so no marker is needed then.
        if (done > 0 && withData == 0)
            if (auto s = skipToNextData(runCtx, *tx, logger_, end, now); !s)
                return Fail(Wrap(s.error(), "failed to skip data gap"));
        // Runs inside the transaction so that it sees the position just written, by totals or by a
        // marker.
        VQ_TRY(trimBehindPosition(runCtx, *tx, now));
        if (auto s = tx->Commit(); !s)
            return Fail(Wrap(s.error(), "failed to commit script tracking aggregation transaction"));
        if (done > 0)
            logger_.Info("script tracking aggregation completed",
                         {log::Int("hours_processed", done), log::Int("hours_with_data", withData)});
        return Ok();
    }();
    cancel();
    return st;
}

// Returns false, and writes nothing, when the hour has no totals; the caller counts the true
// results to tell a gap from data.
Result<bool> ScriptTrackingAggregation::aggregateScriptTrackingHour(const core::Context& ctx, db::sql::Tx& tx,
                                                                    SysTime hour) {
    auto records = getScriptHourlyData(ctx, tx, hour, hour + hours(1));
    if (!records) return Fail(Wrap(records.error(), "failed to get script tracking hourly data"));
    if (records->empty()) {
        if (logger_.Enabled(log::Level::Debug))
            logger_.Debug("no script tracking data found for hour", {log::Time("hour", hour)});
        return false;
    }
    if (auto st = insertScriptHourlyRecords(ctx, tx, *records); !st)
        return Fail(Wrap(st.error(), "failed to insert script tracking hourly records"));
    if (logger_.Enabled(log::Level::Debug))
        logger_.Debug("successfully aggregated script tracking hour",
                      {log::Time("hour", hour), log::Int("records_count", static_cast<int64_t>(records->size()))});
    return true;
}

Result<std::vector<ScriptHourlyRecord>> ScriptTrackingAggregation::getScriptHourlyData(const core::Context& ctx,
                                                                                       db::sql::Tx& tx, SysTime from,
                                                                                       SysTime to) {
    const std::string fromText = text(from);
    // The start is bound twice, once as the echoed datetime and once as the lower bound.
    auto rows = VQ_TRY(tx.Query(ctx, kHourTotals, fromText, fromText, text(to)));
    std::vector<ScriptHourlyRecord> out;
    for (;;) {
        if (!VQ_TRY(rows.Next())) break;
        std::string dt;
        ScriptHourlyRecord r;
        VQ_TRY(rows.Scan(dt, r.AccountName, r.ScriptName, r.HamCount, r.SpamCount));
        r.DateTime = VQ_TRY(helpers::ParseStoredDateTime(dt));
        out.push_back(std::move(r));
    }
    return out;
}

// One prepared statement serves all records. The first failure stops the loop, and the caller then
// leaves without committing the earlier ones.
Status ScriptTrackingAggregation::insertScriptHourlyRecords(const core::Context& ctx, db::sql::Tx& tx,
                                                            const std::vector<ScriptHourlyRecord>& records) {
    auto stmt = VQ_TRY(tx.Prepare(ctx, kUpsertHour));
    for (const auto& r : records) {
        auto res = stmt.Exec(ctx, text(r.DateTime), r.AccountName, r.ScriptName, r.HamCount, r.SpamCount);
        if (!res)
            return Fail(Wrapf(res.error(), "failed to insert script tracking record for {}/{}", r.AccountName,
                              r.ScriptName));
        db::LogRowsAffected(res, "script_message_tracking_hourly", "insert");
    }
    return Ok();
}

// Writes the marker that the next run resumes after. The marker is not earlier than the position
// this run started from, because end is at least one hour past it.
Status ScriptTrackingAggregation::skipToNextData(const core::Context& ctx, db::sql::Tx& tx, const log::Logger& logger,
                                                 SysTime end, SysTime now) {
    std::string next;
    VQ_TRY(tx.QueryRow(ctx, kNextData, text(end)).Scan(next));
    SysTime marker;
    if (!next.empty()) {
        SysTime gapEnd = VQ_TRY(helpers::ParseStoredDateTime(next));
        // One hour before the data, because a run starts an hour after the position: data at 09:20
        // gives marker 08:00, and the next run begins with hour 09.
        marker = hourOf(gapEnd) - hours(1);
        logger.Info("data gap detected, skipping to next available data",
                    {log::Time("gap_ends_at", gapEnd), log::Time("skip_to", marker)});
    } else {
        // At 14:37 the marker is 12:00, so the next run looks at hour 13 again although it was
        // empty this time.
        marker = hourOf(now - hours(2));
        logger.Info("no more raw data found, skipping to current time", {log::Time("skip_to", marker)});
    }
    VQ_TRY(tx.Exec(ctx, kInsertMarker, text(marker)));
    return Ok();
}

// Nothing else trims either table. The rows at the position itself always stay: without them
// the next run would restart from the earliest raw row and fold hours a second time.
Status ScriptTrackingAggregation::trimBehindPosition(const core::Context& ctx, db::sql::Tx& tx, SysTime now) {
    // Optional because MAX is NULL while the hourly table is empty; nothing is trimmed then.
    std::optional<std::string> position;
    VQ_TRY(tx.QueryRow(ctx, kPosition).Scan(position));
    if (!position) return Ok();
    auto at = helpers::ParseStoredDateTime(*position);
    if (!at) return Fail(Wrap(at.error(), "failed to clean script_message_tracking"));

    // Measured from the position and not from the clock, so when folding lags, the hours still
    // waiting lie after the cut and stay. Position day 10 12:00 deletes raw rows before day 7
    // 12:00.
    auto raw = tx.Exec(ctx, kTrimRaw, text(*at - kRawKeptBehindPosition));
    if (!raw) return Fail(Wrap(raw.error(), "failed to clean script_message_tracking"));
    db::LogRowsAffected(raw, "script_message_tracking", "delete");

    // Stored hours compare as text in time order, so the earlier cut is the smaller text.
    const std::string cut = std::min(text(now - kPushedHourlyKept), *position);
    // The cut is exclusive, so rows at the position survive even when it is the older of the two:
    // with the newest hour 40 days old, only pushed rows older than that hour go. Rows not yet
    // pushed stay whatever their age.
    auto pushed = tx.Exec(ctx, kTrimPushed, cut);
    if (!pushed) return Fail(Wrap(pushed.error(), "failed to clean script_message_tracking_hourly"));
    db::LogRowsAffected(pushed, "script_message_tracking_hourly", "delete");
    return Ok();
}

}  // namespace vq::models::am::aggregator
