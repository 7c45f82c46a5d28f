/*
 * Finds or creates a script's row under its account, and turns a message count into one Counting
 * for submit. The two increment methods first run Populate, which gives the script and its account
 * their ids, then fill in the tracking row and the rows or re-marks to write. NewScript hands out
 * a cached copy when there is one, and otherwise an object that must still be populated.
 */
#include "models/am/script.h"

#include <fmt/format.h>

#include "instr/sentry/sentry.h"
#include "models/am/mta_id.h"
#include "models/am/socache.h"

namespace vq::models::am {

namespace log = instr::log;
using namespace constants;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// Matches on both names, so scripts of the same name under two accounts stay apart.
const char* const kScriptExist =
    "SELECT s.id, s.account_id, s.limits FROM so_scripts s JOIN so_accounts a ON a.id = s.account_id "
    "WHERE s.script_name = ? AND a.account_name = ?";
// A script's row and its account's, as kScriptExist and the account's own read read them.
const char* const kScriptChainExist =
    "SELECT s.rowid IS NOT NULL, s.id, s.account_id, s.limits, a.rowid IS NOT NULL, a.id, a.limits "
    "FROM (SELECT 1) LEFT JOIN so_accounts a ON a.account_name = ?2 "
    "LEFT JOIN so_scripts s ON s.script_name = ?1 AND s.account_id = a.id LIMIT 1";

}  // namespace

// env is copied into the base, not moved, because account_ is built from it afterwards.
Script::Script(std::shared_ptr<const Env> env, std::string scriptName, std::string accountName, int64_t count)
    : edgeSenderObject(env, SoTypeScript, scriptName, count, log::Instance().With({log::String("scriptName", scriptName)})),
      account_(env, std::move(accountName)) {}

Script::Chain Script::loadOrder(senderObject* (&out)[kMaxChain]) {
    out[0] = &account_;
    out[1] = this;
    return {out, 2};
}

// From the edge up to the account, the reverse of loadOrder. The pointers lead into this object,
// so the result must not outlive it or the caller's array.
Script::Chain Script::chain(senderObject* (&out)[kMaxChain]) {
    out[0] = this;
    out[1] = &account_;
    return {out, 2};
}

Result<bool> Script::exist(const core::Context& ctx) {
    if (Name.empty()) return Fail(ErrEmptyAddress);
    auto rd = VQ_TRY(env_->db.read());
    std::string id, accountID;
    int64_t limits = 0;
    bool ok = VQ_TRY(found(rd->QueryRow(ctx, kScriptExist, Name, account_.Name).Scan(id, accountID, limits)));
    if (ok) {
        takeRow(std::move(id), limits);
        // Only the account's id comes with this row; its limits are left to the account's own
        // read.
        account_.Id = accountID;
    }
    return ok;
}

Result<bool> Script::existAll(const core::Context& ctx, db::ReadSession& rs) {
    if (Name.empty()) return Fail(ErrEmptyAddress);
    if (account_.Name.empty()) return false;  // the account's own read gives the error
    auto rd = VQ_TRY(rs.Tx(ctx));
    bool sc = false, ac = false;
    std::optional<std::string> scID, scAccountID, acID;
    std::optional<int64_t> scLimits, acLimits;
    // The one-row subselect with left joins gives a row even when nothing matches, so absence
    // arrives as false flags and NULLs, not as a missing row.
    VQ_TRY(rd->QueryRow(ctx, kScriptChainExist, Name, account_.Name)
               .Scan(sc, scID, scAccountID, scLimits, ac, acID, acLimits));
    // Checked in full before either takeRow, so a NULL column leaves both objects as they were.
    if (!sc || !ac || !scID || !scAccountID || !scLimits || !acID || !acLimits) return false;
    takeRow(std::move(*scID), *scLimits);
    account_.takeRow(std::move(*acID), *acLimits);
    return true;
}

Status Script::findOrCreate(const core::Context& ctx) {
    bool ok = VQ_TRY(exist(ctx));
    // Must come before the insert, which stores account_.Id.
    VQ_TRY(account_.populate(ctx));
    if (ok) return Ok();
    Id = newUUID();
    bool added = VQ_TRY(insert(ctx, "INSERT OR IGNORE INTO so_scripts (id, account_id, script_name) VALUES (?, ?, ?)",
                               {Id, account_.Id, Name}));
    // Nothing added means that a conflicting row was already there; reading it replaces the fresh
    // Id with the stored one.
    if (!added) VQ_TRY(exist(ctx));
    return Ok();
}

void Script::putInCache(uint64_t epoch) const { env_->cache->putScript(*this, epoch); }

void Script::logLimitExceeded(const RateLimitResult& result, int64_t n) const {
    logger_.Warn("limit exceeded", {log::String("causeSo", std::string(String(result.Cause.SoType))),
                                    log::Int("scriptLimit", Limits), log::Int("accountLimit", account_.Limits),
                                    log::Int("Count", n)});
}

// A missing id is reported but is no failure: the callers still count, without a tracking row.
std::optional<std::string> Script::mtaID(const core::Context& ctx) const {
    auto id = MTAIDFromContext(ctx);
    if (!id)
        instr::sentry::LogErrorAndCaptureException(logger_, "mta-id key is empty in context for IncrementHamMessages",
                                                   Error::New(fmt::format("accountName: {}", account_.Name)));
    return id;
}

Status Script::IncrementHamMessages(const core::Context& ctx) {
    auto id = mtaID(ctx);
    VQ_TRY(Populate(ctx, PeriodNone));
    Counting c;
    if (id) c.tracking = Counting::Tracking{*id, Name, account_.Name, false};
    c.trackingFailure = "failed to save ham messages script stat";
    c.hamRows = hamRows();
    c.at = c.hamRows.front().timestamp;  // the tracking row's time is its ham rows'
    c.hamFailure = "failed to increase ham messages for the script";
    return submit(ctx, std::move(c));
}

Status Script::IncrementSpamMessages(const core::Context& ctx) {
    auto id = mtaID(ctx);
    VQ_TRY(Populate(ctx, PeriodNone));
    Counting c;
    if (id) c.tracking = Counting::Tracking{*id, Name, account_.Name, true};
    c.trackingFailure = "failed to upsert spam messages";
    // Spam hands over no new rows here but names the two objects to re-mark, by the ids that
    // Populate set.
    c.remarks = {{Id, "failed to increment spam messages for script", SoTypeScript},
                 {account_.Id, "failed to increment spam messages for account", SoTypeAccount}};
    c.spamCount = Count;
    c.at = now();
    return submit(ctx, std::move(c));
}

std::unique_ptr<Script> Script::cacheCopy() const {
    // The count belongs to a request, so the copy holds 0 and NewScript sets it on a hit.
    auto c = std::make_unique<Script>(env_, Name, account_.Name, 0);
    c->copyIdentityFrom(*this);
    c->account_ = account_.cacheCopy();
    c->logger_ = logger_;
    return c;
}

std::unique_ptr<Script> NewScript(std::shared_ptr<const Env> env, const std::string& scriptName,
                                  const std::string& accountName, int64_t count) {
    if (auto hit = env->cache->getScript(scriptName, accountName)) {
        hit->Count = count;
        return hit;
    }
    return std::make_unique<Script>(std::move(env), scriptName, accountName, count);
}

}  // namespace vq::models::am
