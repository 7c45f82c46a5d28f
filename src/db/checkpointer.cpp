#include "db/checkpointer.h"

#include "instr/log/log.h"

namespace vq::db {

Checkpointer::Checkpointer(std::shared_ptr<sql::DB> db, std::chrono::milliseconds interval)
    : db_(std::move(db)), interval_(interval), thread_([this] { run(); }) {}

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

void Checkpointer::run() {
    bool reported = false;
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, interval_, [&] { return stop_; })) {
        lk.unlock();
        auto r = db_->Exec(core::Context::Background(), "PRAGMA wal_checkpoint(PASSIVE)");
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
