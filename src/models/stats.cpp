/*
 * Keeps the release records behind the hourly limit and sums incoming-mail counters into days that
 * can be written as JSON. A release goes through ReserveRelease first, and its result goes to
 * CancelReservedRelease if the release does not happen; InsertRelease records without looking at
 * the limit. Both the plain read and the reservation use readReleasesStat, so they settle the
 * effective limit alike. nowUnix supplies the time bound into the statements, and GetDailyStats
 * depends on the row order its query sets.
 */
#include "models/stats.h"

#include <fmt/format.h>

#include <cctype>

#include "core/gofmt.h"
#include "db/db.h"
#include "db/sql/db.h"

namespace vq::models {

using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// Count and own limit in one statement; the account name is bound twice. Times are unix
// seconds of the clock's now, which the column holds as integers.
const char* const kSelectReleasesStat =
    "SELECT (SELECT COUNT(*) FROM releases_stats WHERE account_name = ? "
    "AND release_time > ? - 3600), "
    "(SELECT releases_limit FROM al WHERE account_name = ?)";
// The same row the account sync creates for an account with quarantined mail.
const char* const kEnsureAccount = "INSERT OR IGNORE INTO al (account_name) VALUES (?)";
const char* const kInsertRelease =
    "INSERT INTO releases_stats (account_name, release_time) VALUES (?, ?)";
const char* const kDeleteRelease = "DELETE FROM releases_stats WHERE rowid = ?";
// Complements the strict comparison in the count: with now at 10000, a release at 6401 is counted,
// one at 6400 is neither counted nor deleted, and one at 6399 is deleted. The purge therefore
// takes no row that a count at the same time would need.
const char* const kDeleteExpiredReleases =
    "DELETE FROM releases_stats WHERE release_time < ? - 3600";

// The braces receive the WHERE clause. GetDailyStats merges only neighbouring rows of equal date,
// so date must stay the first sort key.
const char* const kDailyStatsQuery =
    "\n\t\tSELECT\n\t\t\tDATE(created_at, 'start of day') AS date,\n\t\t\taccount_name,\n\t\t\tdomain_name,\n"
    "\t\t\tSUM(reject) AS reject_count,\n\t\t\tSUM(no_action) AS no_action_count,\n"
    "\t\t\tSUM(reject) + SUM(no_action) AS total\n\t\tFROM incoming_statistics\n\t\t{}\n"
    "\t\tGROUP BY DATE(created_at), account_name, domain_name\n"
    "\t\tORDER BY date DESC, account_name, domain_name\n\t";
const char* const kCleanIncomingQuery =
    "\n\t\tDELETE FROM incoming_statistics\n\t\tWHERE created_at < DATE(?, 'unixepoch', '-{} days')\n\t";

// "YYYY-MM-DD" as 00:00 UTC in unix seconds.
Result<int64_t> parseDay(const std::string& text) {
    auto bad = [&] {
        return Fail(Error::New(fmt::format("parsing time {}: not a date of the form YYYY-MM-DD", core::Quote(text))));
    };
    // The length, dash and digit checks come before the conversions, so std::stoi below sees
    // digits only and cannot throw.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return bad();
    int y = std::stoi(text.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // Catches what the digit check lets through, such as 2023-02-30 or month 13.
    if (!ymd.ok()) return bad();
    // Days since the epoch become seconds: 1970-01-02 gives 86400.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::sys_days{ymd}.time_since_epoch()).count();
}

}  // namespace

Stats::Stats(db::Handles db, std::shared_ptr<core::Clock> clock, std::function<int64_t()> defaultReleasesLimit)
    : db_(std::move(db)), clock_(std::move(clock)), defaultReleasesLimit_(std::move(defaultReleasesLimit)) {}

int64_t Stats::nowUnix() const {
    return std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
}

// Reads count and own limit (NULL when the account has no al row) with any querier.
template <typename Q>
Result<ReleasesStat> Stats::readReleasesStat(Q& q, const Context& ctx, std::string_view accountName) const {
    ReleasesStat stat;
    stat.AccountName = std::string(accountName);
    std::optional<int64_t> ownLimit;
    // Arguments fill the placeholders in order: account, now, account. COUNT gives 0 for an
    // account without releases, while the limit subquery gives NULL without a row, so only the
    // limit is optional.
    VQ_TRY(q.QueryRow(ctx, kSelectReleasesStat, accountName, nowUnix(), accountName).Scan(stat.Count, ownLimit));
    // NULL and -1 both defer to the server default, which is asked for on each read instead of
    // being stored. A limit of 0 is a real value and passes through unchanged.
    if (!ownLimit || *ownLimit == -1)
        stat.HourlyLimit = defaultReleasesLimit_();
    else
        stat.HourlyLimit = *ownLimit;
    return stat;
}

Result<ReleasesStat> Stats::GetReleasesStatForAccount(std::string_view accountName) const {
    auto rd = VQ_TRY(db_.read());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kReleasesStatReadTimeout);
    auto stat = readReleasesStat(*rd, ctx, accountName);
    cancel();
    if (!stat) return Fail(core::Wrap(stat.error(), "failed to get releases stats"));
    return stat;
}

Status Stats::InsertRelease(std::string_view accountName) const {
    auto wr = VQ_TRY(db_.write());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kReleasesStatWriteTimeout);
    // The lambda confines the early returns of VQ_TRY, so cancel below runs on failure as well as
    // on success.
    Status st = [&]() -> Status {
        auto tx = VQ_TRY(wr->Begin(ctx));
        VQ_TRY(tx.Exec(ctx, kEnsureAccount, accountName));
        VQ_TRY(tx.Exec(ctx, kInsertRelease, accountName, nowUnix()));
        return tx.Commit();  // an early return rolls the transaction back
    }();
    cancel();
    return st;
}

Result<ReleaseReservation> Stats::ReserveRelease(std::string_view accountName) const {
    auto wr = VQ_TRY(db_.write());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kReleasesStatWriteTimeout);
    auto res = [&]() -> Result<ReleaseReservation> {
        // IMMEDIATE takes the database's write lock before the count is read, so no other
        // writer (another worker, request or process) can record a release in between.
        auto tx = VQ_TRY(wr->Begin(ctx, db::sql::TxLock::Immediate));
        VQ_TRY(tx.Exec(ctx, kEnsureAccount, accountName));
        ReleaseReservation r;
        r.Stat = VQ_TRY(readReleasesStat(tx, ctx, accountName));
        // With a limit of 3, a count of 2 leads to the insert and makes it 3; the next call reads
        // 3 and is refused.
        if (r.Stat.Count >= r.Stat.HourlyLimit) {
            // Also undoes the al row that kEnsureAccount may have just added. The caller still
            // gets the count and limit in Stat, with Allowed false.
            VQ_TRY(tx.Rollback());
            return r;
        }
        auto ins = VQ_TRY(tx.Exec(ctx, kInsertRelease, accountName, nowUnix()));
        VQ_TRY(tx.Commit());
        // Set only after the commit succeeded, so an allowed reservation always has a stored row
        // behind it.
        r.Allowed = true;
        r.RecordId = ins.LastInsertId();
        return r;
    }();
    cancel();
    if (!res)
        return Fail(core::Wrapf(res.error(), "failed to reserve release for account {}", accountName));
    return res;
}

Status Stats::CancelReservedRelease(const ReleaseReservation& reservation) const {
    // A refused or default-constructed reservation has no row to remove, so this returns before
    // asking for the write connection.
    if (!reservation.Allowed || reservation.RecordId == 0) return Ok();
    auto wr = VQ_TRY(db_.write());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kReleasesStatWriteTimeout);
    // Deleting by rowid removes this one record and leaves the account's other releases counted. A
    // rowid that matches nothing still ends in Ok.
    auto r = wr->Exec(ctx, kDeleteRelease, reservation.RecordId);
    cancel();
    if (!r) return Fail(r.error());
    return Ok();
}

Status Stats::CleanExpiredReleasesStatsRecords(const Context& ctx) const {
    auto wr = VQ_TRY(db_.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    auto r = VQ_TRY(tx.Exec(ctx, kDeleteExpiredReleases, nowUnix()));
    VQ_TRY(tx.Commit());
    // Logged after the commit, so the reported deletions have taken effect.
    db::LogRowsAffected(&r, "releases_stats", "delete");
    return Ok();
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Entity& e) {
    boost::json::object o;
    o["name"] = e.Name;
    o["total"] = e.Total;
    o["ham"] = e.Ham;
    o["spam"] = e.Spam;
    jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DailyStats& d) {
    // Lists that were not asked for are empty and come out as empty arrays; their keys are always
    // present.
    auto list = [](const std::vector<Entity>& v) {
        boost::json::array a;
        for (const auto& e : v) a.push_back(boost::json::value_from(e));
        return a;
    };
    boost::json::object o;
    o["date"] = d.Date;
    o["spam"] = d.RejectCount;
    o["ham"] = d.NoActionCount;
    o["accounts"] = list(d.Accounts);
    o["domains"] = list(d.Domains);
    o["total"] = d.Total;
    jv = std::move(o);
}

Result<std::vector<DailyStats>> Stats::GetDailyStats(int days, bool withDomains, bool withAccounts,
                                                     const std::optional<std::string>& accountName) const {
    auto rd = VQ_TRY(db_.read());
    // days is an integer, so writing it into the text cannot change the statement.
    std::string filter = fmt::format("WHERE DATE(created_at) >= DATE(?, 'unixepoch', '-{} days')", days);
    std::vector<db::sql::Arg> args;
    // Argument order follows the placeholders in filter: now first, then the account if given.
    // With days 0 only today matches; with 1, yesterday too.
    args.emplace_back(nowUnix());
    if (accountName) {
        filter += " AND account_name = ?";
        args.emplace_back(*accountName);
    }
    const auto& bg = Context::Background();
    auto rows = rd->Query(bg, fmt::format(fmt::runtime(kDailyStatsQuery), filter), args);
    if (!rows) return Fail(core::Wrap(rows.error(), "query execution error"));

    std::vector<DailyStats> out;
    for (;;) {
        auto more = rows->Next();
        // A failure midway discards the days gathered so far, so callers never get a partial list.
        if (!more) return Fail(core::Wrap(more.error(), "rows iteration error"));
        if (!*more) break;
        std::string dateText;
        // A NULL account or domain adds no entry below, but its row still counts in the day's
        // totals.
        std::optional<std::string> account, domain;
        int64_t reject = 0, noAction = 0, total = 0;
        if (auto st = rows->Scan(dateText, account, domain, reject, noAction, total); !st)
            return Fail(core::Wrap(st.error(), "row scan error"));
        auto date = parseDay(dateText);
        if (!date) return Fail(core::Wrap(date.error(), "date parsing error"));
        // Rows come newest day first, so a day's rows are next to each other.
        if (out.empty() || out.back().Date != *date) {
            out.emplace_back();
            out.back().Date = *date;
        }
        DailyStats& day = out.back();
        // Rows of 2 rejected and 3 passed, then 1 and 4, give the day 3, 7 and a total of 10.
        day.RejectCount += reject;
        day.NoActionCount += noAction;
        day.Total += total;
        // The values follow Entity's field order: name, total, ham, spam. Swapping the last two
        // would still compile.
        if (withDomains && domain) day.Domains.push_back({*domain, total, noAction, reject});
        if (withAccounts && account) day.Accounts.push_back({*account, total, noAction, reject});
    }
    return out;
}

Status Stats::CleanIncomingStats() const {
    auto wr = VQ_TRY(db_.write());
    // The day count goes into the text and now is bound: on 31 March the cutoff is 1 March.
    auto r = wr->Exec(Context::Background(), fmt::format(fmt::runtime(kCleanIncomingQuery), kIncomingStatsKeepDays),
                      nowUnix());
    if (!r) return Fail(core::Wrap(r.error(), "error clearing old statistics"));
    db::LogRowsAffected(&*r, "incoming_statistics", "delete");
    return Ok();
}

}  // namespace vq::models
