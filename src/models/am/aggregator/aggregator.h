// Reads of the hourly and daily aggregate rows of one sender object, the process-wide cache of
// the daily reads, and two operations on the raw tables (age clean-up, rate-limited marks).
// AggregationCache may be used from any thread (one mutex); the functions are thread-safe as
// long as a transaction passed in is used by one thread. "Now" is the clock's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "db/read_session.h"
#include "db/sql/db.h"
#include "models/am/constants/constants.h"
#include "models/am/messages_stat.h"

namespace vq::models::am::aggregator {

// Commits the counts that this process has queued and not yet written (the counting writer's
// flush); the folds run it first.
using FlushCounts = std::function<core::Status(const core::Context&)>;

// The daily statistics by object id. A stored value is never changed. Entries live until Drop,
// until the UTC day on which they were loaded has passed, or until the daily rows' version
// moves on, so a process that never runs the aggregation reads a fold of another process at
// its next read. Every Drop moves the generation on: a
// reader takes the generation before it reads the database and stores only when it is
// unchanged, so a read that overlapped a drop never brings the old rows back.
class AggregationCache {
public:
    explicit AggregationCache(std::shared_ptr<core::Clock> clock);

    uint64_t Generation() const;
    // The entry when it was loaded on the clock's current UTC day under the daily rows' version
    // `version` (the marker row that every change of the daily rows moves on, in any process).
    std::shared_ptr<const MessagesStat> get(const std::string& id, int64_t version = 0);
    // Stores under today's UTC day and the version it was read under, unless a Drop came after
    // `generation` was read.
    void put(const std::string& id, std::shared_ptr<const MessagesStat> stat, uint64_t generation,
             int64_t version = 0);
    void Drop();

private:
    struct entry {
        std::shared_ptr<const MessagesStat> stat;
        int64_t day = 0;      // days since the epoch, UTC, of the load
        int64_t version = 0;  // the daily rows' version the load read
    };
    int64_t today() const;

    std::shared_ptr<core::Clock> clock_;
    mutable std::mutex mu_;
    uint64_t generation_ = 0;
    std::unordered_map<std::string, entry> dailyAggregations_;
};

// The process's one cache, emptied by the daily aggregation job; only the composition root
// (src/cmd) calls it.
AggregationCache& ProcessAggregationCache();

// What the folds have recorded, as a reader's snapshot holds it: the daily rows' version and the
// end of the newest committed fold (every raw row stamped before it is in the hourly or daily
// rows, or among the rows the midnight fold counted and kept; every one from it on is raw
// only). A database no fold has run on since it had the mark has none.
// lateRows: a raw row stamped before that end has been committed since the fold (a count held
// back across it), which only a later fold counts; until then it is raw only too.
struct AggregationMarks {
    int64_t dailyVersion = 0;
    std::optional<int64_t> foldedBefore;
    bool lateRows = false;
};
// One statement in the session's snapshot: the parts of a period read with it are read with
// the same marks.
core::Result<AggregationMarks> ReadAggregationMarks(const core::Context& ctx, db::ReadSession& db);

// Inside a write transaction that has just written raw rows, the oldest stamped at `oldest`:
// records that a late one is among them when that is before the end of the newest fold.
core::Status NoteLateRows(const core::Context& ctx, db::sql::Tx& tx, int64_t oldest);

// Every daily row of the object, keyed by its day at 00:00 UTC, with the total; served from
// the cache when it was read under the daily rows' version the database holds now, else read
// on the read pool and then cached (unless a drop overlapped the read). A failed read caches
// nothing.
core::Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(
    const core::Context& ctx, const db::Handles& db, AggregationCache& cache, const std::string& id,
    constants::SoType t);
// The same inside a caller's read session (a miss reads in its transaction).
core::Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(
    const core::Context& ctx, db::ReadSession& db, AggregationCache& cache, const std::string& id,
    constants::SoType t);
// The same under the daily rows' version the caller has read in that session's snapshot, with
// the cache's generation it took before that read.
core::Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(
    const core::Context& ctx, db::ReadSession& db, AggregationCache& cache, const std::string& id,
    constants::SoType t, int64_t version, uint64_t generation);

// The object's hourly rows that no daily row holds yet (today's, and the finished day's until the
// midnight fold has made its daily rows), keyed by the hour, with the total.
core::Result<MessagesStat> GetHourlyAggregationStatForSenderObject(const core::Context& ctx, const db::Handles& db,
                                                                   core::Clock& clock, const std::string& id,
                                                                   constants::SoType t);
// The same inside a caller's read session; `at` (unix seconds), the time the reader takes its
// other parts for, bounds nothing: the rows are where the folds committed in the snapshot left them.
core::Result<MessagesStat> GetHourlyAggregationStatForSenderObject(const core::Context& ctx, db::ReadSession& db,
                                                                   int64_t at, const std::string& id,
                                                                   constants::SoType t);

// The hourly rows of several objects in one statement, in the order given: for each the
// MessagesStat that GetHourlyAggregationStatForSenderObject gives. A failure names no object;
// callers that must say which object failed read them one by one instead.
core::Result<std::vector<MessagesStat>> GetHourlyAggregationStatsForSenderObjects(
    const core::Context& ctx, db::ReadSession& db, int64_t at,
    const std::vector<std::pair<std::string, constants::SoType>>& objects);

// Deletes, inside tx, the rows of a table whose timestamp lies more than `seconds` before now.
// The table name comes from the caller's fixed list. Gives the number of deleted rows.
core::Result<int64_t> CleanOldRecords(const core::Context& ctx, db::sql::Tx& tx, std::string_view table,
                                      int64_t seconds, core::Clock& clock);

// Ids of the objects marked rate-limited within the last 3600 seconds (later than now - 3600).
core::Result<std::vector<std::string>> GetRateLimitedSoIds(const core::Context& ctx, db::sql::Tx& tx,
                                                           core::Clock& clock);

// Unix seconds of the clock's now, whole seconds.
int64_t UnixNow(core::Clock& clock);

}  // namespace vq::models::am::aggregator
