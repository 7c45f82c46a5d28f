#include "cleaner/optimize.h"

#include "db/sql/db.h"

namespace vq::cleaner {

core::Status OptimizeDatabase(const core::Context& ctx, const db::Handles& db) {
    auto w = VQ_TRY(db.write());
    // On the DB itself, not in a Tx: SQLite refuses VACUUM inside a transaction, and the write
    // handle's single connection keeps every other writer out while it runs.
    VQ_TRY(w->Exec(ctx, "VACUUM"));

    // The pragma answers one row (busy, log frames, checkpointed frames); reading the rows to
    // their end is what lets the checkpoint run to completion.
    int64_t busy = 0;
    {
        auto rows = VQ_TRY(w->Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
        for (bool first = true;; first = false) {
            if (!VQ_TRY(rows.Next())) break;
            if (first) {
                int64_t logFrames = 0, checkpointed = 0;
                VQ_TRY(rows.Scan(busy, logFrames, checkpointed));
            }
        }
    }
    if (busy != 0) return core::Fail("wal checkpoint did not complete, busy");

    VQ_TRY(w->Exec(ctx, "PRAGMA optimize"));
    return core::Ok();
}

}  // namespace vq::cleaner
