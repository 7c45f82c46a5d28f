// Searches over the e-mail index. Every value a caller gives is bound as a statement
// parameter; the statement text is made only of the fixed pieces below, column and table names
// taken from prepare()'s fixed list, and integers.
#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "db/db.h"
#include "db/sql/db.h"
#include "helpers/strings.h"
#include "models/repo/email/repo.h"
#include "models/repo/errors.h"

namespace vq::models::repo::email {

using db::sql::Arg;

namespace {

constexpr std::string_view kFullSelect =
    "SELECT eh.email_id, eh.size_bytes, eh.received_date, eh.reasons, eh.subject, es.sender, ea.account_name, "
    "er.recipients, si.script_header, si.script_domain, si.script_path";
constexpr std::string_view kFullFrom =
    " FROM eh INNER JOIN es ON eh.id_int = es.eh_id_int INNER JOIN ea ON eh.id_int = ea.eh_id_int"
    " INNER JOIN er ON eh.id_int = er.eh_id_int LEFT JOIN script_info si ON eh.id_int = si.eh_id_int";
constexpr std::string_view kLightSelect =
    "SELECT eh.email_id AS email_id, eh.size_bytes AS size_bytes, ea.account_name AS account_name";
constexpr std::string_view kLightFrom = " FROM eh INNER JOIN ea ON eh.id_int = ea.eh_id_int";
// The totals, over the joins of their listing: an e-mail that the listing cannot show (one
// missing a row that it joins) is not counted either. The schema holds at most one es, ea, er
// and script_info row per e-mail (each eh_id_int is UNIQUE there), so no join repeats an e-mail
// and no DISTINCT is needed, and the outer join of the script row, which no filter reads,
// cannot change the number.
constexpr std::string_view kCountSelect = "SELECT COUNT(*) AS cnt";
// Without a filter the joins need not be walked row by row: each joined table holds at most one
// row per e-mail (UNIQUE eh_id_int) and only rows of e-mails that exist (the foreign keys, which
// every connection but the migrations' enforces), so when it holds as many rows as eh, every
// e-mail has its row there, and the total is eh's own, which SQLite counts from its smallest
// index. One statement reads all the numbers from one snapshot; when they differ, the joins
// are counted.
constexpr std::string_view kFullTableCounts =
    "SELECT (SELECT COUNT(*) FROM eh), (SELECT COUNT(*) FROM es), (SELECT COUNT(*) FROM ea), "
    "(SELECT COUNT(*) FROM er)";
constexpr std::string_view kLightTableCounts = "SELECT (SELECT COUNT(*) FROM eh), (SELECT COUNT(*) FROM ea)";
constexpr std::string_view kFullCountFrom =
    " FROM eh INNER JOIN es ON eh.id_int = es.eh_id_int INNER JOIN ea ON eh.id_int = ea.eh_id_int"
    " INNER JOIN er ON eh.id_int = er.eh_id_int";

struct OrderColumn {
    std::string_view column;
    std::string_view table;
};
constexpr OrderColumn kOrderColumns[] = {
    {"sender", "es"}, {"subject", "eh"}, {"recipients", "er"}, {"account_name", "ea"}, {"received_date", "eh"},
};

struct Statement {
    std::string sql;
    std::vector<Arg> args;
};

// One full-search row as the statement returns it.
struct emailRecord {
    std::string id;
    int64_t sizeBytes = 0;
    std::string accountName;
    std::string sender;
    std::string recipients;
    int64_t receivedDate = 0;
    std::string subject;
    std::string reasons;
    ScriptHeader sh;
};

}  // namespace

size_t MaxStatementValues() {
    static const size_t n = [] {
        sqlite3* db = nullptr;
        int limit = 999;  // the lowest default any SQLite build has had
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK)
            limit = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        sqlite3_close(db);
        return static_cast<size_t>(limit > 0 ? limit : 999);
    }();
    return n;
}

namespace {

size_t maxVariables() { return MaxStatementValues(); }

std::string placeholders(size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += '?';
    }
    return out;
}

void appendWhere(std::string& sql, const std::vector<std::string>& conds) {
    if (conds.empty()) return;
    sql += " WHERE ";
    for (size_t i = 0; i < conds.size(); ++i) {
        if (i) sql += " AND ";
        sql += conds[i];
    }
}

// A "contains" filter on a text column. SQLite's LIKE reads its pattern only up to a NUL byte, so
// "abc\0zzz" would match every text ending in "abc"; such a filter matches nothing instead.
void likeCondition(std::string_view column, std::string_view text, std::vector<std::string>& conds,
                   std::vector<Arg>& args) {
    if (text.find('\0') != std::string_view::npos) {
        conds.emplace_back(" 0");
        return;
    }
    conds.push_back(fmt::format(" {} LIKE ?", column));
    args.emplace_back(fmt::format("%{}%", text));
}

// The filters of the full search and of its count, in their fixed order.
void generalConditions(const SearchParams& p, std::vector<std::string>& conds, std::vector<Arg>& args) {
    if (!p.Subject.empty()) likeCondition("eh.subject", p.Subject, conds, args);
    if (!p.Reason.empty()) likeCondition("eh.reasons", p.Reason, conds, args);
    if (!p.Sender.empty()) likeCondition("es.sender", p.Sender, conds, args);
    if (!p.AccountName.empty()) {
        conds.emplace_back(" ea.account_name = ?");
        args.emplace_back(p.AccountName);
    }
    if (p.Recipients.size() == 1) {
        likeCondition("er.recipients", p.Recipients.front(), conds, args);
    } else if (p.Recipients.size() > 1) {
        conds.push_back(" er.recipients IN (" + placeholders(p.Recipients.size()) + ")");
        for (const auto& r : p.Recipients) args.emplace_back(r);
    }
    if (p.ReceivedDate > 0) {
        conds.emplace_back(" eh.received_date = ?");
        args.emplace_back(p.ReceivedDate);
    } else if (p.SinceReceivedDate > 0) {
        conds.emplace_back(" eh.received_date >= ?");
        args.emplace_back(p.SinceReceivedDate);
    } else if (p.ReceivedDateFrom > 0) {
        conds.emplace_back(" eh.received_date >= ?");
        args.emplace_back(p.ReceivedDateFrom);
        if (p.ReceivedDateTo > 0) {
            conds.emplace_back(" eh.received_date <= ?");
            args.emplace_back(p.ReceivedDateTo);
        }
    }
}

void lightConditions(const SearchParams& p, std::vector<std::string>& conds, std::vector<Arg>& args) {
    if (!p.AccountName.empty()) {
        conds.emplace_back("ea.account_name = ?");
        args.emplace_back(p.AccountName);
    }
    if (p.ReceivedDateFrom > 0) {
        conds.emplace_back(" eh.received_date >= ?");
        args.emplace_back(p.ReceivedDateFrom);
    }
    if (p.ReceivedDateTo > 0) {
        conds.emplace_back(" eh.received_date <= ?");
        args.emplace_back(p.ReceivedDateTo);
    }
}

void appendOrderAndPage(std::string& sql, const SearchParams& p) {
    if (!p.orderByTable.empty())
        sql += fmt::format(" ORDER BY {}.{} {}", p.orderByTable, p.orderByCol, p.order == 1 ? "ASC" : "DESC");
    if (p.Limit > 0) sql += fmt::format(" LIMIT {}", p.Limit);
    if (p.Offset > 0) sql += fmt::format(" OFFSET {}", p.Offset);
}

Statement buildCount(std::string_view from, const std::vector<std::string>& conds, std::vector<Arg> args) {
    Statement s{std::string(kCountSelect) + std::string(from), std::move(args)};
    appendWhere(s.sql, conds);
    return s;
}

core::Status checkVariables(size_t n) {
    if (n <= maxVariables()) return core::Ok();
    return core::Fail(core::Error::WrapText(
        ErrTooManySearchValues,
        fmt::format("{}: {}, at most {} are allowed", ErrTooManySearchValues.Message(), n, maxVariables())));
}

// Ids in their first order, each once: chunks of the list then never return an e-mail twice.
std::vector<std::string> distinctIds(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    out.reserve(ids.size());
    for (const auto& id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}


Email toEmail(emailRecord&& r) {
    Email e;
    e.ID = std::move(r.id);
    e.SizeBytes = r.sizeBytes;
    e.AccountName = std::move(r.accountName);
    e.Sender = std::move(r.sender);
    e.Recipients = helpers::Split(r.recipients, ',');
    e.ReceivedDate = r.receivedDate;
    e.Subject = std::move(r.subject);
    if (!r.reasons.empty()) e.Reasons = helpers::Split(r.reasons, ',');
    e.ScriptHeader = std::move(r.sh);
    return e;
}

}  // namespace

void SearchParams::prepare() {
    // A negative limit (the API reads any signed number) is no reason to answer every e-mail.
    if (Limit <= 0 || (Limit > kDefaultSearchLimit && !ForceLimit)) Limit = kDefaultSearchLimit;
    order = 0;
    orderByCol.clear();
    orderByTable.clear();
    if (OrderBy.size() < 3) return;
    // The last character is the direction even when it is a letter of the column name.
    order = OrderBy.back() == '-' ? 2 : 1;
    std::string_view col(OrderBy.data(), OrderBy.size() - 1);
    orderByCol = "id_int";
    orderByTable = "eh";
    for (const auto& c : kOrderColumns) {
        if (c.column == col) {
            orderByCol = c.column;
            orderByTable = c.table;
            break;
        }
    }
}

core::Result<std::shared_ptr<db::sql::DB>> RepoImpl::readDB() const {
    auto h = db_.Read ? db_.Read() : nullptr;
    if (!h) return core::Fail(db::sql::ErrDBClosed);
    return h;
}

core::Result<int64_t> RepoImpl::count(const core::Context& ctx, const std::string& sql,
                                      const std::vector<Arg>& args) const {
    auto h = VQ_TRY(readDB());
    int64_t n = 0;
    VQ_TRY(h->QueryRow(ctx, sql, args).Scan(n));
    return n;
}

core::Result<int64_t> RepoImpl::countUnfiltered(const core::Context& ctx, bool light, const std::string& joined) const {
    auto h = VQ_TRY(readDB());
    int64_t eh = -1, es = -1, ea = -1, er = -1;
    VQ_TRY(light ? h->QueryRow(ctx, std::string(kLightTableCounts)).Scan(eh, ea)
                 : h->QueryRow(ctx, std::string(kFullTableCounts)).Scan(eh, es, ea, er));
    if (ea == eh && (light || (es == eh && er == eh))) return eh;
    return count(ctx, joined, {});
}

core::Result<SearchResp> RepoImpl::Search(const core::Context& ctx, SearchParams* params) {
    if (!params) return core::Fail(ErrSearchParamsIsEmpty);
    SearchParams& p = *params;
    p.prepare();

    std::vector<std::string> conds;
    std::vector<Arg> args;
    generalConditions(p, conds, args);
    Statement countStmt = buildCount(kFullCountFrom, conds, args);
    VQ_TRY(checkVariables(countStmt.args.size()));

    // The page: by ids (in chunks that SQLite accepts), or by the general filters.
    std::vector<Statement> pages;
    if (!p.EmailIDs.empty()) {
        auto ids = distinctIds(p.EmailIDs);
        size_t perChunk = maxVariables() - (p.AccountName.empty() ? 0 : 1);
        for (size_t at = 0; at < ids.size(); at += perChunk) {
            size_t n = std::min(perChunk, ids.size() - at);
            Statement s{std::string(kFullSelect) + std::string(kFullFrom), {}};
            std::vector<std::string> idConds{" eh.email_id IN (" + placeholders(n) + ")"};
            for (size_t i = 0; i < n; ++i) s.args.emplace_back(ids[at + i]);
            if (!p.AccountName.empty()) {
                idConds.emplace_back(" ea.account_name = ?");
                s.args.emplace_back(p.AccountName);
            }
            appendWhere(s.sql, idConds);
            pages.push_back(std::move(s));
        }
    } else {
        Statement s{std::string(kFullSelect) + std::string(kFullFrom), std::move(args)};
        appendWhere(s.sql, conds);
        appendOrderAndPage(s.sql, p);
        pages.push_back(std::move(s));
    }

    auto h = readDB();
    std::vector<emailRecord> records;
    std::vector<std::string> rowErrors;
    bool anyRowFailed = false;
    for (const auto& page : pages) {
        auto failed = [&](const core::Error& err) {
            // A search whose caller went away or whose deadline passed did not fail: it ended.
            if (!ctx.Err())
                logger_.Error("failed to query DB", {instr::log::String("query", page.sql), instr::log::Err(err)});
            return core::Fail(err);
        };
        if (!h) return failed(h.error());
        auto rows = (*h)->Query(ctx, page.sql, page.args);
        if (!rows) return failed(rows.error());
        for (;;) {
            auto more = rows->Next();
            if (!more) return failed(more.error());
            if (!*more) break;
            emailRecord r;
            std::optional<std::string> shRaw, shDomain, shPath;
            auto st = rows->Scan(r.id, r.sizeBytes, r.receivedDate, r.reasons, r.subject, r.sender, r.accountName,
                                 r.recipients, shRaw, shDomain, shPath);
            if (!st) {
                // One unreadable row must not hide the others' errors.
                anyRowFailed = true;
                AppendError(rowErrors, core::Wrap(st.error(), "scan failed").Message());
                continue;
            }
            r.sh = ScriptHeader{shRaw.value_or(""), shDomain.value_or(""), shPath.value_or("")};
            records.push_back(std::move(r));
        }
    }
    if (anyRowFailed) {
        std::string joined;
        for (size_t i = 0; i < rowErrors.size(); ++i) {
            if (i) joined += ";";
            joined += rowErrors[i];
        }
        return core::Fail(fmt::format("select failed, errors: {}", joined));
    }

    SearchResp resp;
    if (auto n = conds.empty() ? countUnfiltered(ctx, false, countStmt.sql) : count(ctx, countStmt.sql, countStmt.args)) {
        resp.MaxCount = *n;
    } else if (auto ended = ctx.Err()) {
        // A total cut short by the search's own end is no total at all: the search ends with it.
        return core::Fail(*ended);
    } else {
        logger_.Error("failed to get max count for emails", {instr::log::Err(n.error())});
    }
    resp.Items.reserve(records.size());
    for (auto& r : records) resp.Items.push_back(toEmail(std::move(r)));
    return resp;
}

core::Result<SearchLightResp> RepoImpl::SearchLight(SearchParams* params) {
    if (!params) return core::Fail(ErrSearchParamsIsEmpty);
    SearchParams& p = *params;
    p.prepare();
    // Only the e-mail and account tables are joined here.
    if (!p.orderByTable.empty() && p.orderByTable != "eh" && p.orderByTable != "ea") {
        p.orderByTable = "eh";
        p.orderByCol = "id_int";
    }

    std::vector<std::string> conds;
    std::vector<Arg> args;
    lightConditions(p, conds, args);
    Statement countStmt = buildCount(kLightFrom, conds, args);
    Statement page{std::string(kLightSelect) + std::string(kLightFrom), std::move(args)};
    appendWhere(page.sql, conds);
    appendOrderAndPage(page.sql, p);

    // The cleaner's, an account delete's and the release command's: no end of their own.
    const auto ctx = core::Context::Background();
    auto queryFailed = [](const core::Error& err) { return core::Fail(core::Wrap(err, "failed to query DB")); };
    auto h = readDB();
    if (!h) return queryFailed(h.error());
    auto rows = (*h)->Query(ctx, page.sql, page.args);
    if (!rows) return queryFailed(rows.error());
    SearchLightResp resp;
    for (;;) {
        auto more = rows->Next();
        if (!more) return queryFailed(more.error());
        if (!*more) break;
        // The columns are aliased to the record's names and selected in its order.
        LightEmail e;
        if (auto st = rows->Scan(e.EmailID, e.SizeBytes, e.AccountName); !st) return queryFailed(st.error());
        resp.Items.push_back(std::move(e));
    }

    if (auto n = conds.empty() ? countUnfiltered(ctx, true, countStmt.sql) : count(ctx, countStmt.sql, countStmt.args)) {
        resp.MaxCount = *n;
    } else {
        logger_.Error("failed to get max count for emails", {instr::log::Err(n.error())});
    }
    return resp;
}

}  // namespace vq::models::repo::email
