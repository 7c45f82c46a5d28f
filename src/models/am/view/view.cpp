#include "models/am/view/view.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "helpers/timeutil.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/sql_sums.h"
#include "models/am/wbl.h"

namespace vq::models::am::view {

namespace log = instr::log;
using core::Error;
using core::Fail;
using core::Result;
using namespace constants;

namespace {

constexpr std::string_view kUnmanaged = "UNMANAGED";
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// What differs between the four level queries: the object table's alias, the name the id
// takes in the result and the object table's other result columns, in result order.
struct level {
    SoType type;
    std::string_view alias;
    std::string_view idColumn;
    std::vector<std::string_view> columns;
};

const level kAccounts{SoTypeAccount, "a", "account_id", {"account_name", "limits"}};
const level kDomains{SoTypeDomain, "d", "domain_id", {"account_id", "domain_name", "limits"}};
const level kSenderEmails{SoTypeSenderEmail, "se", "sender_email_id", {"account_id", "domain_id", "sender_email", "limits"}};
const level kScripts{SoTypeScript, "s", "script_id", {"account_id", "script_name", "limits"}};

// The start of the first bucket of `width` seconds that does not begin before `since`: a bucket
// that began earlier holds messages from before `since`, so it is left out whole.
int64_t firstBucketStart(int64_t since, int64_t width) {
    if (since > std::numeric_limits<int64_t>::max() - width) return since;
    int64_t q = since / width;  // truncation is the ceiling for negative values already
    if (since > 0 && since % width != 0) ++q;
    return q * width;
}

// One mark of the rows the midnight fold counted and kept raw, 0 when there is none.
#define KEPT_MARK(name) "COALESCE((SELECT value FROM so_aggregation_marks WHERE name = '" name "'), 0)"

struct levelQuery {
    std::string sql;
    std::vector<db::sql::Arg> args;
};

// One level's statement and its parameters. Only the level table above, the order table and
// the count expressions of the limit mode enter the text; every value the caller gave is bound.
levelQuery buildLevelQuery(const level& l, LimitMode mode, int64_t since, const std::string& filter,
                           const orderBy& order, const std::vector<std::string>* accountIds, int64_t limit,
                           int64_t offset) {
    const bool byRecipients = mode == LimitModeByRecipients;
    // The sums keep SUM()'s NULL for a group without a count, so such an object sorts where it did.
    const std::string_view rawHam =
        byRecipients ? VQ_SATURATING_SUM_OR_NULL("ham_count") : "COUNT(CASE WHEN (ham_count != 0) THEN 1 END)";
    const std::string_view rawSpam =
        byRecipients ? VQ_SATURATING_SUM_OR_NULL("spam_count") : "COUNT(CASE WHEN (spam_count != 0) THEN 1 END)";
    const std::string_view aggHam = byRecipients ? VQ_SATURATING_SUM_OR_NULL("ham_count_by_recipients")
                                                 : VQ_SATURATING_SUM_OR_NULL("ham_count_by_senders");
    const std::string_view aggSpam = byRecipients ? VQ_SATURATING_SUM_OR_NULL("spam_count_by_recipients")
                                                  : VQ_SATURATING_SUM_OR_NULL("spam_count_by_senders");
    const std::string_view table = ObjectTable(l.type);
    const std::string_view daily = DailyTable(l.type);
    const std::string_view hourly = HourlyTable(l.type);
    const std::string_view alias = l.alias;

    std::string objectColumns = fmt::format("{}.id AS {}", alias, l.idColumn);
    std::string outerColumns(l.idColumn);
    for (auto c : l.columns) {
        objectColumns += fmt::format(", {}.{}", alias, c);
        outerColumns += fmt::format(", {}", c);
    }

    levelQuery q;
    // Each select keeps only the page's accounts (below the accounts level) and the names that
    // match the filter, so no object outside them is ever counted.
    const std::string_view nameColumn = NameColumn(l.type);
    const std::string pattern = "%" + filter + "%";
    std::string scope;
    if (accountIds) {
        scope = fmt::format(" AND {}.account_id IN (", alias);
        for (size_t i = 0; i < accountIds->size(); ++i) scope += i ? ", ?" : "?";
        scope += ")";
    }
    if (!filter.empty()) scope += fmt::format(" AND {}.{} LIKE ?", alias, nameColumn);
    auto bindScope = [&] {
        if (accountIds)
            for (const auto& id : *accountIds) q.args.emplace_back(id);
        if (!filter.empty()) q.args.emplace_back(pattern);
    };

    // A fold deletes the raw rows it counts, in its own commit, but for those of the finished
    // day's last hour that the midnight fold keeps for the rate window: the marks name them
    // (stamped in [kept_from, kept_to), id up to kept_upto_id), and they are left out here. Every
    // other raw row, a late one of a finished day included, is counted nowhere else. An hourly
    // row of a UTC day that already has the object's daily row is in that row. The raw select
    // walks the objects and reaches their rows through the (so_id, timestamp) index; the
    // planner would otherwise scan every kind's rows since `since` by time.
    std::string sql = fmt::format(
        "SELECT {outer}, " VQ_SATURATING_SUM_OR_NULL("ham") " AS ham_count, " VQ_SATURATING_SUM_OR_NULL("spam")
        " AS spam_count FROM (\n"
        "SELECT {cols}, {rawHam} AS ham, {rawSpam} AS spam FROM {table} {a} CROSS JOIN so_stats ON so_stats.so_id = {a}.id\n"
        "WHERE so_stats.timestamp > ?{scope} AND NOT (so_stats.timestamp >= " KEPT_MARK("kept_from")
        " AND so_stats.timestamp < " KEPT_MARK("kept_to") " AND so_stats.id <= " KEPT_MARK("kept_upto_id")
        ")\nGROUP BY {a}.id\n"
        "UNION ALL\n"
        "SELECT {cols}, {aggHam} AS ham, {aggSpam} AS spam FROM {table} {a} JOIN {hourly} h ON h.id = {a}.id\n"
        "WHERE h.datetime >= DATETIME(?, 'unixepoch'){scope} AND NOT EXISTS (SELECT 1 FROM {daily} dd "
        "WHERE dd.id = h.id AND dd.day = DATE(h.datetime))\nGROUP BY {a}.id\n"
        "UNION ALL\n"
        "SELECT {cols}, {aggHam} AS ham, {aggSpam} AS spam FROM {table} {a} JOIN {daily} dl ON dl.id = {a}.id\n"
        "WHERE dl.day >= DATE(?, 'unixepoch'){scope}\nGROUP BY {a}.id\n"
        ")",
        fmt::arg("outer", outerColumns), fmt::arg("cols", objectColumns), fmt::arg("rawHam", rawHam),
        fmt::arg("rawSpam", rawSpam), fmt::arg("aggHam", aggHam), fmt::arg("aggSpam", aggSpam),
        fmt::arg("table", table), fmt::arg("a", alias), fmt::arg("daily", daily), fmt::arg("hourly", hourly),
        fmt::arg("scope", scope));
    q.args.emplace_back(since);
    bindScope();
    q.args.emplace_back(firstBucketStart(since, kHour));
    bindScope();
    q.args.emplace_back(firstBucketStart(since, kDay));
    bindScope();

    // The id breaks ties, so that equal counts never move an account from one page to another.
    sql += fmt::format("\nGROUP BY {id}\nORDER BY {col} {dir}, {id} ASC", fmt::arg("id", l.idColumn),
                       fmt::arg("col", order.orderBySoName ? nameColumn : std::string_view(order.byColumn)),
                       fmt::arg("dir", order.order));
    if (!accountIds) {
        sql += "\nLIMIT ?";
        q.args.emplace_back(limit);
        if (offset != 0) {
            sql += " OFFSET ?";
            q.args.emplace_back(offset);
        }
    }
    q.sql = std::move(sql);
    return q;
}

// Runs one level query and scans each row with scan(rows) in the query's order.
template <typename T, typename Scan>
Result<std::vector<T>> runLevel(const core::Context& ctx, db::sql::Tx& tx, const levelQuery& q,
                                std::string_view selectFailed, std::string_view scanFailed, Scan scan) {
    auto rows = tx.Query(ctx, q.sql, q.args);
    if (!rows) return Fail(Wrap(rows.error(), selectFailed));
    std::vector<T> out;
    for (;;) {
        // A statement that fails while stepping (an interrupt among them) failed as a query.
        auto more = rows->Next();
        if (!more) return Fail(Wrap(more.error(), selectFailed));
        if (!*more) break;
        T item;
        if (auto st = scan(*rows, item); !st) return Fail(Wrap(st.error(), scanFailed));
        out.push_back(std::move(item));
    }
    return out;
}

// A level row: the ids, the name, the stored limit and the two counts; a count over buckets
// whose columns are all NULL is 0.
template <typename T, typename... Ids>
core::Status scanLevelRow(db::sql::Rows& rows, T& o, Ids&... ids) {
    std::optional<int64_t> ham, spam;
    VQ_TRY(rows.Scan(ids..., o.Name, o.Limit, ham, spam));
    o.Messages = ham.value_or(0);
    o.Quarantined = spam.value_or(0);
    return core::Ok();
}

template <typename T>
void resolveLimit(T& o, int64_t serverDefault) {
    // The stored -1 follows the server default; anything else is the object's own limit.
    o.Exclusion = o.Limit != -1;
    if (!o.Exclusion) o.Limit = serverDefault;
}

void shortenUnmanaged(std::string& name) {
    if (name.find(kUnmanaged) != std::string::npos) name = std::string(kUnmanaged);
}

}  // namespace

const std::map<std::string, orderBy, std::less<>>& viewOrderings() {
    static const std::map<std::string, orderBy, std::less<>> table = {
        {"", {"ASC", "", true}},
        {"messages+", {"ASC", "ham_count", false}},
        {"messages-", {"DESC", "ham_count", false}},
        {"quarantined+", {"ASC", "spam_count", false}},
        {"quarantined-", {"DESC", "spam_count", false}},
        {"limit+", {"ASC", "limits", false}},
        {"limit-", {"DESC", "limits", false}},
        {"whitelisted+", {"ASC", "", true}},
        {"whitelisted-", {"DESC", "", true}},
    };
    return table;
}

void AggregatedView::fillDefaults(const Env& env) {
    if (Limit == 0) Limit = kDefaultPageSize;
    // A negative limit would reach the database as "no limit" and page every account at once.
    if (Limit > kMaxPageSize || Limit < 0) Limit = kMaxPageSize;
    if (Since == 0) Since = helpers::StartOfTheDayUnixTimestamp(env.clock->Now());
    const auto& table = viewOrderings();
    auto it = table.find(OrderBy);
    if (it == table.end()) {
        logger_.Warn("wrong order by parameter, default will be used", {log::String("orderBy", OrderBy)});
        it = table.find("");
    }
    orderBy_ = it->second;
}

Result<std::vector<v1::AccountSO>> AggregatedView::selectAccounts(const core::Context& ctx, db::sql::Tx& tx) {
    auto q = buildLevelQuery(kAccounts, mode_, Since, AccountName, orderBy_, nullptr, Limit, Offset);
    return runLevel<v1::AccountSO>(ctx, tx, q, "failed to select accounts", "failed to scan account",
                                   [](db::sql::Rows& rows, v1::AccountSO& o) { return scanLevelRow(rows, o, o.Id); });
}

Result<std::vector<v1::DomainSO>> AggregatedView::selectDomains(const core::Context& ctx, db::sql::Tx& tx,
                                                                const std::vector<std::string>& accountIds) {
    if (!ScriptName.empty() && SenderEmail.empty()) return std::vector<v1::DomainSO>{};
    auto q = buildLevelQuery(kDomains, mode_, Since, Domain, orderBy_, &accountIds, Limit, Offset);
    return runLevel<v1::DomainSO>(ctx, tx, q, "failed to select domains", "failed to scan domain",
                                  [](db::sql::Rows& rows, v1::DomainSO& o) { return scanLevelRow(rows, o, o.Id, o.AccountId); });
}

Result<std::vector<v1::SenderEmailSO>> AggregatedView::selectSenderEmails(const core::Context& ctx, db::sql::Tx& tx,
                                                                          const std::vector<std::string>& accountIds) {
    if (!ScriptName.empty() && SenderEmail.empty()) return std::vector<v1::SenderEmailSO>{};
    auto q = buildLevelQuery(kSenderEmails, mode_, Since, SenderEmail, orderBy_, &accountIds, Limit, Offset);
    return runLevel<v1::SenderEmailSO>(ctx, tx, q, "failed to select sender emails", "failed to scan sender emails",
                                       [](db::sql::Rows& rows, v1::SenderEmailSO& o) { return scanLevelRow(rows, o, o.Id, o.AccountId, o.DomainId); });
}

Result<std::vector<v1::ScriptSO>> AggregatedView::selectScripts(const core::Context& ctx, db::sql::Tx& tx,
                                                                const std::vector<std::string>& accountIds) {
    if (!Domain.empty() || !SenderEmail.empty()) return std::vector<v1::ScriptSO>{};
    auto q = buildLevelQuery(kScripts, mode_, Since, ScriptName, orderBy_, &accountIds, Limit, Offset);
    return runLevel<v1::ScriptSO>(ctx, tx, q, "failed to select scripts", "failed to scan scripts",
                                  [](db::sql::Rows& rows, v1::ScriptSO& o) { return scanLevelRow(rows, o, o.Id, o.AccountId); });
}

Result<std::unordered_set<std::string>> AggregatedView::getRateLimitedIds(const core::Context& ctx, db::sql::Tx& tx) {
    auto ids = VQ_TRY(aggregator::GetRateLimitedSoIds(ctx, tx, *env_->clock));
    return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

AggregatedView::whitelistInfo AggregatedView::getWhitelistInfo(const core::Context& ctx) {
    whitelistInfo info;
    auto listed = GetWhitelistedObjects(ctx, *env_, "sender");
    if (!listed) {
        logger_.Error("failed to get info about whitelisted objects", {log::Err(listed.error())});
        return info;
    }
    for (auto& rec : *listed) {
        if (rec.SoType == SoTypeDomain) info.domains.insert(std::move(rec.SoName));
        else if (rec.SoType == SoTypeSenderEmail) info.senderEmails.insert(std::move(rec.SoName));
    }
    return info;
}

std::vector<v1::AccountSO> AggregatedView::merge(rows r, const whitelistInfo& wl) {
    const auto& limits = *env_->limits;
    const bool anyOnly = WhitelistedOnly || RateLimitedOnly;
    auto isRateLimited = [&](const std::string& id) { return r.rateLimited.contains(id); };

    std::unordered_map<std::string, size_t> domainById(r.domains.size());
    const int64_t domainDefault = limits.GetServerLimitForSO(SoTypeDomain);
    for (size_t i = 0; i < r.domains.size(); ++i) {
        auto& d = r.domains[i];
        d.Whitelisted = wl.domains.contains(d.Name);
        d.RateLimited = isRateLimited(d.Id);
        resolveLimit(d, domainDefault);
        shortenUnmanaged(d.Name);
        domainById.emplace(d.Id, i);
    }

    std::unordered_map<std::string, size_t> accountById(r.accounts.size());
    const int64_t accountDefault = limits.GetServerLimitForSO(SoTypeAccount);
    for (size_t i = 0; i < r.accounts.size(); ++i) {
        auto& a = r.accounts[i];
        a.RateLimited = isRateLimited(a.Id);
        resolveLimit(a, accountDefault);
        accountById.emplace(a.Id, i);
    }

    const int64_t senderEmailDefault = limits.GetServerLimitForSO(SoTypeSenderEmail);
    for (auto& se : r.senderEmails) {
        auto it = domainById.find(se.DomainId);
        if (it == domainById.end()) {
            logger_.Error("sender email without domain", {log::String("id", se.Id), log::String("name", se.Name)});
            continue;
        }
        auto& d = r.domains[it->second];
        if (!d.SenderEmails) d.SenderEmails.emplace();
        se.Whitelisted = wl.senderEmails.contains(se.Name);
        se.RateLimited = isRateLimited(se.Id);
        resolveLimit(se, senderEmailDefault);
        shortenUnmanaged(se.Name);
        if (se.RateLimited) d.RateLimited = true;
        if (!anyOnly || (RateLimitedOnly && se.RateLimited) || (WhitelistedOnly && se.Whitelisted))
            d.SenderEmails->push_back(std::move(se));
    }

    if (!WhitelistedOnly) {
        const int64_t scriptDefault = limits.GetServerLimitForSO(SoTypeScript);
        for (auto& s : r.scripts) {
            s.RateLimited = isRateLimited(s.Id);
            if (RateLimitedOnly && !s.RateLimited) continue;
            auto it = accountById.find(s.AccountId);
            if (it == accountById.end()) {
                logger_.Error("script without account", {log::String("id", s.Id), log::String("name", s.Name)});
                continue;
            }
            auto& a = r.accounts[it->second];
            if (s.RateLimited) a.RateLimited = true;
            if (!a.Scripts) a.Scripts.emplace();
            resolveLimit(s, scriptDefault);
            a.Scripts->push_back(std::move(s));
        }
    }

    for (auto& d : r.domains) {
        auto it = accountById.find(d.AccountId);
        if (it == accountById.end()) {
            logger_.Error("domain without account", {log::String("id", d.Id), log::String("name", d.Name)});
            continue;
        }
        auto& a = r.accounts[it->second];
        if (!a.Domains) a.Domains.emplace();
        if (d.RateLimited) a.RateLimited = true;
        bool holdsAddress = d.SenderEmails && !d.SenderEmails->empty();
        if (holdsAddress || (RateLimitedOnly && d.RateLimited) || (WhitelistedOnly && d.Whitelisted))
            a.Domains->push_back(std::move(d));
    }

    std::vector<v1::AccountSO> kept;
    for (auto& a : r.accounts) {
        bool hasChildren = (a.Domains && !a.Domains->empty()) || (a.Scripts && !a.Scripts->empty());
        if (hasChildren || (RateLimitedOnly && a.RateLimited)) kept.push_back(std::move(a));
    }
    return kept;
}

Result<std::vector<v1::AccountSO>> AggregatedView::Select(const core::Context& ctx, const Env& env) {
    env_ = &env;
    logger_ = log::Instance().With({log::String("component", "view")});

    // A deferred transaction on the read pool: one snapshot for every level, and the single
    // write connection stays free for the verdicts' counting.
    auto rd = env.db.read();
    if (!rd) return Fail(Wrap(rd.error(), "failed to start transaction to collect view"));
    auto tx = (*rd)->Begin(ctx, db::sql::TxLock::Deferred);
    if (!tx) return Fail(Wrap(tx.error(), "failed to start transaction to collect view"));

    fillDefaults(env);
    mode_ = env.limits->GetLimitMode();

    rows r;
    r.accounts = VQ_TRY(selectAccounts(ctx, *tx));
    if (r.accounts.empty()) return std::vector<v1::AccountSO>{};
    std::vector<std::string> accountIds;
    accountIds.reserve(r.accounts.size());
    for (const auto& a : r.accounts) accountIds.push_back(a.Id);

    r.domains = VQ_TRY(selectDomains(ctx, *tx, accountIds));
    r.senderEmails = VQ_TRY(selectSenderEmails(ctx, *tx, accountIds));
    r.scripts = VQ_TRY(selectScripts(ctx, *tx, accountIds));
    r.rateLimited = VQ_TRY(getRateLimitedIds(ctx, *tx));
    if (auto st = tx->Commit(); !st)
        logger_.Error("failed to commit transaction, data was collected", {log::Err(st.error())});

    auto wl = getWhitelistInfo(ctx);
    return merge(std::move(r), wl);
}

}  // namespace vq::models::am::view
