#include "db/sql/group_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "db/sql/db.h"
#include "helpers/fs.h"

namespace vq::db::sql {

namespace {

// FULL in WAL mode: the one setting whose commits sync the log that a group can take over.
bool syncsLogAtCommit(const ConnOptions& o) {
    return o.synchronous && *o.synchronous == 2 && o.journalMode && *o.journalMode == "WAL" && !o.path.empty() &&
           !o.readOnly();
}

core::Status syncLogFile(const std::string& path) {
    // No log any more is no error: the last connection checkpointed it into the database,
    // synced, and removed it.
    helpers::FileOps system;
    helpers::FileWrite how{O_RDONLY | O_CLOEXEC, 0, false, helpers::FileWrite::Sync::Data, ENOENT};
    return helpers::WriteFileSynced(system, path, {}, how);
}

}  // namespace

GroupCommit::GroupCommit(DB& db) : db_(db), deferLogSync_(syncsLogAtCommit(db.Options())), logSync_(syncLogFile) {}

void GroupCommit::SetLogSync(LogSync sync) {
    std::lock_guard lk(mu_);
    logSync_ = std::move(sync);
}

// A caller waiting for its group; lives on its caller's stack until its result is in.
struct GroupCommit::Member {
    const core::Context* ctx;
    const Work* work;
    const std::function<void()>* committed;
    std::optional<core::Status> result = std::nullopt;  // set under the lock by the leader
    Stage stage = Stage::Work;
    bool taken = false;  // in a leader's group: only the result is awaited now
    std::condition_variable cv{};
};

void GroupCommit::remove(Member* m) {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), m), waiting_.end());
}

// The next waiter takes over; the others sleep on.
void GroupCommit::handOver() {
    leading_ = false;
    if (!waiting_.empty()) waiting_.front()->cv.notify_one();
}

core::Status GroupCommit::Run(const core::Context& ctx, const Work& work, Stage* failedAt,
                              const std::function<void()>* committed) {
    Member me{&ctx, &work, committed};
    auto finish = [&]() -> core::Status {
        if (!*me.result && failedAt) *failedAt = me.stage;
        return *me.result;
    };
    // A waiter whose context ends leaves the queue at once, not when its turn comes.
    core::ScopedOnDone wake(ctx, [this, &me] {
        std::lock_guard lk(mu_);
        me.cv.notify_one();
    });

    std::unique_lock lk(mu_);
    waiting_.push_back(&me);
    for (;;) {
        if (me.result) return finish();
        if (!me.taken) {
            if (auto err = ctx.Err()) {
                remove(&me);
                if (!leading_) handOver();  // it may have been the one woken to lead
                me.result = core::Fail(*err);
                me.stage = Stage::Begin;
                return finish();
            }
            if (!leading_) break;
        }
        me.cv.wait(lk);
    }

    // This caller leads: it waits for the connection, and whoever queues meanwhile joins it.
    leading_ = true;
    lk.unlock();
    auto conn = db_.Connect(ctx);
    lk.lock();
    if (!conn) {
        remove(&me);
        handOver();
        me.result = core::Fail(conn.error());
        me.stage = Stage::Begin;
        return finish();
    }
    std::vector<Member*> group{&me};
    remove(&me);
    while (!waiting_.empty() && group.size() < kMaxGroup) {
        group.push_back(waiting_.front());
        waiting_.pop_front();
    }
    for (auto* m : group) m->taken = true;
    inGroup_ = group.size();
    LogSync logSync = deferLogSync_ ? logSync_ : LogSync();
    lk.unlock();

    // The group's commits leave the log's sync to this leader, after the hand-over. Should the
    // setting not come back, the connection is dropped: a new one starts from the string's.
    const core::Context& bg = core::Context::Background();
    bool deferred = logSync && conn->Exec(bg, "PRAGMA synchronous = NORMAL").has_value();
    const std::string logPath = deferred ? conn->LogPath() : std::string();
    std::vector<Outcome> results = commit(*conn, group);
    bool anyCommitted = false;
    for (size_t i = 0; i < group.size(); ++i)
        if (results[i].result) {
            anyCommitted = true;
            if (group[i]->committed) (*group[i]->committed)();
        }
    if (deferred && !conn->Exec(bg, "PRAGMA synchronous = FULL")) conn->Discard();
    else conn->Close();

    lk.lock();
    inGroup_ = 0;
    if (deferred) {
        handOver();
        lk.unlock();
        if (auto st = anyCommitted ? logSync(logPath) : core::Ok(); !st) {
            for (auto& r : results)
                if (r.result) r = Outcome{core::Fail(core::Wrap(st.error(), "failed to sync the log")), Stage::Sync};
        }
        lk.lock();
    }
    // Set and told under one hold of the lock: a member may return (and its record go) as
    // soon as its result is in.
    for (size_t i = 0; i < group.size(); ++i) {
        group[i]->result = std::move(results[i].result);
        group[i]->stage = results[i].stage;
        if (group[i] != &me) group[i]->cv.notify_one();
    }
    if (!deferred) handOver();
    return finish();
}

size_t GroupCommit::Queued() {
    std::lock_guard lk(mu_);
    return waiting_.size() + inGroup_;
}

size_t GroupCommit::Waiting() {
    std::lock_guard lk(mu_);
    return waiting_.size();
}

std::vector<GroupCommit::Outcome> GroupCommit::commit(Conn& conn, const std::vector<Member*>& group) {
    std::vector<std::optional<Outcome>> out(group.size());
    bool whole = false;
    if (group.size() > 1) {
        // The shared transaction belongs to no one member: none of them ending may undo the
        // others' work. Each member's statements still stop when its own context ends.
        const core::Context& bg = core::Context::Background();
        if (auto tx = conn.Begin(bg, TxLock::Immediate)) {
            whole = true;
            for (size_t i = 0; i < group.size() && whole; ++i) {
                Member& m = *group[i];
                if (auto err = m.ctx->Err()) {
                    out[i] = Outcome{core::Fail(*err), Stage::Begin};
                    continue;
                }
                if (!tx->Exec(bg, "SAVEPOINT member")) {
                    whole = false;
                    break;
                }
                if (auto st = (*m.work)(*tx); !st) {
                    // Undone alone when SQLite kept the transaction; when the failure took the
                    // whole transaction with it, the group runs again member by member.
                    if (tx->Exec(bg, "ROLLBACK TO member; RELEASE member")) out[i] = Outcome{std::move(st), Stage::Work};
                    else whole = false;
                } else if (!tx->Exec(bg, "RELEASE member")) {
                    whole = false;
                }
            }
            if (whole && !tx->Commit()) whole = false;
            if (!whole && !tx->Done()) (void)tx->Rollback();
        }
    }
    std::vector<Outcome> results;
    results.reserve(group.size());
    for (size_t i = 0; i < group.size(); ++i) {
        if (whole) results.push_back(out[i] ? std::move(*out[i]) : Outcome{core::Ok(), Stage::Work});
        else results.push_back(runAlone(conn, *group[i]));
    }
    return results;
}

GroupCommit::Outcome GroupCommit::runAlone(Conn& conn, Member& m) {
    auto tx = conn.Begin(*m.ctx, TxLock::Immediate);
    if (!tx) return {core::Fail(tx.error()), Stage::Begin};
    if (auto st = (*m.work)(*tx); !st) return {st, Stage::Work};
    if (auto st = tx->Commit(); !st) return {st, Stage::Commit};
    return {core::Ok(), Stage::Work};
}

}  // namespace vq::db::sql
