#include "cleaner/optimize.h"

#include <chrono>

#include "db/sql/db.h"

namespace vq::cleaner {

namespace {

constexpr std::chrono::milliseconds kCheckpointRetryPause{20};
constexpr std::chrono::milliseconds kCheckpointRetryFor{5000};

}  // namespace

core::Status OptimizeDatabase(const core::Context& ctx, const db::Handles& db) {
    auto w = VQ_TRY(db.write());
    // On the DB itself, not in a Tx: SQLite refuses VACUUM inside a transaction, and the write
    // handle's single connection keeps every other writer out while it runs.
    VQ_TRY(w->Exec(ctx, "VACUUM"));

    // The pragma answers one row (busy, log frames, checkpointed frames); reading the rows to
    // their end is what lets the checkpoint run to completion.
    auto truncate = [&]() -> core::Result<int64_t> {
        int64_t busy = 0;
        auto rows = VQ_TRY(w->Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
        for (bool first = true;; first = false) {
            if (!VQ_TRY(rows.Next())) break;
            if (first) {
                int64_t logFrames = 0, checkpointed = 0;
                VQ_TRY(rows.Scan(busy, logFrames, checkpointed));
            }
        }
        return busy;
    };
    // A checkpoint that meets another one (the background checkpointer's, every interval) ends
    // at once as busy, without waiting: it is tried again for a while. One that readers hold up
    // has already waited out the connection's busy timeout, and is not tried for long.
    int64_t busy = VQ_TRY(truncate());
    if (busy != 0) {
        auto [retrying, stop] = core::Context::WithTimeout(ctx, kCheckpointRetryFor);
        while (busy != 0 && !retrying.WaitFor(kCheckpointRetryPause)) {
            auto again = truncate();
            if (!again) {
                stop();
                return core::Fail(again.error());
            }
            busy = *again;
        }
        stop();
        if (auto err = ctx.Err()) return core::Fail(*err);
    }
    if (busy != 0) return core::Fail("wal checkpoint did not complete, busy");

    VQ_TRY(w->Exec(ctx, "PRAGMA optimize"));
    return core::Ok();
}

}  // namespace vq::cleaner
