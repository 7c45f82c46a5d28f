// The activity monitor's counting, written behind the verdict's answer: a verdict applies its
// counts to the in-memory series of recent counts at once (the next verdict sees them) and
// queues them to one writer thread, which commits the queue in groups, in the order the counts
// were queued, through the activity database's single write connection. A verdict never waits
// for the disk, only for room in the queue while it is full; nothing queued is dropped while the
// process lives. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "models/am/constants/constants.h"
#include "models/am/env.h"
#include "models/am/recent_counts.h"

namespace vq::models::am {

// What one verdict (or one quarantined copy) writes, in the order the statements run: its
// script-tracking row, its ham rows, the re-marks of each object's newest ham row as spam and
// the rate-limited mark of the object that stopped it.
struct Counting {
    struct Tracking {
        std::string mtaID, scriptName, accountName;
        bool spam = false;
    };
    struct Remark {
        std::string soId;
        const char* failure;  // the text its failure is wrapped in
        constants::SoType type = constants::SoTypeUndefined;  // whose aggregate tables hold its counts
    };
    std::optional<Tracking> tracking;
    const char* trackingFailure = nullptr;  // nullptr: the statement's error as it stands
    std::vector<RawChange> hamRows;         // applied to the series when the count is queued
    const char* hamFailure = nullptr;
    std::vector<Remark> remarks;
    int64_t spamCount = 0;  // recipients of a re-marked row
    // The verdict's time in unix seconds: of the re-marks, of the tracking row and of the
    // rate-limited mark (0: the time of the commit).
    int64_t at = 0;
    std::optional<std::string> rateLimited;
    // The kind of the rate-limited object and its stored limit when the verdict decided: a mark
    // whose object's limit has been changed since is not committed (a changed limit has decided
    // about the mark already). Undefined: committed as it is.
    constants::SoType rateLimitedType = constants::SoTypeUndefined;
    int64_t rateLimitedUnder = 0;

    // What the re-marks changed, once they have run (the series follows it then: which row is
    // the newest ham row is only known in the writer's order).
    std::vector<RawChange> remarked;

    // What the count keeps in memory while it waits.
    size_t Bytes() const;
};

// Which of a count's statements failed, with the statement's own error and the text the
// count describes it with (nullptr: the error as it stands).
struct CountFailure {
    enum class Statement { Tracking, Ham, Remark, Mark };
    Statement statement;
    core::Error cause;
    const char* text;
    core::Error Described() const;
};

// Runs the count's statements in tx; *remarked gets the rows the re-marks changed.
core::Status ExecuteCount(const core::Context& ctx, db::sql::Tx& tx, const Counting& c, int64_t now,
                          std::vector<RawChange>* remarked);
// The same, telling which statement failed.
std::optional<CountFailure> RunCount(const core::Context& ctx, db::sql::Tx& tx, const Counting& c, int64_t now,
                                     std::vector<RawChange>* remarked);

// A verdict's counts as its objects make them (every edge's ham rows, its tracking row, the
// rate-limited mark): they are submitted together once the verdict has decided, so that a
// verdict that fails has counted nothing and one that answers has counted all of it.
class CountingBatch {
public:
    void Add(Counting c) { parts_.push_back(std::move(c)); }
    std::vector<Counting> Take() { return std::move(parts_); }

private:
    std::vector<Counting> parts_;
};

// Queues the parts to env's counting writer as one, or without a writer commits them in one
// transaction of the write connection's group commit (the recent counts follow them then).
core::Status SubmitCounts(const core::Context& ctx, const Env& env, std::vector<Counting> parts);

// A count offered to a writer that has stopped.
extern const core::Error ErrCountingStopped;  // "the counting writer has stopped"

class CountingWriter {
public:
    struct Options {
        // The queue's bounds, in verdicts (one queued entry each) and bytes: past either,
        // verdicts wait for room. A verdict of a sender e-mail keeps about 230 bytes, so at
        // 30,000 verdicts a second the bytes hold what 19 s of a held write connection bring in.
        size_t maxCounts = 1000000;
        size_t maxBytes = size_t{128} << 20;
        // Most entries per transaction. A transaction writes each page it changed once, so
        // after the connection was held the backlog goes in large transactions; bounded, so that
        // room frees group by group while verdicts wait for it.
        size_t maxGroup = 8192;
        // How long the writer lets counts gather before it begins a transaction.
        std::chrono::milliseconds gather{5};
        // The first retry after a failed group, doubled up to retryMost.
        std::chrono::milliseconds retryFirst{20};
        std::chrono::milliseconds retryMost{2000};
        // The writer thread's nice value (0: the process's own).
        int priority = -10;
        // How long a stop keeps retrying a failing disk before it gives up what is queued.
        std::chrono::milliseconds stopLimit{30000};
    };
    struct Stats {
        size_t counts = 0, bytes = 0;          // queued now (in flight included)
        size_t peakCounts = 0, peakBytes = 0;  // the most queued at once
        uint64_t committed = 0;                // counts committed since the start
        uint64_t failedAttempts = 0;           // groups that failed to commit
        bool failing = false;                  // the last attempt failed
    };

    CountingWriter(db::Handles db, RecentCounts* recent, std::shared_ptr<core::Clock> clock, Options opts);
    CountingWriter(db::Handles db, RecentCounts* recent, std::shared_ptr<core::Clock> clock)
        : CountingWriter(std::move(db), recent, std::move(clock), Options{}) {}
    ~CountingWriter();
    CountingWriter(const CountingWriter&) = delete;
    CountingWriter& operator=(const CountingWriter&) = delete;

    // Applies the counts' ham rows to the series and queues them as one, waiting for room while
    // the queue is full. While the writer's last attempt failed it queues nothing and fails with
    // that attempt's error; it fails with the context's error when that ends while it waits, and
    // with ErrCountingStopped once the writer has stopped.
    core::Status Enqueue(const core::Context& ctx, std::vector<Counting> parts);
    core::Status Enqueue(const core::Context& ctx, Counting c);
    // Returns once every count queued before the call has been committed.
    core::Status Flush(const core::Context& ctx);
    // Commits everything queued (retrying a failing disk for up to stopLimit, then giving up
    // what is left, logged), then ends the thread for good: the database is closed after it,
    // so a count that comes later would be lost unseen. Later counts fail instead.
    core::Status Stop();

    // Loads the object's series from a snapshot of the read pool taken while none of this
    // writer's commits can land, and adds the counts queued and not in that snapshot. Nothing
    // is read when a series that reaches back to `after` is already there. It never waits for
    // the write connection.
    core::Status LoadSeries(const core::Context& ctx, const std::string& soId, int64_t after, int64_t now);

    Stats Snapshot();

private:
    struct Failure {
        core::Error error;  // as logged and reported
        std::string kind;
        // A failed statement, which each verdict refused meanwhile describes with its own text
        // for it; unset, the transaction itself failed and error is what every verdict answers.
        std::optional<CountFailure> statement = std::nullopt;
    };
    class Queued;
    void run();
    void startLocked();
    // Queues the count under lk (held) and releases lk.
    core::Status push(std::unique_lock<std::mutex>& lk, const void* handle, std::unique_ptr<Queued> q,
                      std::vector<Counting>& parts);
    // Commits the group, the queue's first entries; the failure when it did not commit.
    std::optional<Failure> commitFront(const std::vector<Queued*>& group);
    void undoRemarksLocked(const std::vector<Queued*>& group, const void* handle);
    void reportLocked(const Failure& f);

    db::Handles db_;
    RecentCounts* recent_;
    std::shared_ptr<core::Clock> clock_;
    const Options opts_;

    // Held around a commit and the removal of its counts from the queue, and by a series load
    // around its snapshot: the snapshot then holds either all of a group's counts or none, and
    // the queue the rest.
    std::mutex commitMu_;
    std::mutex mu_;  // everything below; taken after commitMu_
    std::condition_variable work_, room_, done_;
    std::deque<std::unique_ptr<Queued>> queue_;
    size_t bytes_ = 0;
    uint64_t queuedTotal_ = 0, committedTotal_ = 0;
    uint64_t droppedTotal_ = 0;  // given up by a stop on a failing disk
    size_t peakCounts_ = 0, peakBytes_ = 0;
    uint64_t failedAttempts_ = 0;
    std::optional<Failure> failing_;
    std::set<std::string> reported_;  // failure kinds reported since the last commit
    bool running_ = false, stopping_ = false, stopped_ = false;
    std::thread thread_;
};

// The writer as the service runs it (its options are the defaults) over the activity-monitor
// database's handles, the recent counts it keeps and its clock.
std::unique_ptr<CountingWriter> NewServiceCountingWriter(db::Handles db, RecentCounts* recent,
                                                         std::shared_ptr<core::Clock> clock);

// The process's writer over the activity-monitor database and its recent counts.
CountingWriter& ProcessCountingWriter();

}  // namespace vq::models::am
