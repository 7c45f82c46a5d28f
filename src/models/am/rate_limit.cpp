// Counting ham and spam per message and object, and the rate-limit decision down the chain.
#include <fmt/format.h>

#include "db/sql/group_commit.h"
#include "instr/sentry/sentry.h"
#include "models/am/sender_object.h"

namespace vq::models::am {

namespace log = instr::log;
using namespace constants;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

const char* const kNewestHam =
    "SELECT id, COALESCE(timestamp, 0), ham_count, COALESCE(spam_count, 0) FROM so_stats WHERE so_id = ? AND ham_count != 0 "
    "ORDER BY timestamp DESC LIMIT 1";
const char* const kRemark = "UPDATE so_stats SET ham_count = 0, spam_count = ?, timestamp = ? WHERE id = ?";
const char* const kFirstOfLastHour =
    "SELECT timestamp FROM so_stats WHERE so_id = ? AND timestamp >= ? ORDER BY timestamp ASC LIMIT 1";
const char* const kUpsertRateLimited =
    "INSERT INTO so_rate_limited (so_id, timestamp) VALUES (?, ?) "
    "ON CONFLICT (so_id) DO UPDATE SET so_id = excluded.so_id, timestamp = excluded.timestamp";
const char* const kTrackHam =
    "INSERT INTO script_message_tracking (mta_id, script_name, account_name, spam, ham) VALUES (?, ?, ?, 0, 1) "
    "ON CONFLICT (script_name, mta_id) DO UPDATE SET ham = ham + excluded.ham";
const char* const kTrackSpam =
    "INSERT INTO script_message_tracking (script_name, account_name, mta_id, spam, updated_at) VALUES (?, ?, ?, 1, ?) "
    "ON CONFLICT (script_name, mta_id) DO UPDATE SET spam = spam + excluded.spam, updated_at = excluded.updated_at";

// The count of the message under decision: once per message in mode 1, its recipients otherwise.
int64_t getCountForRLDecision(LimitMode mode, int64_t count) { return mode == LimitModeBySender ? 1 : count; }

// The first object of the chain whose limit the message would pass.
RateLimitResult rateLimited(std::initializer_list<const senderObject*> chain, TimePeriod p, int64_t n) {
    for (const auto* so : chain) {
        if (so->Limits == 0) continue;
        if (so->Limits < n + so->GetHamMessages(p)) return {true, {so->Type, so->Name}};
    }
    return {};
}

// Marks the cause as rate-limited since its oldest counted message of the last hour.
Status insertOrUpdateRateLimitedRecord(const core::Context& ctx, const Env& env, const senderObject& so) {
    auto wr = VQ_TRY(env.db.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    int64_t now = aggregator::UnixNow(*env.clock);
    int64_t since = now;
    auto st = tx.QueryRow(ctx, kFirstOfLastHour, so.Id, now - 3600).Scan(since);
    if (!st) {
        since = now;
        if (!core::Is(st.error(), db::sql::ErrNoRows))
            log::Instance()
                .With({log::String("component", "rlRecord")})
                .Error("failed to find timestamp of first rate limited object, going to use current time",
                       {log::Err(st.error())});
    }
    if (auto r = tx.Exec(ctx, kUpsertRateLimited, so.Id, since); !r)
        return Fail(Wrapf(r.error(), "insertOrUpdateRateLimitedRecord failed for {}", String(so.Type)));
    return tx.Commit();
}

Error commitFailed(const core::Context& ctx, const Error& err) {
    instr::sentry::CaptureExceptionWithFingerprint(&ctx, {"save"}, err);
    return Wrap(err, "failed to commit transaction");
}

// Counting writes go through the write connection's group commit. Once they are committed, and
// before the connection is handed on, the recent counts follow the rows.
Status runFollowed(const core::Context& ctx, const Env& env, const db::sql::GroupCommit::Work& work,
                   const std::vector<RawChange>& changes, db::sql::GroupCommit::Stage* stage = nullptr) {
    auto wr = VQ_TRY(env.db.write());
    std::function<void()> follow = [&] {
        if (env.recent) env.recent->Apply(wr.get(), changes, aggregator::UnixNow(*env.clock));
    };
    return wr->Group().Run(ctx, work, stage, &follow);
}

// As runFollowed, with the failure texts of the transaction of its own that each used to have.
Status runCounting(const core::Context& ctx, const Env& env, const db::sql::GroupCommit::Work& work,
                   const std::vector<RawChange>& changes) {
    auto stage = db::sql::GroupCommit::Stage::Work;
    auto st = runFollowed(ctx, env, work, changes, &stage);
    if (st) return Ok();
    switch (stage) {
        case db::sql::GroupCommit::Stage::Begin: return Fail(Wrap(st.error(), "failed to begin transaction"));
        case db::sql::GroupCommit::Stage::Commit:
        case db::sql::GroupCommit::Stage::Sync: return Fail(commitFailed(ctx, st.error()));
        case db::sql::GroupCommit::Stage::Work: break;
    }
    return st;
}

std::vector<RawChange> hamRows(std::initializer_list<const senderObject*> objects, int64_t t, int64_t count) {
    std::vector<RawChange> rows;
    rows.reserve(objects.size());
    for (const auto* so : objects) rows.push_back({so->Id, t, count, 0, 1});
    return rows;
}

// The MTA id of the request, or the report of its absence.
std::optional<std::string> mtaID(const core::Context& ctx, const log::Logger& logger, const std::string& accountName) {
    auto id = MTAIDFromContext(ctx);
    if (!id)
        instr::sentry::LogErrorAndCaptureException(logger, "mta-id key is empty in context for IncrementHamMessages",
                                                   Error::New(fmt::format("accountName: {}", accountName)));
    return id;
}

}  // namespace

Status senderObject::remarkAsSpam(const core::Context& ctx, db::sql::Tx& tx, int64_t count,
                                  std::vector<RawChange>* changes) const {
    int64_t id = 0, ts = 0, ham = 0, spam = 0;
    auto st = tx.QueryRow(ctx, kNewestHam, Id).Scan(id, ts, ham, spam);
    if (!st) {
        if (core::Is(st.error(), db::sql::ErrNoRows)) return Ok();
        return st;
    }
    int64_t t = now();
    VQ_TRY(tx.Exec(ctx, kRemark, count, t, id));
    if (changes) {
        changes->push_back({Id, ts, ham, spam, -1});
        changes->push_back({Id, t, 0, count, 1});
    }
    return Ok();
}

// --- sender e-mail ---

Result<RateLimitResult> SenderEmail::RateLimited(const core::Context& ctx, TimePeriod p) {
    if (auto st = Populate(ctx, p); !st) return Fail(Wrap(st.error(), "se populate failed"));
    int64_t n = getCountForRLDecision(env_->limits->GetLimitMode(), Count);
    const Account& account = domain_.account();
    auto result = rateLimited({this, &domain_, &account}, p, n);
    if (!result.RateLimited) return result;
    logger_.Warn("limit exceeded", {log::String("causeSo", std::string(String(result.Cause.SoType))),
                                    log::Int("senderLimit", Limits), log::Int("domainLimit", domain_.Limits),
                                    log::Int("accountLimit", account.Limits),
                                    log::Int("senderEmailMessages", GetHamMessages(PeriodLastHour)),
                                    log::Int("domainMessages", domain_.GetHamMessages(PeriodLastHour)),
                                    log::Int("accountMessages", account.GetHamMessages(PeriodLastHour)),
                                    log::Int("Count", n)});
    const senderObject* cause = &account;
    if (result.Cause.SoType == SoTypeSenderEmail) cause = this;
    if (result.Cause.SoType == SoTypeDomain) cause = &domain_;
    if (auto st = insertOrUpdateRateLimitedRecord(ctx, *env_, *cause); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "sender email: failed to insert or update rate limited record",
                                                   st.error());
    return result;
}

Status SenderEmail::IncrementHamMessages(const core::Context& ctx) {
    VQ_TRY(Populate(ctx, PeriodNone));
    int64_t t = now();
    // The rows carry the clock's time so that the counts and the windows that read them agree.
    // A verdict shares its commit with the verdicts counting at the same time and returns once
    // its rows are in; its failures read as those of the one statement it used to be.
    auto rows = hamRows({this, &domain_, &domain_.account()}, t, Count);
    return runFollowed(
        ctx, *env_,
        [&](db::sql::Tx& tx) -> Status {
            VQ_TRY(tx.Exec(ctx,
                           "INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
                           Id, t, Count, domain_.Id, t, Count, domain_.account().Id, t, Count));
            return Ok();
        },
        rows);
}

Status SenderEmail::IncrementSpamMessages(const core::Context& ctx) {
    VQ_TRY(Populate(ctx, PeriodNone));
    std::vector<RawChange> changes;
    return runCounting(
        ctx, *env_,
        [&](db::sql::Tx& tx) -> Status {
            changes.clear();  // the work may run again alone after its group failed
            if (auto st = remarkAsSpam(ctx, tx, Count, &changes); !st)
                return Fail(Wrap(st.error(), "failed to increment spam messages for sender email"));
            if (auto st = domain_.remarkAsSpam(ctx, tx, Count, &changes); !st)
                return Fail(Wrap(st.error(), "failed to increment spam messages for domain"));
            if (auto st = domain_.account().remarkAsSpam(ctx, tx, Count, &changes); !st)
                return Fail(Wrap(st.error(), "failed to increment spam messages for account"));
            return Ok();
        },
        changes);
}

// --- script ---

Result<RateLimitResult> Script::RateLimited(const core::Context& ctx, TimePeriod p) {
    if (auto st = Populate(ctx, p); !st) return Fail(Wrap(st.error(), "script populate failed"));
    int64_t n = getCountForRLDecision(env_->limits->GetLimitMode(), Count);
    auto result = rateLimited({this, &account_}, p, n);
    if (!result.RateLimited) return result;
    logger_.Warn("limit exceeded", {log::String("causeSo", std::string(String(result.Cause.SoType))),
                                    log::Int("scriptLimit", Limits), log::Int("accountLimit", account_.Limits),
                                    log::Int("Count", n)});
    const senderObject* cause = result.Cause.SoType == SoTypeScript ? static_cast<const senderObject*>(this) : &account_;
    if (auto st = insertOrUpdateRateLimitedRecord(ctx, *env_, *cause); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "script: failed to insert or update rate limited record",
                                                   st.error());
    return result;
}

Status Script::IncrementHamMessages(const core::Context& ctx) {
    auto id = mtaID(ctx, logger_, account_.Name);
    VQ_TRY(Populate(ctx, PeriodNone));
    int64_t t = now();
    auto rows = hamRows({this, &account_}, t, Count);
    return runCounting(
        ctx, *env_,
        [&](db::sql::Tx& tx) -> Status {
            if (id) {
                if (auto r = tx.Exec(ctx, kTrackHam, *id, Name, account_.Name); !r)
                    return Fail(Wrap(r.error(), "failed to save ham messages script stat"));
            }
            if (auto r = tx.Exec(ctx, "INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES (?, ?, ?), (?, ?, ?)",
                                 Id, t, Count, account_.Id, t, Count);
                !r)
                return Fail(Wrap(r.error(), "failed to increase ham messages for the script"));
            return Ok();
        },
        rows);
}

Status Script::IncrementSpamMessages(const core::Context& ctx) {
    auto id = mtaID(ctx, logger_, account_.Name);
    VQ_TRY(Populate(ctx, PeriodNone));
    std::vector<RawChange> changes;
    return runCounting(
        ctx, *env_,
        [&](db::sql::Tx& tx) -> Status {
            changes.clear();
            if (id) {
                if (auto r = tx.Exec(ctx, kTrackSpam, Name, account_.Name, *id, now()); !r)
                    return Fail(Wrap(r.error(), "failed to upsert spam messages"));
            }
            if (auto st = remarkAsSpam(ctx, tx, Count, &changes); !st)
                return Fail(Wrap(st.error(), "failed to increment spam messages for script"));
            if (auto st = account_.remarkAsSpam(ctx, tx, Count, &changes); !st)
                return Fail(Wrap(st.error(), "failed to increment spam messages for account"));
            return Ok();
        },
        changes);
}

}  // namespace vq::models::am
