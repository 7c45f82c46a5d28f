// Group commit of small writes on a database's write connection: each caller's work joins a
// queue, and the first caller to get the connection runs the work of everyone waiting behind it
// in one write transaction and commits it once, so many callers share one commit (one log
// append, one change that readers see). Every caller returns only after the transaction holding
// its work has committed, with its own result. Each member's work runs inside a savepoint of its
// own: a member that fails is rolled back alone and gets its own error while the others commit.
// When the shared transaction is lost as a whole (the begin, a savepoint, the commit, or a
// failure that SQLite answers by ending the transaction), it is rolled back and each member runs
// again alone in a transaction of its own, so a failing member fails nobody else. A caller whose
// context ends while it waits leaves the queue at once. A member's work must only run statements
// on the transaction it is given and may run more than once. Run may be called from any thread.
//
// On a database whose write connection syncs the log at every commit (synchronous FULL in WAL
// mode), a group commits with the log's sync left out and syncs the log itself once it has
// handed the connection on: the next group commits while this one waits for the disk. Its
// members are answered after that sync, so a commit reported done survives a power cut as
// with FULL; every other transaction on the connection keeps FULL.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace vq::db::sql {

class DB;
class Conn;
class Tx;

class GroupCommit {
public:
    using Work = std::function<core::Status(Tx&)>;
    // Where a member's own transaction failed. Sync: the work is committed (its rows are in
    // the database and seen by readers) but the log's sync after it failed, so they may not
    // survive a power cut.
    enum class Stage { Begin, Work, Commit, Sync };
    // Makes the log at this path durable; "sync <path>: <reason>" on failure.
    using LogSync = std::function<core::Status(const std::string& path)>;

    explicit GroupCommit(DB& db);
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Runs work (its statements with ctx) in a shared or, after a failure, its own
    // transaction. On failure, *failedAt (when given) tells which step of its own failed; a
    // context that ended before the work's turn fails at Begin with the context's error.
    // `committed` (when given) runs once the transaction holding the work has committed, on the
    // committing thread and before the connection is handed on, so that whatever follows the
    // rows in memory changes in the order the rows do.
    core::Status Run(const core::Context& ctx, const Work& work, Stage* failedAt = nullptr,
                     const std::function<void()>* committed = nullptr);

    // Callers waiting or being committed right now.
    size_t Queued();
    // Callers waiting, not yet taken into a group (tests use it to line a group up).
    size_t Waiting();

    // Replaces the log's sync (tests make it fail or count it).
    void SetLogSync(LogSync sync);

    // Most members in one transaction: enough to carry the disk's rate of file syncs, few
    // enough that a group's transaction stays short.
    static constexpr size_t kMaxGroup = 64;

private:
    struct Member;
    struct Outcome {
        core::Status result;
        Stage stage;
    };
    std::vector<Outcome> commit(Conn& conn, const std::vector<Member*>& group);
    Outcome runAlone(Conn& conn, Member& m);
    void remove(Member* m);
    void handOver();

    DB& db_;
    // Whether groups sync the log after the hand-over (see above).
    const bool deferLogSync_;
    LogSync logSync_;
    std::mutex mu_;
    std::deque<Member*> waiting_;  // not yet in a group, in the order they came
    size_t inGroup_ = 0;           // members of the group being committed
    bool leading_ = false;         // a member holds (or is getting) the write connection
};

// What a failed Run reads as to its caller at the stage its work failed at: wrapped in
// beginContext at Begin (callers name that step their own way), in "failed to commit
// transaction" at Commit and Sync, and the work's own error at Work.
inline core::Error DescribeGroupFailure(GroupCommit::Stage stage, const core::Error& err,
                                        std::string_view beginContext) {
    switch (stage) {
        case GroupCommit::Stage::Begin: return core::Wrap(err, beginContext);
        case GroupCommit::Stage::Commit:
        case GroupCommit::Stage::Sync: return core::Wrap(err, "failed to commit transaction");
        case GroupCommit::Stage::Work: break;
    }
    return err;
}

}  // namespace vq::db::sql
