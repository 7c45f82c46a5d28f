#include "models/am/aggregator/aggregator.h"

#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/sql/errors.h"
#include "instr/log/log.h"

namespace vq::models::am::aggregator {

namespace log = instr::log;
using core::Error;
using core::Fail;
using core::Result;

namespace {

constexpr int64_t kRateLimitedWindow = 3600;
constexpr const char* kDailyVersion = "SELECT value FROM so_aggregation_marks WHERE name = 'daily_version'";

// The UTC date of unix seconds as "YYYY-MM-DD".
std::string utcDate(int64_t seconds) {
    auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    std::chrono::year_month_day ymd(days);
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

Result<MessagesStat> readAggregates(const core::Context& ctx, db::ReadSession& db, const std::string& sql,
                                    const std::vector<db::sql::Arg>& args, std::string_view what,
                                    constants::SoType t, const std::string& id) {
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
    for (;;) {
        // A statement that fails while stepping failed as a query; only a scan error is the row's.
        auto more = rows->Next();
        if (!more) return Fail(fail(more.error()));
        if (!*more) break;
        int64_t key = 0;
        MessagesStatItem item;
        VQ_TRY(rows->Scan(key, item.HamCountBySenders, item.SpamCountBySenders, item.HamCountByRecipients,
                          item.SpamCountByRecipients));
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
    int64_t version = 0;
    auto failed = [&](const Error& e) {
        return Fail(Error::WrapText(e, fmt::format("failed to get daily aggregation for {} {}: {}", constants::String(t),
                                                   core::Quote(id), e.Message())));
    };
    auto rd = rs.Tx(ctx);
    if (!rd) return failed(rd.error());
    if (auto st = (*rd)->QueryRow(ctx, kDailyVersion).Scan(version); !st && !core::Is(st.error(), db::sql::ErrNoRows))
        return failed(st.error());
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

Result<MessagesStat> GetHourlyAggregationStatForSenderObject(const core::Context& ctx, db::ReadSession& db, int64_t at,
                                                             const std::string& id, constants::SoType t) {
    std::string sql = fmt::format(
        "SELECT CAST(strftime('%s', datetime) AS INTEGER), ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients FROM '{}' WHERE id = ? AND DATE(datetime) = ?",
        constants::HourlyTable(t));
    return readAggregates(ctx, db, sql, {id, utcDate(at)}, "hourly", t, id);
}

Result<std::vector<MessagesStat>> GetHourlyAggregationStatsForSenderObjects(
    const core::Context& ctx, db::ReadSession& db, int64_t at,
    const std::vector<std::pair<std::string, constants::SoType>>& objects) {
    const std::string today = utcDate(at);
    std::string sql;
    std::vector<db::sql::Arg> args;
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto& [id, t] = objects[i];
        if (!constants::Supported(t))
            return Fail(Error::New(fmt::format("{} is unsupported sender object type", static_cast<uint32_t>(t))));
        if (i) sql += " UNION ALL ";
        sql += fmt::format(
            "SELECT {}, CAST(strftime('%s', datetime) AS INTEGER), ham_count_by_senders, spam_count_by_senders, "
            "ham_count_by_recipients, spam_count_by_recipients FROM '{}' WHERE id = ? AND DATE(datetime) = ?",
            i, constants::HourlyTable(t));
        args.emplace_back(id);
        args.emplace_back(today);
    }
    std::vector<MessagesStat> stats(objects.size());
    auto rd = VQ_TRY(db.Tx(ctx));
    auto rows = VQ_TRY(rd->Query(ctx, sql, args));
    for (;;) {
        if (!VQ_TRY(rows.Next())) break;
        int64_t which = 0, key = 0;
        MessagesStatItem item;
        VQ_TRY(rows.Scan(which, key, item.HamCountBySenders, item.SpamCountBySenders, item.HamCountByRecipients,
                         item.SpamCountByRecipients));
        if (which < 0 || static_cast<size_t>(which) >= stats.size()) return Fail("hourly aggregation: row of no object");
        stats[static_cast<size_t>(which)].PeriodStats[key] = item;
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
