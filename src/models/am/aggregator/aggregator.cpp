#include "models/am/aggregator/aggregator.h"

#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/sql/errors.h"
#include "helpers/timeutil.h"
#include "instr/log/log.h"

namespace vq::models::am::aggregator {

namespace log = instr::log;
using core::Error;
using core::Fail;
using core::Result;

namespace {

constexpr int64_t kRateLimitedWindow = 3600;
// One row, whatever marks the database has.
constexpr const char* kMarks =
    "SELECT COALESCE((SELECT value FROM so_aggregation_marks WHERE name = 'daily_version'), 0), "
    "(SELECT value FROM so_aggregation_marks WHERE name = 'folded_before'), "
    "COALESCE((SELECT value FROM so_aggregation_marks WHERE name = 'late_rows'), 0)";

// An hourly row (alias h) that no daily row holds: the midnight fold makes the finished day's
// daily rows and deletes its hours in one transaction, so until it commits the day is its hours.
// No day from the daily_before mark on has a daily row (the folds make them only for days before
// it, in the commit that moves it), so only an hour before it, between midnight and the midnight
// fold's commit, costs a look at the daily table; without the mark every hour does. The text is
// compared with the mark's only in the folds' own form, "YYYY-MM-DD HH:00:00" (19 characters, no
// zone): for that form, and only that, it orders as its UTC day does.
std::string notInDaily(constants::SoType t) {
    return fmt::format("((length(h.datetime) = 19 AND h.datetime >= (SELECT datetime(value, 'unixepoch') FROM "
                       "so_aggregation_marks WHERE name = 'daily_before')) "
                       "OR NOT EXISTS (SELECT 1 FROM '{}' d WHERE d.id = h.id AND d.day = date(h.datetime)))",
                       constants::DailyTable(t));
}

// The unix seconds of an hourly row's hour, selected as its stored text: the folds store
// "YYYY-MM-DD HH:00:00", read here without a date function per row of every verdict; any other
// form (a fraction, a zone) is left to SQLite's reading of a time, as the statement did before.
Result<int64_t> hourOf(const core::Context& ctx, db::sql::Tx& rd, const std::string& text) {
    if (text.size() == 19)
        if (auto at = helpers::ParseStoredDateTime(text))
            return std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
    int64_t seconds = 0;
    VQ_TRY(rd.QueryRow(ctx, "SELECT CAST(strftime('%s', ?) AS INTEGER)", text).Scan(seconds));
    return seconds;
}

// The hourly rows' columns: the hour's stored text first, then the four counts.
constexpr const char* kHourlyColumns =
    "datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients";

// keyIsHourText: the statement's first column is an hourly row's stored hour (hourOf), not
// unix seconds.
Result<MessagesStat> readAggregates(const core::Context& ctx, db::ReadSession& db, const std::string& sql,
                                    const std::vector<db::sql::Arg>& args, std::string_view what,
                                    constants::SoType t, const std::string& id, bool keyIsHourText = false) {
    auto fail = [&](const Error& e) {
        return Error::WrapText(e, fmt::format("failed to get {} aggregation for {} {}: {}", what, constants::String(t),
                                              core::Quote(id), e.Message()));
    };
    if (!constants::Supported(t))
        return Fail(fail(Error::New(fmt::format("{} is unsupported sender object type", static_cast<uint32_t>(t)))));
    auto rd = db.Tx(ctx);
    if (!rd) return Fail(fail(rd.error()));
    auto rows = (*rd)->Query(ctx, sql, args);
    if (!rows) return Fail(fail(rows.error()));
    MessagesStat stat;
    std::string hour;  // kept across the rows: each one's text then takes no allocation
    for (;;) {
        // A statement that fails while stepping failed as a query; only a scan error is the row's.
        auto more = rows->Next();
        if (!more) return Fail(fail(more.error()));
        if (!*more) break;
        int64_t key = 0;
        MessagesStatItem item;
        if (keyIsHourText) {
            VQ_TRY(rows->Scan(hour, item.HamCountBySenders, item.SpamCountBySenders, item.HamCountByRecipients,
                              item.SpamCountByRecipients));
            key = VQ_TRY(hourOf(ctx, **rd, hour));
        } else {
            VQ_TRY(rows->Scan(key, item.HamCountBySenders, item.SpamCountBySenders, item.HamCountByRecipients,
                              item.SpamCountByRecipients));
        }
        stat.PeriodStats[key] = item;
    }
    stat.sum = stat.Total();
    return stat;
}

}  // namespace

int64_t UnixNow(core::Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.Now()).time_since_epoch().count();
}

AggregationCache::AggregationCache(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

int64_t AggregationCache::today() const {
    return std::chrono::floor<std::chrono::days>(clock_->Now()).time_since_epoch().count();
}

uint64_t AggregationCache::Generation() const {
    std::lock_guard lk(mu_);
    return generation_;
}

std::shared_ptr<const MessagesStat> AggregationCache::get(const std::string& id, int64_t version) {
    int64_t day = today();
    std::lock_guard lk(mu_);
    auto it = dailyAggregations_.find(id);
    if (it == dailyAggregations_.end()) return nullptr;
    if (it->second.day != day || it->second.version != version) {
        // Loaded on an earlier day: the daily job may have added yesterday's row since.
        dailyAggregations_.erase(it);
        return nullptr;
    }
    return it->second.stat;
}

void AggregationCache::put(const std::string& id, std::shared_ptr<const MessagesStat> stat, uint64_t generation,
                           int64_t version) {
    int64_t day = today();
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    dailyAggregations_[id] = entry{std::move(stat), day, version};
}

void AggregationCache::Drop() {
    std::lock_guard lk(mu_);
    ++generation_;
    dailyAggregations_ = {};
}

AggregationCache& ProcessAggregationCache() {
    static AggregationCache* cache = new AggregationCache(core::SystemClock());
    return *cache;
}


Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(const core::Context& ctx,
                                                                                   const db::Handles& db,
                                                                                   AggregationCache& cache,
                                                                                   const std::string& id,
                                                                                   constants::SoType t) {
    db::ReadSession rs(db);
    return GetDailyAggregationStatForSenderObject(ctx, rs, cache, id, t);
}

Result<AggregationMarks> ReadAggregationMarks(const core::Context& ctx, db::ReadSession& rs) {
    AggregationMarks m;
    auto rd = VQ_TRY(rs.Tx(ctx));
    int64_t late = 0;
    VQ_TRY((rd->QueryRow(ctx, kMarks).Scan(m.dailyVersion, m.foldedBefore, late)));
    m.lateRows = late != 0;
    return m;
}

core::Status NoteLateRows(const core::Context& ctx, db::sql::Tx& tx, int64_t oldest) {
    std::optional<int64_t> foldedBefore;
    if (auto st = tx.QueryRow(ctx, "SELECT value FROM so_aggregation_marks WHERE name = 'folded_before'").Scan(foldedBefore);
        !st && !core::Is(st.error(), db::sql::ErrNoRows))
        return Fail(st.error());
    if (!foldedBefore || oldest >= *foldedBefore) return core::Ok();
    VQ_TRY(tx.Exec(ctx, "INSERT INTO so_aggregation_marks (name, value) VALUES ('late_rows', 1) "
                        "ON CONFLICT (name) DO UPDATE SET value = 1"));
    return core::Ok();
}

Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(const core::Context& ctx,
                                                                                   db::ReadSession& rs,
                                                                                   AggregationCache& cache,
                                                                                   const std::string& id,
                                                                                   constants::SoType t) {
    // Taken before anything is read: a drop during any of the reads keeps their rows out.
    const uint64_t generation = cache.Generation();
    // The daily rows change in the aggregation's own process too, which may be another one:
    // the version that moves with every change is read in this snapshot, and only an entry
    // read under the same version is what the table holds. One row of a small table, in the
    // session the verdict's other reads use.
    auto marks = ReadAggregationMarks(ctx, rs);
    if (!marks)
        return Fail(Error::WrapText(marks.error(), fmt::format("failed to get daily aggregation for {} {}: {}",
                                                               constants::String(t), core::Quote(id),
                                                               marks.error().Message())));
    return GetDailyAggregationStatForSenderObject(ctx, rs, cache, id, t, marks->dailyVersion, generation);
}

Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(const core::Context& ctx,
                                                                                   db::ReadSession& rs,
                                                                                   AggregationCache& cache,
                                                                                   const std::string& id,
                                                                                   constants::SoType t,
                                                                                   int64_t version,
                                                                                   uint64_t generation) {
    // Ids are unique across the four tables, so the type is no part of the key.
    if (auto hit = cache.get(id, version)) return hit;
    std::string sql = fmt::format(
        "SELECT CAST(strftime('%s', day) AS INTEGER), ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients FROM '{}' WHERE id = ?",
        constants::DailyTable(t));
    auto stat = VQ_TRY(readAggregates(ctx, rs, sql, {id}, "daily", t, id));
    auto shared = std::make_shared<const MessagesStat>(std::move(stat));
    cache.put(id, shared, generation, version);
    return shared;
}

Result<MessagesStat> GetHourlyAggregationStatForSenderObject(const core::Context& ctx, const db::Handles& db,
                                                             core::Clock& clock, const std::string& id,
                                                             constants::SoType t) {
    db::ReadSession rs(db);
    return GetHourlyAggregationStatForSenderObject(ctx, rs, UnixNow(clock), id, t);
}

Result<MessagesStat> GetHourlyAggregationStatForSenderObject(const core::Context& ctx, db::ReadSession& db, int64_t,
                                                             const std::string& id, constants::SoType t) {
    std::string sql = fmt::format("SELECT {} FROM '{}' h WHERE id = ? AND {}", kHourlyColumns,
                                  constants::HourlyTable(t), notInDaily(t));
    return readAggregates(ctx, db, sql, {id}, "hourly", t, id, true);
}

Result<std::vector<MessagesStat>> GetHourlyAggregationStatsForSenderObjects(
    const core::Context& ctx, db::ReadSession& db, int64_t at,
    const std::vector<std::pair<std::string, constants::SoType>>& objects) {
    (void)at;
    std::string sql;
    std::vector<db::sql::Arg> args;
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto& [id, t] = objects[i];
        if (!constants::Supported(t))
            return Fail(Error::New(fmt::format("{} is unsupported sender object type", static_cast<uint32_t>(t))));
        if (i) sql += " UNION ALL ";
        sql += fmt::format("SELECT {}, {} FROM '{}' h WHERE id = ? AND {}", i, kHourlyColumns,
                           constants::HourlyTable(t), notInDaily(t));
        args.emplace_back(id);
    }
    std::vector<MessagesStat> stats(objects.size());
    auto rd = VQ_TRY(db.Tx(ctx));
    auto rows = VQ_TRY(rd->Query(ctx, sql, args));
    std::string hour;  // kept across the rows: each one's text then takes no allocation
    for (;;) {
        if (!VQ_TRY(rows.Next())) break;
        int64_t which = 0;
        MessagesStatItem item;
        VQ_TRY(rows.Scan(which, hour, item.HamCountBySenders, item.SpamCountBySenders, item.HamCountByRecipients,
                         item.SpamCountByRecipients));
        if (which < 0 || static_cast<size_t>(which) >= stats.size()) return Fail("hourly aggregation: row of no object");
        stats[static_cast<size_t>(which)].PeriodStats[VQ_TRY(hourOf(ctx, *rd, hour))] = item;
    }
    for (auto& stat : stats) stat.sum = stat.Total();
    return stats;
}

Result<int64_t> CleanOldRecords(const core::Context& ctx, db::sql::Tx& tx, std::string_view table, int64_t seconds,
                                core::Clock& clock) {
    std::string sql = fmt::format("DELETE FROM '{}' WHERE timestamp < ?", table);
    auto r = tx.Exec(ctx, sql, UnixNow(clock) - seconds);
    if (!r) return Fail(Wrapf(r.error(), "failed to clean old records from {} table", table));
    return r->RowsAffected();
}

Result<std::vector<std::string>> GetRateLimitedSoIds(const core::Context& ctx, db::sql::Tx& tx, core::Clock& clock) {
    const char* const query = "SELECT so_id FROM so_rate_limited\nWHERE timestamp > ?";
    auto rows = tx.Query(ctx, query, UnixNow(clock) - kRateLimitedWindow);
    if (!rows) {
        log::Instance().Error("failed to query DB", {log::String("query", query), log::Err(rows.error())});
        return Fail(rows.error());
    }
    std::vector<std::string> ids;
    for (;;) {
        auto more = rows->Next();
        if (!more) return Fail(Wrap(more.error(), "faield to scan id"));
        if (!*more) break;
        std::string id;
        if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "faield to scan id"));
        ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace vq::models::am::aggregator
