/*
 * Keeps per-account limits and usage totals in the SQLite table al and answers listing, lookup,
 * change and deletion requests. Select can first bring the rows and totals in line with the tables
 * ea and eh, then builds its SQL from AccountParams and replaces stored -1 values with the
 * defaults. Upsert passes on the incoming-filtration setting when asked, inserts through Save or
 * updates the row, and reads the result back through Select. Writes of several statements run in
 * Immediate transactions, and values from callers are bound rather than put into the SQL text.
 * Delete removes the account's mail in batches before the row.
 */
#include "models/accounts.h"

#include <fmt/format.h>

#include <optional>

#include "core/gofmt.h"
#include "db/sql/db.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"

namespace vq::models {

namespace log = instr::log;
using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
using db::sql::Arg;

const Error ErrAccountNameIsEmpty = Error::Fixed("account name is empty");

namespace {

constexpr const char* kTable = "al";
constexpr size_t kMaxKeptScanErrors = 5;

// selectDB scans these columns by position; a change here needs the same change in its Scan call.
const char* const kSelectColumns =
    "SELECT\n\tal.account_name,\n\tal.limit_bytes,\n\tal.releases_limit,\n\tal.incoming_filtration_enabled,\n"
    "\tal.used_bytes_out\nFROM al\n";
const char* const kCountAccounts = "SELECT COUNT(DISTINCT al.account_name) FROM al";

// Names just account_name, so the limits of a new row come from the table's column defaults.
const char* const kInsertMissingAccounts =
    "INSERT INTO al (account_name)\nSELECT DISTINCT account_name FROM ea WHERE account_name NOT IN (SELECT "
    "account_name FROM al)\n";
// The LEFT JOINs keep accounts without mail in the result: their sum is NULL, COALESCE makes it 0,
// and an old total is cleared. Two mails of 300 and 200 bytes give 500.
const char* const kSyncUsedBytes =
    "\nUPDATE al SET used_bytes_out = stat.used_bytes_out\nFROM (\n    SELECT al.account_name AS account_name,\n"
    "\t\tCOALESCE(SUM(eh.size_bytes), 0) AS used_bytes_out\n"
    "\tFROM al LEFT JOIN ea ON al.account_name = ea.account_name LEFT JOIN eh on ea.eh_id_int = eh.id_int\n"
    "\tGROUP BY al.account_name\n) AS stat\nWHERE al.account_name = stat.account_name\n";
// One account's share of the two statements above; both go through the index on
// ea.account_name, so a read of one account never scans the whole index.
const char* const kInsertMissingAccount =
    "INSERT INTO al (account_name) SELECT ? WHERE EXISTS (SELECT 1 FROM ea WHERE account_name = ?) "
    "AND NOT EXISTS (SELECT 1 FROM al WHERE account_name = ?)";
// A plain JOIN is enough here: SUM without GROUP BY yields one row even when nothing matches, and
// COALESCE turns its NULL into 0.
const char* const kSyncAccountUsedBytes =
    "UPDATE al SET used_bytes_out = (SELECT COALESCE(SUM(eh.size_bytes), 0) FROM ea JOIN eh ON ea.eh_id_int = "
    "eh.id_int WHERE ea.account_name = ?) WHERE account_name = ?";

const char* const kAccountExists = "SELECT 1 FROM al WHERE account_name = ?";
const char* const kInsertAccount =
    "INSERT INTO al (account_name, limit_bytes, releases_limit, used_bytes_out) VALUES (?, ?, ?, 0)";
const char* const kInsertAccountWithIncoming =
    "INSERT INTO al (account_name, limit_bytes, releases_limit, incoming_filtration_enabled, used_bytes_out) "
    "VALUES (?, ?, ?, ?, 0)";
const char* const kDeleteAccount = "DELETE FROM al WHERE account_name = ?";

// A limit of 0 or below (the server default may be set to -1) is no limit: without the first
// condition every account that follows such a default would be selected, and the cleaner would
// free all of its mail. The factor is a bound value.
const char* const kAccountsToClean =
    "\nSELECT account_name,\n\t\tCASE WHEN limit_bytes = -1\n"
    "\t\tTHEN (SELECT max(int_value) FROM account_default_settings WHERE setting = 'limit_bytes')\n"
    "\t\tELSE limit_bytes END AS lb,\n\t\tused_bytes_out\nFROM al WHERE lb > 0 AND used_bytes_out >= lb*?";

// The columns a listing may be ordered by; anything else orders by name.
constexpr const char* kOrderColumns[] = {"limit_bytes", "account_name", "used_bytes_out"};

Error operationError(std::string_view op, std::string_view table, const Error& cause) {
    return Wrapf(cause, "{} {} failed", op, core::Quote(table));
}

// Keeps the first few scan failures; the rest would only repeat them.
void appendError(std::vector<std::string>& errors, const Error& err) {
    if (errors.size() < kMaxKeptScanErrors) errors.push_back("scan failed: " + err.Message());
}

Error scanErrors(const std::vector<std::string>& errors) {
    return Error::New(fmt::format("select failed, errors: {}", fmt::join(errors, ";")));
}

// A step of Save's transaction.
class transactioner {
public:
    virtual ~transactioner() = default;
    // Works inside the caller's transaction and must not commit it: an error makes Save roll back
    // the steps before it as well.
    virtual Status appendToInsertTnx(const Context& ctx, db::sql::Tx& tx) const = 0;
};

// The account's row with its limits, inserted when the account has none.
class accountLimit : public transactioner {
public:
    accountLimit(std::string name, int64_t limitBytes, int64_t releasesLimit, std::optional<int64_t> incoming)
        : name(std::move(name)), limitBytes(limitBytes), releasesLimit(releasesLimit), incoming(incoming) {}

    // An account that has a row keeps it unchanged, and this still counts as success. Save opens
    // the transaction as Immediate, so no other writer can add the row between the lookup and the
    // insert.
    Status appendToInsertTnx(const Context& ctx, db::sql::Tx& tx) const override {
        auto rows = tx.Query(ctx, kAccountExists, name);
        if (!rows) return Fail(operationError("select", kTable, rows.error()));
        auto found = rows->Next();
        if (!found) return Fail(operationError("select", kTable, found.error()));
        // Ends the reading statement before the same transaction writes.
        rows->Close();
        if (*found) return Ok();
        auto ins = incoming ? tx.Exec(ctx, kInsertAccountWithIncoming, name, limitBytes, releasesLimit, *incoming)
                            : tx.Exec(ctx, kInsertAccount, name, limitBytes, releasesLimit);
        if (!ins) return Fail(operationError("insert", kTable, ins.error()));
        return Ok();
    }

private:
    std::string name;
    int64_t limitBytes;
    int64_t releasesLimit;
    std::optional<int64_t> incoming;
};

std::unique_ptr<transactioner> NewAccountLimit(const Account& a, std::optional<int64_t> incoming) {
    return std::make_unique<accountLimit>(a.Name, a.LimitBytes, a.ReleasesLimit, incoming);
}

// -1 is how the table marks a limit that follows the default; fillDefaultsForResponse replaces it
// on reading. A LimitBytes of 0 or -7 is stored as -1.
void prepareForInsert(Account& a) {
    if (a.LimitBytes <= 0) a.LimitBytes = -1;
    if (a.ReleasesLimit <= 0) a.ReleasesLimit = -1;
}

}  // namespace

// Compares the three settings that can be changed and leaves out the name, the usage total and the
// IsDefault marks.
bool Account::Equal(const Account& other) const {
    return LimitBytes == other.LimitBytes && ReleasesLimit == other.ReleasesLimit &&
           IncomingFiltrationEnabled == other.IncomingFiltrationEnabled;
}

// Must run before a listing query is built, since buildSelectQuery takes the order from the fields
// set here. Running it again gives the same result because the order is cleared and derived anew.
void AccountParams::prepare() {
    if (Used > 0 && !UsedType.Valid()) UsedType.Text = "eq";
    if (Limit == 0 || Limit > kMaxAccountsPage) Limit = kMaxAccountsPage;
    ordered = false;
    orderByCol.clear();
    orderByTable.clear();
    if (OrderBy.size() < 3) return;
    ordered = true;
    // The last character is the direction, the rest the column: "used_bytes_out-" sorts by
    // used_bytes_out descending, and any other last character means ascending.
    descending = OrderBy.back() == '-';
    std::string_view col(OrderBy.data(), OrderBy.size() - 1);
    // A column name cannot be bound as an argument, so the text comes from the fixed list and not
    // from the caller.
    orderByCol = "account_name";
    for (const char* known : kOrderColumns)
        if (col == known) orderByCol = known;
    orderByTable = "al";
}

// Conditions and arguments grow together, so the placeholders and args keep the same order. A
// search for "bob" with Used 500 and "gte" gives WHERE al.account_name LIKE ? AND
// al.used_bytes_out >= ? with %bob% and 500. A search without filters has no WHERE and covers the
// whole table; with Search off, the name must match exactly.
Result<std::pair<std::string, std::vector<Arg>>> AccountParams::buildSelectQuery(bool count) const {
    std::string sql = count ? kCountAccounts : kSelectColumns;
    std::vector<std::string> conds;
    std::vector<Arg> args;
    if (Search) {
        if (AccountName.find('\0') != std::string::npos) {
            // SQLite's LIKE reads its pattern only up to a NUL byte, so "ali\0zzz" would match
            // every name holding "ali"; no name holds a NUL, so such a filter matches nothing.
            conds.emplace_back("0");
        } else if (!AccountName.empty()) {
            // Bound as a pattern as it stands: "_" and "%" in the name keep their LIKE meaning.
            conds.emplace_back("al.account_name LIKE ?");
            args.emplace_back("%" + AccountName + "%");
        }
        if (Used > 0) {
            // Text other than "gte" and "lte" means equality, so a count works on parameters that
            // prepare has not seen.
            const char* op = UsedType.Text == "gte" ? ">=" : UsedType.Text == "lte" ? "<=" : "=";
            conds.push_back(fmt::format("al.used_bytes_out {} ?", op));
            args.emplace_back(Used);
        }
    } else {
        if (AccountName.empty()) return Fail(ErrAccountNameIsEmpty);
        conds.emplace_back("al.account_name = ?");
        args.emplace_back(AccountName);
    }
    if (!conds.empty()) sql += fmt::format(" WHERE {}", fmt::join(conds, " AND "));
    // The count leaves before order, limit and offset, so it covers the matches of all pages.
    if (count) return std::pair{std::move(sql), std::move(args)};

    if (ordered) sql += fmt::format(" ORDER BY {}.{} {}", orderByTable, orderByCol, descending ? "DESC" : "ASC");
    if (Limit > 0) {
        sql += " LIMIT ?";
        args.emplace_back(Limit);
    } else if (Offset > 0) {
        sql += " LIMIT -1";  // SQLite takes no OFFSET without a LIMIT; -1 means no limit
    }
    if (Offset > 0) {
        sql += " OFFSET ?";
        args.emplace_back(Offset);
    }
    return std::pair{std::move(sql), std::move(args)};
}

Accounts::Accounts(AccountsDeps deps) : deps_(std::move(deps)) {}

Result<int> Accounts::MaxCount(const AccountParams& params) const {
    auto q = params.buildSelectQuery(true);
    if (!q) return Fail(Wrap(q.error(), "failed to build query to get max_count for accounts"));
    auto rd = VQ_TRY(deps_.db.read());
    int64_t n = 0;
    VQ_TRY(rd->QueryRow(Context::Background(), q->first, q->second).Scan(n));
    return static_cast<int>(n);
}

Result<AccountResponse> Accounts::selectDB(AccountParams& params) const {
    params.prepare();
    auto q = params.buildSelectQuery(false);
    if (!q) return Fail(Wrap(q.error(), "faield to build SQL request"));
    auto rd = VQ_TRY(deps_.db.read());
    auto rows = rd->Query(Context::Background(), q->first, q->second);
    if (!rows) {
        log::Instance().Error("failed to query DB", {log::String("query", q->first), log::Err(rows.error())});
        return Fail(rows.error());
    }
    AccountResponse resp;
    std::vector<std::string> errors;
    for (;;) {
        auto more = rows->Next();
        // An error from Next ends the read at once, whereas a row that fails to scan is noted and
        // skipped so that the final error can name several.
        if (!more) return Fail(more.error());
        if (!*more) break;
        Account a;
        if (auto st = rows->Scan(a.Name, a.LimitBytes, a.ReleasesLimit, a.IncomingFiltrationEnabled, a.UsedBytesOut);
            !st) {
            appendError(errors, st.error());
            continue;
        }
        resp.Items.push_back(std::move(a));
    }
    // One bad row fails the whole listing; a caller does not get a list with gaps.
    if (!errors.empty()) return Fail(scanErrors(errors));
    auto count = MaxCount(params);
    if (count) {
        resp.MaxCount = *count;
    } else {
        // A failed count does not cost the caller the rows: they are returned with MaxCount left
        // at its initial value.
        log::Instance().Error("failed to get max count for emails", {log::Err(count.error())});
    }
    return resp;
}

// Changes the answer, not the row. A stored limit_bytes of -1 with a default of 1000 comes back as
// LimitBytes 1000 with IsDefaultLimitBytes set, which lets a reader tell it from an account's own
// 1000.
void Accounts::fillDefaultsForResponse(Account& a) const {
    if (a.LimitBytes != -1 && a.ReleasesLimit != -1 && a.IncomingFiltrationEnabled != -1) return;
    const auto& defaults = deps_.defaults();
    if (a.LimitBytes == -1) {
        a.LimitBytes = defaults.LimitBytes();
        a.IsDefaultLimitBytes = true;
    }
    if (a.ReleasesLimit == -1) {
        a.ReleasesLimit = defaults.ReleasesLimit();
        a.IsDefaultReleasesLimit = true;
    }
    if (a.IncomingFiltrationEnabled == -1) {
        a.IncomingFiltrationEnabled = defaults.IncomingFiltrationEnabled();
        a.IsDefaultIncomingFiltration = true;
    }
}

// Usage totals in the table are as old as the last sync, so Sync refreshes them before the read. A
// search syncs all accounts, a lookup by name only its own; an empty name skips the sync and is
// then refused by buildSelectQuery.
Result<AccountResponse> Accounts::Select(AccountParams params) const {
    if (params.Sync) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deps_.syncTimeout);
        Status st = Ok();
        if (params.Search)
            st = SyncAccounts(ctx);
        else if (!params.AccountName.empty())
            st = SyncAccount(ctx, params.AccountName);
        cancel();
        if (!st) return Fail(st.error());
    }
    auto resp = selectDB(params);
    if (!resp) return Fail(Wrap(resp.error(), "query DB failed"));
    for (auto& a : resp->Items) fillDefaultsForResponse(a);
    return resp;
}

Status Accounts::SyncAccounts(const Context& ctx) const {
    auto wr = VQ_TRY(deps_.db.write());
    auto tx = wr->Begin(ctx, db::sql::TxLock::Immediate);
    if (!tx) return Fail(Wrap(tx.error(), "failed to start tx to sync accounts"));
    // The insert comes first so that the new rows get their totals from the update in the same
    // transaction.
    if (auto r = tx->Exec(ctx, kInsertMissingAccounts); !r)
        return Fail(Wrap(r.error(), "failed to sync accounts al table"));
    if (auto r = tx->Exec(ctx, kSyncUsedBytes); !r) return Fail(Wrap(r.error(), "failed to sync used bytes"));
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "sync failed, commit tx"));
    return Ok();
}

Status Accounts::SyncAccount(const Context& ctx, const std::string& name) const {
    auto wr = VQ_TRY(deps_.db.write());
    auto tx = wr->Begin(ctx, db::sql::TxLock::Immediate);
    if (!tx) return Fail(Wrap(tx.error(), "failed to start tx to sync accounts"));
    if (auto r = tx->Exec(ctx, kInsertMissingAccount, name, name, name); !r)
        return Fail(Wrap(r.error(), "failed to sync accounts al table"));
    if (auto r = tx->Exec(ctx, kSyncAccountUsedBytes, name, name); !r)
        return Fail(Wrap(r.error(), "failed to sync used bytes"));
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "sync failed, commit tx"));
    return Ok();
}

// Inserts a missing account and leaves an existing one as it is; changes to an existing row go
// through Upsert. account is a copy, so the -1 marks set by prepareForInsert do not reach the
// caller's object.
Status Accounts::Save(Account account, bool withIncomingFiltration) const {
    if (account.Name.empty()) return Fail(ErrAccountNameIsEmpty);
    prepareForInsert(account);
    std::vector<std::unique_ptr<transactioner>> objects;
    objects.push_back(NewAccountLimit(
        account, withIncomingFiltration ? std::optional<int64_t>(account.IncomingFiltrationEnabled) : std::nullopt));

    auto wr = VQ_TRY(deps_.db.write());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deps_.writeTimeout);
    // The transaction lives inside the lambda, so it has been committed or rolled back before
    // cancel ends its context.
    Status st = [&]() -> Status {
        auto tx = wr->Begin(ctx, db::sql::TxLock::Immediate);
        if (!tx) return Fail(Wrap(tx.error(), "failed to init transaction"));
        for (const auto& o : objects)
            if (auto s = o->appendToInsertTnx(ctx, *tx); !s)
                return Fail(Wrap(s.error(), "failed to create Account object"));
        return tx->Commit();  // an early return rolls the transaction back
    }();
    cancel();
    return st;
}

Status Accounts::updateIncomingFiltrationConfig(const Account& a) const {
    if (!deps_.incoming) return Fail(Error::New("accounts built without the incoming-filtration config"));
    int64_t value = a.IncomingFiltrationEnabled;
    if (value < 0) value = deps_.defaults().IncomingFiltrationEnabled();  // -1, or any other negative
    // After the default is applied, 0 or less disables and above 0 enables: -1 with a default of 1
    // enables the account.
    if (value <= 0) {
        if (auto st = deps_.incoming->DisableAccount(a.Name); !st)
            return Fail(Wrapf(st.error(), "failed to disable filtration for account {}", a.Name));
        return Ok();
    }
    if (auto st = deps_.incoming->EnableAccount(a.Name); !st)
        return Fail(Wrapf(st.error(), "failed to enable filtration for account {}", a.Name));
    return Ok();
}

// fields decides which settings an update writes. A new row takes both limits from account
// whatever fields holds, and the incoming setting only when it is listed. A write is followed by
// reread, so the answer holds what the table stores, with defaults filled in.
Result<Account> Accounts::Upsert(Account account, const AccountFields& fields) const {
    // Checked before the config file is touched: a nameless entry there would mean nothing.
    if (account.Name.empty()) return Fail(ErrAccountNameIsEmpty);
    const bool withLimit = fields.contains(kSettingLimitBytes);
    const bool withReleases = fields.contains(kSettingReleasesLimit);
    const bool withIncoming = fields.contains(kSettingIncomingFiltrationEnabled);
    // Any negative value follows the default, as -1 does: the row, the answer and the
    // incoming-filtration file then say the same.
    if (account.IncomingFiltrationEnabled < 0) account.IncomingFiltrationEnabled = -1;
    if (withIncoming) VQ_TRY(updateIncomingFiltrationConfig(account));

    AccountParams one;
    one.AccountName = account.Name;
    auto reread = [&]() -> Result<Account> {
        auto again = Select(one);
        if (!again)
            return Fail(Wrapf(again.error(), "account {} was updated, but select failed, try to get account again, error",
                              account.Name));
        if (again->Items.empty())
            return Fail(Error::New(fmt::format("account {} was updated, but select return nothing", account.Name)));
        return again->Items.front();
    };

    auto existing = Select(one);
    if (!existing) return Fail(Wrapf(existing.error(), "failed to check whether account {} exists or not", account.Name));

    if (existing->Items.empty()) {
        if (account.LimitBytes < 1) account.LimitBytes = -1;
        if (account.ReleasesLimit < 0) account.ReleasesLimit = -1;
        account.UsedBytesOut = 0;
        if (auto st = Save(account, withIncoming); !st)
            return Fail(Wrapf(st.error(), "failed to create account {}", account.Name));
        return reread();
    }

    const Account& stored = existing->Items.front();
    if (stored.Equal(account)) {
        log::Instance().Debug("nothing to update", {log::String("accountName", account.Name)});
        return stored;
    }

    std::vector<std::string> assignments;
    std::vector<Arg> args;
    // A limit that is neither positive nor -1 is left out and the stored one stays: 5000 sets a
    // limit, -1 returns to the default, 0 and -5 write nothing.
    if (withLimit && (account.LimitBytes > 0 || account.LimitBytes == -1)) {
        assignments.emplace_back("limit_bytes = ?");
        args.emplace_back(account.LimitBytes);
    }
    if (withReleases && account.ReleasesLimit >= -1) {
        assignments.emplace_back("releases_limit = ?");
        args.emplace_back(account.ReleasesLimit);
    }
    if (withIncoming) {
        assignments.emplace_back("incoming_filtration_enabled = ?");
        args.emplace_back(account.IncomingFiltrationEnabled);
    }
    if (!assignments.empty()) {
        // The name goes in last because its placeholder ends the statement. With limit and
        // incoming given, the text is UPDATE al SET limit_bytes = ?,incoming_filtration_enabled =
        // ? WHERE account_name = ?.
        args.emplace_back(account.Name);
        std::string sql = fmt::format("UPDATE al SET {} WHERE account_name = ?", fmt::join(assignments, ","));
        auto wr = VQ_TRY(deps_.db.write());
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deps_.writeTimeout);
        Status st = [&]() -> Status {
            auto tx = wr->Begin(ctx, db::sql::TxLock::Immediate);
            if (!tx) return Fail(Wrapf(tx.error(), "failed to start transaction for account {}", account.Name));
            if (auto r = tx->Exec(ctx, sql, args); !r)
                return Fail(Wrapf(r.error(), "failed to update account object {}", account.Name));
            if (auto s = tx->Commit(); !s)
                return Fail(Wrapf(s.error(), "failed to commit update for account {}", account.Name));
            return Ok();
        }();
        cancel();
        VQ_TRY(st);
    }
    return reread();
}

// Mail goes first and the account's row last, so a failure on the way leaves the account in place
// and the call can be repeated. Each pass searches without an offset because the pass before has
// removed the rows it found.
Status Accounts::Delete(const Account& account) const {
    // An empty name would match every e-mail of the index.
    if (account.Name.empty()) return Fail(ErrAccountNameIsEmpty);
    if (!deps_.emails) return Fail(Error::New("accounts built without the e-mail repository"));
    for (int pass = 1; pass <= kDeleteAccountMaxBatches; ++pass) {
        repo::email::SearchParams p;
        p.AccountName = account.Name;
        p.Limit = kDeleteAccountBatch;
        p.ForceLimit = true;
        auto found = deps_.emails->SearchLight(&p);
        if (!found)
            return Fail(Wrapf(found.error(), "#{} failed to search emails for account {}", pass, account.Name));
        if (found->Items.empty()) break;
        auto st = deps_.emails->DeleteBatch(Context::Background(), found->Items);
        // The batch's rows are gone and only files are left, which the daily folder pass
        // collects as orphans: the account's mail is deleted all the same, so the next batch goes.
        if (!st && core::Is(st.error(), repo::email::ErrFilesLeft))
            instr::sentry::LogErrorAndCaptureException(
                log::Instance().With({log::String("accountName", account.Name), log::Int("pass", pass)}),
                "deleted emails' files left for the orphan sweep", st.error());
        else if (!st)
            return Fail(Wrapf(st.error(), "#{} failed to delete emails for account {}", pass, account.Name));
        log::Instance().Info("cleaning quarantine for account, success",
                             {log::String("accountName", account.Name),
                              log::Int("cleanedCount", static_cast<int64_t>(found->Items.size()))});
    }
    auto wr = VQ_TRY(deps_.db.write());
    // The count of deleted rows is not looked at, so an account without a row is no error.
    if (auto r = wr->Exec(Context::Background(), kDeleteAccount, account.Name); !r)
        return Fail(Wrapf(r.error(), "failed to delete account {}", account.Name));
    log::Instance().Info("account has been removed successfully", {log::String("accountName", account.Name)});
    return Ok();
}

// An account qualifies when its use reaches the factor's share of its limit: with limit 1000 and
// factor 0.5, 500 bytes qualify and 499 do not. LimitBytes in the result is the limit in force,
// with -1 already replaced by the default from account_default_settings; without such a default
// the comparison is NULL and the account is not selected. Only the three scanned fields are
// filled.
Result<std::vector<Account>> Accounts::AccountsToClean(double factor) const {
    auto rd = VQ_TRY(deps_.db.read());
    auto rows = VQ_TRY(rd->Query(Context::Background(), kAccountsToClean, factor));
    std::vector<Account> out;
    std::vector<std::string> errors;
    for (;;) {
        auto more = VQ_TRY(rows.Next());
        if (!more) break;
        Account a;
        if (auto st = rows.Scan(a.Name, a.LimitBytes, a.UsedBytesOut); !st) {
            appendError(errors, st.error());
            continue;
        }
        out.push_back(std::move(a));
    }
    if (!errors.empty()) return Fail(scanErrors(errors));
    return out;
}

}  // namespace vq::models
