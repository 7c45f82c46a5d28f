// Exact sums of each sender object's recent raw so_stats rows, kept in memory beside the table
// so that a verdict's window counts are a lookup instead of a sum over every row of the last
// hours (which grows with the traffic of the account and its domain). A series is loaded once
// from the table and then follows every counting change of this process: as it commits, or as
// it is queued to the counting writer (the series then holds what is queued too). The folds
// and clean-ups of the other processes delete only rows before the start of the previous hour
// (at their time), which a series keeps: a window that starts before that point is answered
// from the reader's snapshot instead. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "models/am/messages_stat.h"

namespace vq::models::am {

// The counts of a set of raw rows are a MessagesStatItem: by recipients, the sums of their ham
// and spam counts (limit mode 2); by senders, the numbers of rows with a nonzero ham or spam
// count (every other mode).

// One row's worth of change: a row added (sign 1) or taken away (sign -1).
struct RawChange {
    std::string soId;
    int64_t timestamp = 0;
    int64_t ham = 0;
    int64_t spam = 0;
    int sign = 1;
};

// The rows of one timestamp, as a load reads them.
struct RawBucket {
    int64_t timestamp = 0;
    MessagesStatItem sums;
};

class RecentCounts {
public:
    // How far back a series reaches: the longest window (rows since the start of the previous
    // hour, at most two hours) with a margin.
    static constexpr int64_t kHorizon = 2 * 3600 + 300;

    // The sums of the object's rows stamped strictly after `after`; nothing when the object
    // has no series or its series does not reach that far back.
    std::optional<MessagesStatItem> After(const std::string& soId, int64_t after, int64_t now);
    bool Covers(const std::string& soId, int64_t after);

    // Installs a series that holds every row of the object stamped after coveredAfter. Only
    // while no counting commit can land: the caller holds the write connection of `handle`.
    void Install(const void* handle, const std::string& soId, int64_t coveredAfter, std::span<const RawBucket> rows,
                 int64_t now);
    // Applies changes to the rows of `handle`'s database: those of a transaction that has just
    // committed, before the write connection is handed on, or those of counts queued to the
    // counting writer (the series then runs ahead of the table by what is queued). Objects
    // without a series are left alone.
    void Apply(const void* handle, std::span<const RawChange> changes, int64_t now);

    void Clear();
    size_t Size();

private:
    struct Bucket {
        int64_t timestamp;
        MessagesStatItem upTo;  // sums of this bucket and every earlier one, dropped ones included
    };
    struct Series {
        int64_t coveredAfter = 0;
        MessagesStatItem dropped;  // sums of the buckets dropped from the front
        // Buckets before `head` are dropped, and erased in bulk: a series of one message takes no
        // more than the vector itself, and a busy one does not move its buckets every second.
        std::vector<Bucket> buckets;
        size_t head = 0;
        int64_t lastUse = 0;
    };
    void bind(const void* handle);
    void add(Series& s, int64_t timestamp, const MessagesStatItem& delta);
    void prune(Series& s, int64_t now);
    void sweep(int64_t now);

    std::mutex mu_;
    const void* handle_ = nullptr;  // the write handle the series follow
    std::unordered_map<std::string, Series> series_;
    int64_t nextSweep_ = 0;
};

// The process's series, following the activity-monitor database.
RecentCounts& ProcessRecentCounts();

// The object's rows stamped after `from`, a bucket per timestamp, as a series is loaded from
// (q: a connection or a transaction of the database).
template <typename Q>
core::Result<std::vector<RawBucket>> ReadRecentRows(const core::Context& ctx, Q& q, const std::string& soId,
                                                    int64_t from);

// Loads the object's series, holding the write connection of `db` meanwhile so that no
// counting commit lands between the read and the install. Nothing is read when a series that
// reaches back to `after` is already there.
core::Status LoadRecent(const core::Context& ctx, const db::Handles& db, RecentCounts& counts,
                        const std::string& soId, int64_t after, int64_t now);

}  // namespace vq::models::am
