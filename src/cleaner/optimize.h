// Compaction of one SQLite database for the cleaner: VACUUM, a checkpoint that empties the
// write-ahead log, then the planner's statistics. Runs on the database's write connection and
// holds it for the whole VACUUM, so other writes to that database wait meanwhile. Any thread.
#pragma once

#include "core/context.h"
#include "core/result.h"
#include "db/db.h"

namespace vq::cleaner {

// "VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)" and "PRAGMA optimize", in this order and outside
// any transaction, stopping at the first failure. The checkpoint is stepped to its end. One
// that meets another checkpoint (the background one) is tried again for up to five seconds;
// one that still did not finish (readers kept it from it) fails ("wal checkpoint did not
// complete, busy"), because the log would then not be emptied.
core::Status OptimizeDatabase(const core::Context& ctx, const db::Handles& db);

}  // namespace vq::cleaner
