// What sender e-mails and scripts share as the edge objects of a verdict: the count of the
// message, the load of the whole chain (its rows found in one statement or found-or-created,
// the copy kept in the sender-object cache, every object's counts in one snapshot), the
// rate-limit decision down the chain with its rate-limited mark, and where counts go (the
// counting writer, or the write connection's group commit without one). A kind says which
// objects its chain holds and how its rows are read. Used by one thread, as every sender object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "instr/log/log.h"
#include "models/am/base.h"
#include "models/am/counting_writer.h"

namespace vq::models::am {

class edgeSenderObject : public senderObject, public EdgeSenderObjectAPI {
public:
    // The message's count: its recipients, or 1 per message in limit mode 1.
    int64_t Count = 0;

    core::Status Populate(const core::Context& ctx, constants::TimePeriod p) final;
    core::Result<RateLimitResult> RateLimited(const core::Context& ctx, constants::TimePeriod p) final;
    // Lent before the session's first statement: the cache's epoch taken here is older than its
    // snapshot, however many edges read in it before this one.
    void ShareReads(db::ReadSession* rs) final;
    void CollectCounts(CountingBatch* batch) final { batch_ = batch; }

protected:
    // The longest chain: a sender e-mail, its domain and its account.
    static constexpr size_t kMaxChain = 3;
    using Chain = std::span<senderObject* const>;

    edgeSenderObject(std::shared_ptr<const Env> env, constants::SoType type, std::string name, int64_t count,
                     instr::log::Logger logger);

    // The rows of the whole chain in one statement; sets the objects only when all exist.
    virtual core::Result<bool> existAll(const core::Context& ctx, db::ReadSession& rs) = 0;
    // The rows of the object and its parents, created where missing.
    virtual core::Status findOrCreate(const core::Context& ctx) = 0;
    // Stores a private copy in the sender-object cache unless a drop came after epoch.
    virtual void putInCache(uint64_t epoch) const = 0;
    // The chain in the order its periods are loaded.
    virtual Chain loadOrder(senderObject* (&out)[kMaxChain]) = 0;
    // The chain from the edge up to the account: the order of the decision and of the counts.
    virtual Chain chain(senderObject* (&out)[kMaxChain]) = 0;
    // What a failed load is wrapped in for the decision, and what a failed mark is logged as.
    virtual const char* populateFailure() const = 0;
    virtual const char* markFailure() const = 0;
    // The "limit exceeded" warning with the kind's limits and counts.
    virtual void logLimitExceeded(const RateLimitResult& result, int64_t n) const = 0;

    // The ham rows of the chain's objects for this message, at the clock's time.
    std::vector<RawChange> hamRows();
    // A count goes into the caller's batch when one is given; otherwise to the environment's
    // counting writer, which answers once it is queued, or without one it is committed now.
    core::Status submit(const core::Context& ctx, Counting c) const;

    instr::log::Logger logger_;
    db::ReadSession* shared_ = nullptr;
    uint64_t sharedEpoch_ = 0;
    CountingBatch* batch_ = nullptr;
};

}  // namespace vq::models::am
