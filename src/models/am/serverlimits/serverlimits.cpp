/*
 * Keeps the default limits and the limit mode in memory, so that reading them needs no database
 * access. Loading and updating both finish their transaction first and only then replace the copy
 * under the mutex, so a failed one leaves the copy as it was. Load builds the cache and retries
 * the first read before handing the cache out.
 */
#include "models/am/serverlimits/serverlimits.h"

#include "models/warmup.h"

namespace vq::models::am::serverlimits {

namespace log = instr::log;
using core::Fail;
using core::Ok;
using core::Status;

namespace {

// The columns are matched by position, so their order must stay that of the Scan arguments in
// sync.
const char* const kSelect =
    "SELECT account_limit, domain_limit, sender_email_limit, script_limit, limit_mode FROM so_server_settings "
    "WHERE id = ?";
// The placeholders are filled by position from the Exec call in UpdateServerLimits; swapping two
// limits would still run and store them in the wrong columns.
const char* const kUpdate =
    "UPDATE so_server_settings\nSET account_limit = ?, domain_limit = ?, sender_email_limit = ?, script_limit = ?, "
    "limit_mode = ?\nWHERE id = ?\n";

}  // namespace

CachedServerLimits::CachedServerLimits(db::Handles db, std::shared_ptr<core::Clock> clock)
    : db_(std::move(db)),
      clock_(std::move(clock)),
      logger_(log::Instance().With({log::String("component", "serverSettings")})) {}

// Copies the whole struct under one lock, so the limits and the mode come from the same load or
// update.
ServerLimits CachedServerLimits::GetServerLimits() const {
    std::lock_guard lk(mu_);
    return current_;
}

int64_t CachedServerLimits::GetServerLimitForSO(constants::SoType t) const {
    auto l = GetServerLimits();
    switch (t) {
        case constants::SoTypeAccount: return l.Account;
        case constants::SoTypeDomain: return l.Domain;
        case constants::SoTypeSenderEmail: return l.SenderEmail;
        case constants::SoTypeScript: return l.Script;
        default: return 0;
    }
}

constants::LimitMode CachedServerLimits::GetLimitMode() const {
    std::lock_guard lk(mu_);
    return current_.LimitMode;
}

// Takes the limits as an argument and must not lock mu_: UpdateServerLimits calls it with that
// mutex held, and std::mutex is not recursive. Despite this method's name, log::Int still finds
// the namespace, since lookup before "::" ignores functions.
void CachedServerLimits::log(std::string_view message, const ServerLimits& l) const {
    logger_.Info(message, {log::Int("senderEmailLimit", l.SenderEmail), log::Int("domainLimit", l.Domain),
                           log::Int("accountLimit", l.Account), log::Int("scriptLimit", l.Script),
                           log::Int("limitMode", l.LimitMode)});
}

// The values are read into locals and stored under the mutex afterwards: holding the mutex
// across the transaction would make every reader of the mode wait behind the write connection,
// and a reader that itself holds that connection (the statistics view) would deadlock.
Status CachedServerLimits::sync() {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kSyncTimeout);
    // The work sits in a lambda so that each early return inside it still reaches cancel() below.
    Status result = [&, &ctx = ctx]() -> Status {
        auto wr = db_.write();
        if (!wr) return Fail(Wrap(wr.error(), "faield to start transaction"));
        auto tx = (*wr)->Begin(ctx);
        if (!tx) return Fail(Wrap(tx.error(), "faield to start transaction"));
        ServerLimits read;
        int64_t mode = 0;
        if (auto st = tx->QueryRow(ctx, kSelect, 0).Scan(read.Account, read.Domain, read.SenderEmail, read.Script, mode);
            !st)
            return Fail(Wrap(st.error(), "failed to get default server settings"));
        // The cache holds mode 1 or 2 only, as an update stores them; a row changed by hand to
        // anything else reads as mode 1, which the counting and its readers agree on.
        read.LimitMode = mode == constants::LimitModeByRecipients ? constants::LimitModeByRecipients
                                                                  : constants::LimitModeBySender;
        // The commit comes before the assignment, so a failed one returns with current_ untouched.
        VQ_TRY(tx->Commit());
        std::lock_guard lk(mu_);
        current_ = read;
        return Ok();
    }();
    cancel();
    return result;
}

Status CachedServerLimits::UpdateServerLimits(const core::Context& ctx, ServerLimits limits) {
    // The mode is corrected before the write, so the row and the cache get the same value: a mode
    // of 7 is stored as 1 in both.
    if (limits.LimitMode != constants::LimitModeBySender && limits.LimitMode != constants::LimitModeByRecipients) {
        logger_.Debug("using LimitModeBySender");
        limits.LimitMode = constants::LimitModeBySender;
    }
    auto wr = db_.write();
    if (!wr) return Fail(Wrap(wr.error(), "failed to update server settings"));
    auto tx = (*wr)->Begin(ctx);
    if (!tx) return Fail(Wrap(tx.error(), "failed to update server settings"));
    if (auto r = tx->Exec(ctx, kUpdate, limits.Account, limits.Domain, limits.SenderEmail, limits.Script,
                          static_cast<int64_t>(limits.LimitMode), 0);
        !r)
        return Fail(Wrap(r.error(), "query to update server settings failed"));
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "failed to commit new server settings"));
    // Memory changes only after the commit; a reader until then gets the old limits, never ones
    // that might still fail to be stored.
    std::lock_guard lk(mu_);
    current_ = limits;
    log("default settings were updated", limits);
    return Ok();
}

std::unique_ptr<CachedServerLimits> Load(db::Handles db, std::shared_ptr<core::Clock> clock, const LoadOptions& opts) {
    auto cache = std::make_unique<CachedServerLimits>(std::move(db), std::move(clock));
    // The clock is taken from the cache because the parameter was moved from above. The lambda
    // holds its own shared pointer to it.
    Retries retries{opts.attempts, opts.pause,
                    [c = cache->clock_](core::Duration d) { c->Sleep(core::Context::Background(), d); }};
    // With the default options, ten attempts that each run out their 5-second deadline, plus ten
    // pauses of one second, take about a minute before the process ends.
    SyncOrDie([&] { return cache->sync(); }, retries, cache->logger_, "failed to sync server settings",
              "failed to sync server");
    // Reached only after a successful load, so the logged values are those read from the row.
    cache->log("default settings has been initialized", cache->GetServerLimits());
    return cache;
}

}  // namespace vq::models::am::serverlimits
