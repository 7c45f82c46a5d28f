#include "db/sql/group_commit.h"

#include <algorithm>

#include "db/sql/db.h"

namespace vq::db::sql {

struct GroupCommit::Member {
    const core::Context* ctx;
    const Work* work;
    core::Status result = core::Ok();
    Stage stage = Stage::Work;
    bool done = false;
    std::condition_variable cv;
};

core::Status GroupCommit::Run(const core::Context& ctx, const Work& work, Stage* failedAt) {
    Member m{&ctx, &work};
    std::unique_lock lk(mu_);
    queue_.push_back(&m);
    m.cv.wait(lk, [&] { return m.done || queue_.front() == &m; });
    if (!m.done) {
        std::vector<Member*> group(queue_.begin(), queue_.begin() + std::min(queue_.size(), kMaxGroup));
        lk.unlock();
        commit(group);
        lk.lock();
        for (size_t i = 0; i < group.size(); ++i) {
            Member* g = queue_.front();
            queue_.pop_front();
            g->done = true;
            if (g != &m) g->cv.notify_one();
        }
        if (!queue_.empty()) queue_.front()->cv.notify_one();
    }
    if (!m.result && failedAt) *failedAt = m.stage;
    return m.result;
}

size_t GroupCommit::Queued() {
    std::lock_guard lk(mu_);
    return queue_.size();
}

void GroupCommit::commit(const std::vector<Member*>& group) {
    if (group.size() == 1) return runAlone(*group.front());
    // The shared transaction belongs to no one request: a request that ends fails only its
    // own statements (and so its own retry), not the others' commit.
    auto tx = db_.Begin(core::Context::Background());
    bool ok = tx.has_value();
    for (size_t i = 0; ok && i < group.size(); ++i) ok = static_cast<bool>((*group[i]->work)(*tx));
    if (ok) ok = static_cast<bool>(tx->Commit());
    if (ok) {
        for (Member* g : group) g->result = core::Ok();
        return;
    }
    if (tx && !tx->Done()) (void)tx->Rollback();
    for (Member* g : group) runAlone(*g);
}

void GroupCommit::runAlone(Member& m) {
    auto tx = db_.Begin(*m.ctx);
    if (!tx) {
        m.result = core::Fail(tx.error());
        m.stage = Stage::Begin;
        return;
    }
    if (auto st = (*m.work)(*tx); !st) {
        m.result = st;
        m.stage = Stage::Work;
        return;
    }
    if (auto st = tx->Commit(); !st) {
        m.result = st;
        m.stage = Stage::Commit;
        return;
    }
    m.result = core::Ok();
}

}  // namespace vq::db::sql
