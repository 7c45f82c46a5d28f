#include "models/am/aggregator/jobs.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helpers/timeutil.h"
#include "instr/log/log.h"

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

constexpr SoType kTypes[] = {SoTypeAccount, SoTypeDomain, SoTypeSenderEmail, SoTypeScript};

int64_t floorTo(int64_t t, int64_t unit) { return t - ((t % unit) + unit) % unit; }

// "YYYY-MM-DD" of unix seconds, UTC: the form date() gives and the daily tables store.
std::string dateText(int64_t t) {
    return helpers::FormatStoredDateTime(core::SysTime(std::chrono::seconds(t))).substr(0, 10);
}

// A group whose (object, UTC day) already has a daily row was counted there: yesterday's last
// hour stays raw after the midnight run (the rate window needs it) and must not come back as an
// hourly row beside the daily one.
std::string hourlyFold(SoType t) {
    return fmt::format(
        "INSERT OR IGNORE INTO '{0}' (id, datetime, ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients)\n"
        "SELECT s.so_id, strftime('%Y-%m-%d %H:00:00', datetime(s.timestamp, 'unixepoch')) AS hour,\n"
        "\tCOUNT(CASE WHEN s.ham_count != 0 THEN 1 END), COUNT(CASE WHEN s.spam_count != 0 THEN 1 END),\n"
        "\tCOALESCE(SUM(s.ham_count), 0), COALESCE(SUM(s.spam_count), 0)\n"
        "FROM so_stats s\n"
        "WHERE s.timestamp < ? AND s.so_id IN (SELECT id FROM '{1}')\n"
        "\tAND NOT EXISTS (SELECT 1 FROM '{2}' d WHERE d.id = s.so_id AND d.day = date(s.timestamp, 'unixepoch'))\n"
        "GROUP BY s.so_id, hour",
        HourlyTable(t), ObjectTable(t), DailyTable(t));
}

std::string dailyFold(SoType t) {
    return fmt::format(
        "INSERT OR IGNORE INTO '{0}' (id, day, ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients)\n"
        "SELECT id, date(datetime) AS day, COALESCE(SUM(ham_count_by_senders), 0), "
        "COALESCE(SUM(spam_count_by_senders), 0),\n"
        "\tCOALESCE(SUM(ham_count_by_recipients), 0), COALESCE(SUM(spam_count_by_recipients), 0)\n"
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
    for (SoType t : kTypes) {
        auto r = tx.Exec(ctx, hourlyFold(t), foldBefore);
        if (!r) return Fail(Wrapf(r.error(), "failed to aggregate stat by hour for {}/{}", ObjectTable(t), HourlyTable(t)));
        db::LogRowsAffected(r, HourlyTable(t), "insert");
    }
    std::vector<std::string> errs;
    auto del = tx.Exec(ctx, "DELETE FROM so_stats WHERE timestamp < ?", deleteBefore);
    if (!del) errs.push_back("failed to clean so_stats after hourly aggregation: " + del.error().Message());
    db::LogRowsAffected(del, "so_stats", "delete");
    if (auto st = tx.Commit(); !st) errs.push_back(st.error().Message());
    if (!errs.empty()) return Fail("hourly aggregation failed, errors: " + joined(errs));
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
    return st;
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
        auto raw = tx.Exec(stepCtx, "DELETE FROM so_stats WHERE timestamp <= ?", rawUpTo);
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
