#include "models/am/edge.h"

#include "instr/sentry/sentry.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/recent_counts.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"

namespace vq::models::am {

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
RateLimitResult rateLimited(std::span<senderObject* const> chain, TimePeriod p, int64_t n) {
    for (const auto* so : chain) {
        if (so->Limits == 0) continue;
        if (so->Limits < SaturatingAdd(n, so->GetHamMessages(p))) return {true, {so->Type, so->Name}};
    }
    return {};
}

// Today's hourly rows of a chain's objects in one statement, and the aggregation marks in the
// next, handed to each object for its load of period 1. When the statement fails nothing is
// handed over, and each object reads its own and reports its own failure.
void readHourlyAhead(const core::Context& ctx, const Env& env, db::ReadSession& rs, int64_t windowAt,
                     std::span<senderObject* const> chain) {
    std::vector<std::pair<std::string, SoType>> objects;
    for (auto* so : chain)
        if (so->needsHourly()) objects.emplace_back(so->Id, so->Type);
    if (objects.size() < 2) return;
    auto stats = aggregator::GetHourlyAggregationStatsForSenderObjects(ctx, rs, windowAt, objects);
    if (!stats) return;
    // The marks once for the chain, in the snapshot the hourly rows came from; when they fail,
    // each object reads its own.
    const uint64_t generation = env.aggregations->Generation();
    auto marks = aggregator::ReadAggregationMarks(ctx, rs);
    size_t i = 0;
    for (auto* so : chain)
        if (so->needsHourly()) {
            so->setHourlyAhead(std::move((*stats)[i++]));
            if (marks) so->setMarksAhead({*marks, generation});
        }
}

}  // namespace

edgeSenderObject::edgeSenderObject(std::shared_ptr<const Env> env, SoType type, std::string name, int64_t count,
                                   instr::log::Logger logger)
    : senderObject(std::move(env), type, std::move(name)), Count(count), logger_(std::move(logger)) {}

void edgeSenderObject::ShareReads(db::ReadSession* rs) {
    shared_ = rs;
    if (rs) sharedEpoch_ = env_->cache->Epoch();
}

Status edgeSenderObject::Populate(const core::Context& ctx, TimePeriod p) {
    db::ReadSession own(env_->db);
    db::ReadSession& rs = shared_ ? *shared_ : own;
    // Before any read of this call: a shared session may have begun its snapshot already, and
    // then this reading is later than that, which only ever moves a fold into the hourly part.
    const int64_t windowAt = now();
    if (!IsPopulated()) {
        // Taken before the snapshot that the rows are read in begins. A shared session's may have
        // begun at another edge's read, before a white-list or limit change that this edge's
        // read below would not see although it comes after the change's drops.
        uint64_t epoch = shared_ ? sharedEpoch_ : env_->cache->Epoch();
        // Nearly every sender is known: its rows come in one statement, and only a sender with
        // a missing row takes the find-or-create below (which reads them again).
        if (!VQ_TRY(existAll(ctx, rs))) {
            // Find-or-create reads and writes on connections of its own: the session gives its
            // connection back first, and the counts are read in a snapshot begun after the
            // rows this call has created.
            rs.End();
            VQ_TRY(findOrCreate(ctx));
        }
        putInCache(epoch);
    }
    // The chain's counts in one snapshot.
    senderObject* buf[kMaxChain];
    Chain objects = loadOrder(buf);
    if (p == PeriodAllTheTime) {
        for (auto* so : objects) {
            so->setWindowClock(windowAt);
            if (so->needsHourly()) VQ_TRY(so->ensureSeries(ctx, rs));
        }
        readHourlyAhead(ctx, *env_, rs, windowAt, objects);
    }
    for (auto* so : objects) VQ_TRY(so->populatePeriod(ctx, p, rs));
    return Ok();
}

Result<RateLimitResult> edgeSenderObject::RateLimited(const core::Context& ctx, TimePeriod p) {
    if (auto st = Populate(ctx, p); !st) return Fail(Wrap(st.error(), populateFailure()));
    int64_t n = getCountForRLDecision(env_->limits->GetLimitMode(), Count);
    senderObject* buf[kMaxChain];
    Chain objects = chain(buf);
    auto result = rateLimited(objects, p, n);
    if (!result.RateLimited) return result;
    logLimitExceeded(result, n);
    // Marks the cause as rate-limited since its oldest counted message of the last hour.
    const senderObject* cause = objects.back();
    for (const auto* so : objects)
        if (so->Type == result.Cause.SoType) {
            cause = so;
            break;
        }
    Counting c;
    c.rateLimited = cause->Id;
    c.rateLimitedType = cause->Type;
    c.rateLimitedUnder = cause->StoredLimits;
    c.at = now();
    if (auto st = submit(ctx, std::move(c)); !st)
        instr::sentry::LogErrorAndCaptureException(
            logger_, markFailure(),
            Wrapf(st.error(), "insertOrUpdateRateLimitedRecord failed for {}", String(cause->Type)));
    return result;
}

std::vector<RawChange> edgeSenderObject::hamRows() {
    senderObject* buf[kMaxChain];
    Chain objects = chain(buf);
    const int64_t t = now();
    std::vector<RawChange> rows;
    rows.reserve(objects.size());
    for (const auto* so : objects) rows.push_back({so->Id, t, Count, 0, 1});
    return rows;
}

Status edgeSenderObject::submit(const core::Context& ctx, Counting c) const {
    if (batch_) {
        batch_->Add(std::move(c));
        return Ok();
    }
    std::vector<Counting> parts;
    parts.push_back(std::move(c));
    return SubmitCounts(ctx, *env_, std::move(parts));
}

}  // namespace vq::models::am
