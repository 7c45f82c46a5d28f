// Group commit of small writes on a database's write connection: each caller's work joins a
// queue, and the first caller in the queue runs the work of everyone waiting behind it in one
// write transaction and commits it once, so many callers share one commit (one log append, one
// change that readers see). Every caller returns only after the transaction holding its work
// has committed, with its own result. When the shared transaction fails (a member's work, the
// begin or the commit), it is rolled back and each member runs again alone in a transaction of
// its own, so a failing member fails nobody else. A member's work must only run statements on
// the transaction it is given and may run more than once. Run may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace vq::db::sql {

class DB;
class Tx;

class GroupCommit {
public:
    using Work = std::function<core::Status(Tx&)>;
    enum class Stage { Begin, Work, Commit };  // where a member's own transaction failed

    explicit GroupCommit(DB& db) : db_(db) {}
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Runs work (its statements with ctx) in a shared or, after a failure, its own
    // transaction. On failure, *failedAt (when given) tells which step of its own failed.
    core::Status Run(const core::Context& ctx, const Work& work, Stage* failedAt = nullptr);

    // Callers waiting or being committed right now.
    size_t Queued();

    // Most members in one transaction.
    static constexpr size_t kMaxGroup = 64;

private:
    struct Member;
    void commit(const std::vector<Member*>& group);
    void runAlone(Member& m);

    DB& db_;
    std::mutex mu_;
    std::deque<Member*> queue_;  // the front is the member whose caller commits next
};

}  // namespace vq::db::sql
