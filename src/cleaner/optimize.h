// Compaction of one SQLite database for the cleaner, which never holds the database's write
// connection for long, so that saves and the counting writer's groups get in while it runs: a
// file in incremental vacuum mode gives back its free pages in short steps with the write
// connection free between them; only a file that is short to repack (db::kShortVacuumBytes) is
// rewritten whole by VACUUM. Then the log is emptied and the planner's statistics refreshed.
// Any thread; one compaction of a database at a time.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "db/vacuum.h"

namespace vq::cleaner {

struct CompactOptions {
    // One step gives back free pages for up to stepTime and at most stepPages of them, then
    // commits. A page in use at the end of the file is moved into a free one before the file
    // is cut, so what a page costs depends on where the free pages lie and on the disk: the
    // time bounds the step, the pages bound what its commit writes.
    std::chrono::milliseconds stepTime{20};
    int64_t stepPages = 2048;
    // The write connection is left free after each step for pauseFactor times as long as the
    // step took, and for at least leastPause, so that what queued behind the step runs before
    // the next one, and the saves' own syncs of the log do not meet a disk that the steps and
    // the checkpoints of their pages keep busy all the time.
    int pauseFactor = 2;
    std::chrono::milliseconds leastPause{10};
    // Files up to this size are repacked whole by VACUUM.
    int64_t fullRepackUpTo = db::kShortVacuumBytes;
};

// In this order, stopping at the first failure: the free pages given back (in steps, or by one
// VACUUM for a short file; a large file in another vacuum mode keeps them, logged), the log
// emptied by a truncating checkpoint, "PRAGMA optimize". The checkpoint runs on a connection
// of its own while this process's writers are held for its moment; one that meets another
// checkpoint or a reader that keeps the log is tried again for up to five seconds, between
// tries the writers go on, and one that still did not finish fails ("wal checkpoint did not
// complete, busy"). The end of ctx stops a step or a VACUUM in its course (SQLite rolls it
// back) and the compaction with the context's error. The clock times the steps and the pauses.
core::Status OptimizeDatabase(const core::Context& ctx, const db::Handles& db, core::Clock& clock,
                              const CompactOptions& opts = {});

}  // namespace vq::cleaner
