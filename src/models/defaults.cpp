/*
 * Keeps the default account settings in memory as three numbers guarded by one mutex, backed by a
 * database table. At start-up LoadAccountDefaults fills them through sync, which reads the table.
 * A later Update first writes the table in a transaction, reads all of it back and only then
 * copies the result into memory, so a failed write leaves the numbers as they were. The getters
 * answer from memory and do not query the database. The JSON functions convert single settings and
 * lists of them.
 */
#include "models/defaults.h"

#include <fmt/format.h>

#include <thread>

#include "core/context.h"
#include "core/gofmt.h"
#include "db/db.h"
#include "db/sql/errors.h"
#include "helpers/json.h"
#include "instr/sentry/sentry.h"

namespace vq::models {

namespace log = instr::log;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

const Error ErrSettingsAreEmpty = Error::Fixed("settings are empty");
const Error ErrSettingNotFound = Error::Fixed("update setting failed: setting was not found");

namespace {

const char* const kSelectAll = "SELECT setting, int_value FROM account_default_settings";
const char* const kSelectOne = "SELECT setting, int_value FROM account_default_settings WHERE setting = ?";
const char* const kUpdateOne = "UPDATE account_default_settings SET int_value = ? WHERE setting = ?";
const char* const kTable = "account_default_settings";
// Bounds the error text when many rows fail to scan; failures beyond this number are skipped
// without a message.
constexpr size_t kMaxKeptScanErrors = 5;

Error operationError(std::string_view op, std::string_view table, const Error& cause) {
    return Wrapf(cause, "{} {} failed", op, core::Quote(table));
}

log::Logger componentLogger() { return log::Instance().With({log::String("component", "accountDefaults")}); }

}  // namespace

bool AccountDefaultSetting::IsSupported() const {
    return Setting == kSettingLimitBytes || Setting == kSettingReleasesLimit ||
           Setting == kSettingIncomingFiltrationEnabled;
}

// Returns a copy holding the stored value and leaves this object unchanged. A name without a row
// comes back as the Scan error, which update relies on to detect unknown names.
Result<AccountDefaultSetting> AccountDefaultSetting::selectValue(const db::Handles& db) const {
    auto rd = VQ_TRY(db.read());
    AccountDefaultSetting copy = *this;
    VQ_TRY(rd->QueryRow(core::Context::Background(), kSelectOne, Setting).Scan(copy.Setting, copy.IntValue));
    return copy;
}

// Inside a transaction the query must go through it, so that update reads back its own uncommitted
// changes; with no transaction the read handle is used.
Status AccountDefaultSettings::selectAll(const db::Handles& db, db::sql::Tx* tx) {
    const auto& bg = core::Context::Background();
    auto rows = [&]() -> Result<db::sql::Rows> {
        if (tx) return tx->Query(bg, kSelectAll);
        auto rd = VQ_TRY(db.read());
        return rd->Query(bg, kSelectAll);
    }();
    if (!rows) {
        log::Instance().Error("failed to query DB", {log::String("query", kSelectAll), log::Err(rows.error())});
        return Fail(rows.error());
    }
    std::vector<AccountDefaultSetting> read;
    std::vector<std::string> scanErrors;
    for (;;) {
        auto more = rows->Next();
        if (!more) return Fail(more.error());
        if (!*more) break;
        AccountDefaultSetting s;
        if (auto st = rows->Scan(s.Setting, s.IntValue); !st) {
            // A row that fails to scan does not stop the loop. With 10 rows of which 8 fail,
            // Settings ends up with the 2 good ones and the call still fails, with the first 5
            // messages joined.
            if (scanErrors.size() < kMaxKeptScanErrors) scanErrors.push_back("scan failed: " + st.error().Message());
            continue;
        }
        read.push_back(std::move(s));
    }
    // Assigned only after the loop has reached the end, so a failed query or Next leaves the
    // previous list in place. Callers must still check the status, because the list may be partial
    // when scan errors are returned.
    Settings = std::move(read);
    if (!scanErrors.empty()) return Fail(Error::New(fmt::format("{}", fmt::join(scanErrors, ";"))));
    return Ok();
}

// On success Settings holds every row of the table, not just those passed in. On failure it keeps
// what the caller passed. If a name occurs twice, the updates run in list order and the later
// value stays.
Status AccountDefaultSettings::update(const db::Handles& db) {
    if (Settings.empty()) return Fail(ErrSettingsAreEmpty);
    // Every name must have its row: an UPDATE of a missing row would succeed and change nothing.
    for (const auto& s : Settings) {
        auto found = s.selectValue(db);
        // Any failed read ends here, not only a missing row, so the cause is put into the text
        // beside the setting's name. This happens before the write transaction begins, so one bad
        // name means that no setting is changed.
        if (!found || found->Setting.empty()) {
            std::string cause = found ? "setting name is empty" : found.error().Message();
            return Fail(Error::WrapText(ErrSettingNotFound,
                                        fmt::format("{}: {} ({})", ErrSettingNotFound.Message(), cause, s.Setting)));
        }
    }

    auto wr = VQ_TRY(db.write());
    // The time limit starts after the name checks, which run without one. From here on each way
    // out has to call cancel.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), dbOperationTimeout);
    auto tx = wr->Begin(ctx);
    if (!tx) {
        cancel();
        return Fail(operationError("update", kTable, tx.error()));
    }
    Status result = [&]() -> Status {
        for (const auto& s : Settings) {
            auto r = tx->Exec(ctx, kUpdateOne, s.IntValue, s.Setting);
            if (!r)
                return Fail(Wrapf(r.error(), "failed to update account default setting, query: {}", kUpdateOne));
        }
        // Read before the commit, so a failed read still undoes the updates. The result goes into
        // a separate object and is moved to Settings only once the commit has succeeded.
        AccountDefaultSettings reread;
        if (auto st = reread.selectAll(db, &*tx); !st)
            return Fail(Wrap(st.error(), "failed to select after update, abort"));
        if (auto st = tx->Commit(); !st) return Fail(operationError("commit", kTable, st.error()));
        Settings = std::move(reread.Settings);
        return Ok();
    }();
    // A commit attempt may already have ended the transaction, hence the Done check. The
    // rollback's own result is ignored so that the caller sees the error that caused it.
    if (!result && !tx->Done()) (void)tx->Rollback();
    cancel();
    return result;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AccountDefaultSetting& s) {
    boost::json::object o;
    o["setting"] = s.Setting;
    o["int_value"] = s.IntValue;
    jv = std::move(o);
}

// Each item goes through the overload above. An empty list is written as an empty array, not as
// null.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AccountDefaultSettings& s) {
    boost::json::array list;
    for (const auto& item : s.Settings) list.push_back(boost::json::value_from(item));
    boost::json::object o;
    o["settings"] = std::move(list);
    jv = std::move(o);
}

// The members are read in turn straight into out, so after a failure on int_value the name may
// already be set; use out only when the status is good.
Status ReadValue(const boost::json::value& v, std::string_view field, AccountDefaultSetting& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "models.AccountDefaultSetting"));
    VQ_TRY(helpers::ReadMember(*obj, "setting", out.Setting));
    VQ_TRY(helpers::ReadMember(*obj, "int_value", out.IntValue));
    return Ok();
}

Status ReadValue(const boost::json::value& v, std::string_view field, AccountDefaultSettings& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "models.AccountDefaultSettings"));
    VQ_TRY(helpers::ReadMember(*obj, "settings", out.Settings));
    return Ok();
}

WTCAccountDefaultSettings::WTCAccountDefaultSettings(db::Handles db)
    : db_(std::move(db)), logger_(componentLogger()) {}

// One lock covers all three values, so they belong to the same state. Separate calls to the single
// getters may fall on both sides of an update.
std::vector<AccountDefaultSetting> WTCAccountDefaultSettings::GetAll() const {
    std::lock_guard lk(mu_);
    return {{kSettingLimitBytes, limitBytes_},
            {kSettingReleasesLimit, releasesLimit_},
            {kSettingIncomingFiltrationEnabled, incomingFiltrationEnabled_}};
}

int64_t WTCAccountDefaultSettings::LimitBytes() const {
    std::lock_guard lk(mu_);
    return limitBytes_;
}

int64_t WTCAccountDefaultSettings::ReleasesLimit() const {
    std::lock_guard lk(mu_);
    return releasesLimit_;
}

int64_t WTCAccountDefaultSettings::IncomingFiltrationEnabled() const {
    std::lock_guard lk(mu_);
    return incomingFiltrationEnabled_;
}

// The caller must hold mu_. A name that does not occur in the rows leaves its number as it was,
// since nothing is reset first.
void WTCAccountDefaultSettings::setLocked(std::string_view name, int64_t value, bool warnUnknown) {
    if (name == kSettingLimitBytes)
        limitBytes_ = value;
    else if (name == kSettingReleasesLimit)
        releasesLimit_ = value;
    else if (name == kSettingIncomingFiltrationEnabled)
        incomingFiltrationEnabled_ = value;
    else if (warnUnknown)
        logger_.Warn("unsupported account setting, skip", {log::String("settingName", std::string(name))});
}

// Reads the three numbers without locking, so the caller must hold mu_. Although this method is
// itself called log, a name before :: is looked up only among namespaces, types and templates, so
// log::Int still reaches the logging namespace.
void WTCAccountDefaultSettings::log(std::string_view message) const {
    logger_.Info(message, {log::Int(kSettingLimitBytes, limitBytes_), log::Int(kSettingReleasesLimit, releasesLimit_),
                           log::Int(kSettingIncomingFiltrationEnabled, incomingFiltrationEnabled_)});
}

// The lock is held during the database read, so getters wait until it ends. A partly read table
// counts as a failure, and none of its rows are applied.
Status WTCAccountDefaultSettings::sync() {
    std::lock_guard lk(mu_);
    AccountDefaultSettings all;
    if (auto st = all.selectAll(db_); !st)
        return Fail(Wrap(st.error(), "failed to select all account defaults"));
    for (const auto& s : all.Settings) setLocked(s.Setting, s.IntValue, true);
    return Ok();
}

Status WTCAccountDefaultSettings::Update(AccountDefaultSettings& settings) {
    // The database work is done before the lock is taken, so getters keep answering with the old
    // numbers meanwhile. The list then holds the whole table, which is why unknown names are
    // passed over without a warning below.
    VQ_TRY(settings.update(db_));
    std::lock_guard lk(mu_);
    for (const auto& s : settings.Settings) setLocked(s.Setting, s.IntValue, false);
    log("default settings were updated");
    return Ok();
}

std::unique_ptr<WTCAccountDefaultSettings> LoadAccountDefaults(const Retries& opts, db::Handles db) {
    auto cache = std::make_unique<WTCAccountDefaultSettings>(std::move(db));
    SyncOrDie([&] { return cache->sync(); }, opts, cache->logger_, "failed to sync account default settings",
              "failed to sync account defaults");
    {
        // Taken only now, because sync locks mu_ itself and log expects it to be held.
        std::lock_guard lk(cache->mu_);
        cache->log("default settings has been initialized");
    }
    return cache;
}

}  // namespace vq::models
