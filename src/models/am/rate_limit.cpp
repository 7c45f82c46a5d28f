// Counting ham and spam per message and object, and the rate-limit decision down the chain.
#include <fmt/format.h>

#include "db/sql/group_commit.h"
#include "models/am/counting_writer.h"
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

// The count of the message under decision: once per message in mode 1, its recipients otherwise.
int64_t getCountForRLDecision(LimitMode mode, int64_t count) { return mode == LimitModeBySender ? 1 : count; }

// The first object of the chain whose limit the message would pass.
RateLimitResult rateLimited(std::initializer_list<const senderObject*> chain, TimePeriod p, int64_t n) {
    // Order decides the cause: when several objects are over, the first in the list is named, so
    // callers pass the narrowest object first and the account last.
    for (const auto* so : chain) {
        // A limit of 0 means unlimited here, so the object is passed over and can't be the cause.
        if (so->Limits == 0) continue;
        // Reaching the limit exactly is still allowed: with a limit of 100 and 95 counted, a
        // message of 5 passes (100 < 100 is false) and one of 6 is limited.
        if (so->Limits < n + so->GetHamMessages(p)) return {true, {so->Type, so->Name}};
    }
    return {};
}

Error commitFailed(const core::Context& ctx, const Error& err) {
    instr::sentry::CaptureExceptionWithFingerprint(&ctx, {"save"}, err);
    return Wrap(err, "failed to commit transaction");
}

// A count goes to the environment's counting writer, which answers once it is queued. Without
// one it is committed now through the write connection's group commit, and the recent counts
// follow its rows once they are in and before the connection is handed on.
Status submit(const core::Context& ctx, const Env& env, Counting c) {
    if (env.writer) return env.writer->Enqueue(ctx, std::move(c));
    auto wr = VQ_TRY(env.db.write());
    // One clock reading serves the work, a rerun of it and both Apply calls.
    const int64_t now = aggregator::UnixNow(*env.clock);
    std::vector<RawChange> remarked;
    // Captures this frame's locals by reference, so it may run only before submit returns. The
    // remarked rows are known only once ExecuteCount has filled the vector inside the transaction.
    std::function<void()> follow = [&] {
        if (!env.recent) return;
        env.recent->Apply(wr.get(), c.hamRows, now);
        env.recent->Apply(wr.get(), remarked, now);
    };
    // Work is the starting value, so a failure for which Run sets no other stage is returned
    // unwrapped.
    auto stage = db::sql::GroupCommit::Stage::Work;
    auto st = wr->Group().Run(
        ctx,
        [&](db::sql::Tx& tx) -> Status {
            remarked.clear();  // the work may run again alone after its group failed
            return ExecuteCount(ctx, tx, c, now, &remarked);
        },
        &stage, &follow);
    if (st) return Ok();
    // Commit and sync failures are also captured in Sentry; a failure to begin is just wrapped,
    // and one of the work keeps its own message.
    switch (stage) {
        case db::sql::GroupCommit::Stage::Begin: return Fail(Wrap(st.error(), "failed to begin transaction"));
        case db::sql::GroupCommit::Stage::Commit:
        case db::sql::GroupCommit::Stage::Sync: return Fail(commitFailed(ctx, st.error()));
        case db::sql::GroupCommit::Stage::Work: break;
    }
    return st;
}

// Marks the cause as rate-limited since its oldest counted message of the last hour.
Status markRateLimited(const core::Context& ctx, const Env& env, const senderObject& so) {
    // The mark travels as a Counting with only rateLimited set, so it takes the same route as the
    // counts; with a writer, success means queued, not yet stored.
    Counting c;
    c.rateLimited = so.Id;
    if (auto st = submit(ctx, env, std::move(c)); !st)
        return Fail(Wrapf(st.error(), "insertOrUpdateRateLimitedRecord failed for {}", String(so.Type)));
    return Ok();
}

std::vector<RawChange> hamRows(std::initializer_list<const senderObject*> objects, int64_t t, int64_t count) {
    std::vector<RawChange> rows;
    rows.reserve(objects.size());
    // The count is stored as given in both limit modes, because the mode is applied on reading: a
    // row of 50 adds 50 by recipients but 1 by senders.
    for (const auto* so : objects) rows.push_back({so->Id, t, count, 0, 1});
    return rows;
}

// The MTA id of the request, or the report of its absence.
std::optional<std::string> mtaID(const core::Context& ctx, const log::Logger& logger, const std::string& accountName) {
    // An empty id is present and goes through; only a context without the value is reported, and
    // the callers then count without tracking.
    auto id = MTAIDFromContext(ctx);
    if (!id)
        instr::sentry::LogErrorAndCaptureException(logger, "mta-id key is empty in context for IncrementHamMessages",
                                                   Error::New(fmt::format("accountName: {}", accountName)));
    return id;
}

}  // namespace

// --- sender e-mail ---

Result<RateLimitResult> SenderEmail::RateLimited(const core::Context& ctx, TimePeriod p) {
    // The period must be loaded for the whole chain before deciding: GetHamMessages answers 0 for
    // one that was not loaded, which would let messages through.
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
    // The result holds only a type and a name, while the mark needs the Id, so the type is mapped
    // back to its object, with the account as the fallback.
    const senderObject* cause = &account;
    if (result.Cause.SoType == SoTypeSenderEmail) cause = this;
    if (result.Cause.SoType == SoTypeDomain) cause = &domain_;
    // A mark that fails is logged and captured but doesn't change the verdict, which stays
    // limited.
    if (auto st = markRateLimited(ctx, *env_, *cause); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "sender email: failed to insert or update rate limited record",
                                                   st.error());
    return result;
}

Status SenderEmail::IncrementHamMessages(const core::Context& ctx) {
    // PeriodNone asks for no counts; the call is for the objects themselves, whose Ids the rows
    // need.
    VQ_TRY(Populate(ctx, PeriodNone));
    // The rows carry the clock's time so that the counts and the windows that read them agree.
    Counting c;
    c.hamRows = hamRows({this, &domain_, &domain_.account()}, now(), Count);
    return submit(ctx, *env_, std::move(c));
}

Status SenderEmail::IncrementSpamMessages(const core::Context& ctx) {
    VQ_TRY(Populate(ctx, PeriodNone));
    Counting c;
    c.remarks = {{Id, "failed to increment spam messages for sender email"},
                 {domain_.Id, "failed to increment spam messages for domain"},
                 {domain_.account().Id, "failed to increment spam messages for account"}};
    c.spamCount = Count;
    // Taken before the count is handed over, so a wait in the writer's queue doesn't change it.
    c.at = now();
    return submit(ctx, *env_, std::move(c));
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
    // The cast gives both branches a common type, which Script* and Account* don't have on their
    // own.
    const senderObject* cause = result.Cause.SoType == SoTypeScript ? static_cast<const senderObject*>(this) : &account_;
    if (auto st = markRateLimited(ctx, *env_, *cause); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "script: failed to insert or update rate limited record",
                                                   st.error());
    return result;
}

Status Script::IncrementHamMessages(const core::Context& ctx) {
    // Looked up before Populate, so a missing id is reported even when loading fails.
    auto id = mtaID(ctx, logger_, account_.Name);
    VQ_TRY(Populate(ctx, PeriodNone));
    Counting c;
    // Without an id the tracking stays unset, but the ham rows are still counted.
    if (id) c.tracking = Counting::Tracking{*id, Name, account_.Name, false};
    c.trackingFailure = "failed to save ham messages script stat";
    c.hamRows = hamRows({this, &account_}, now(), Count);
    c.hamFailure = "failed to increase ham messages for the script";
    return submit(ctx, *env_, std::move(c));
}

Status Script::IncrementSpamMessages(const core::Context& ctx) {
    auto id = mtaID(ctx, logger_, account_.Name);
    VQ_TRY(Populate(ctx, PeriodNone));
    Counting c;
    // The last field is true for spam and false for ham; the rest of the tracking is the same.
    if (id) c.tracking = Counting::Tracking{*id, Name, account_.Name, true};
    c.trackingFailure = "failed to upsert spam messages";
    c.remarks = {{Id, "failed to increment spam messages for script"},
                 {account_.Id, "failed to increment spam messages for account"}};
    c.spamCount = Count;
    c.at = now();
    return submit(ctx, *env_, std::move(c));
}

}  // namespace vq::models::am
