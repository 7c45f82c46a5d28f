#include "db/checkpointer.h"

#include <optional>

#include "instr/log/log.h"

namespace vq::db {

Checkpointer::Checkpointer(std::shared_ptr<sql::DB> db, std::chrono::milliseconds interval, int64_t restartFrames,
                           std::shared_ptr<sql::DB> writers)
    : db_(std::move(db)),
      writers_(std::move(writers)),
      interval_(interval),
      restartFrames_(restartFrames),
      thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (db_) (void)db_->Close();
}

core::Status Checkpointer::CheckpointOnce() {
    const auto& bg = core::Context::Background();
    auto conn = VQ_TRY(db_->Connect(bg));
    int64_t busy = 0, logFrames = 0, copied = 0;
    VQ_TRY(conn.QueryRow(bg, "PRAGMA wal_checkpoint(PASSIVE)").Scan(busy, logFrames, copied));
    if (logFrames < restartFrames_) return core::Ok();
    // A restart syncs the log before it copies and the file after, with the writers held. A
    // passive pass under steady commits never syncs the file (commits come in while it
    // copies), so the restart's sync would take all that the passes wrote, and the log holds
    // all that came during the pass, unsynced. Both are synced here first, around a second pass
    // that copies what came during the first, so that the restart finds only the frames of its
    // last moments to copy and to sync.
    VQ_TRY(conn.SyncFiles());
    VQ_TRY(conn.QueryRow(bg, "PRAGMA wal_checkpoint(PASSIVE)").Scan(busy, logFrames, copied));
    VQ_TRY(conn.SyncFiles());
    std::optional<sql::Conn> held;
    if (writers_) held.emplace(VQ_TRY(writers_->Connect(bg)));
    // A restart that runs out of its busy timeout (a long reader) leaves the log as it is and is
    // tried again at the next interval.
    VQ_TRY(conn.QueryRow(bg, "PRAGMA wal_checkpoint(RESTART)").Scan(busy, logFrames, copied));
    return core::Ok();
}

void Checkpointer::run() {
    bool reported = false;
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, interval_, [&] { return stop_; })) {
        lk.unlock();
        auto r = CheckpointOnce();
        // A failing checkpoint costs nothing yet (the writers' own, rarer one still runs): said
        // once, not at every interval.
        if (!r && !reported) {
            reported = true;
            instr::log::Instance().Error("background checkpoint failed", {instr::log::Err(r.error())});
        } else if (r) {
            reported = false;
        }
        lk.lock();
    }
}

}  // namespace vq::db
