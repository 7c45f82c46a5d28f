#include "models/am/counting_writer.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/sql/errors.h"
#include "db/sql/group_commit.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"
#include "models/am/aggregator/aggregator.h"

namespace vq::models::am {

namespace log = instr::log;
using core::Fail;
using core::Ok;
using core::Status;

namespace {

// The rows of a group, sorted by object, go in statements of this many rows.
constexpr size_t kRowsPerInsert = 32;
const std::string& insertText(size_t n) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t(kRowsPerInsert + 1);
        for (size_t k = 1; k <= kRowsPerInsert; ++k) {
            t[k] = "INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES (?, ?, ?)";
            for (size_t i = 1; i < k; ++i) t[k] += ", (?, ?, ?)";
        }
        return t;
    }();
    return texts[n];
}
// With the raw rows the last midnight fold counted and kept for the rate window: those stamped in
// [kept_from, kept_to) with an id up to kept_upto_id.
const char* const kNewestHam =
    "SELECT id, COALESCE(timestamp, 0), ham_count, COALESCE(spam_count, 0),\n"
    "\tCOALESCE((SELECT value FROM so_aggregation_marks WHERE name = 'kept_from'), 0),\n"
    "\tCOALESCE((SELECT value FROM so_aggregation_marks WHERE name = 'kept_to'), 0),\n"
    "\tCOALESCE((SELECT value FROM so_aggregation_marks WHERE name = 'kept_upto_id'), 0),\n"
    "\t(SELECT value FROM so_aggregation_marks WHERE name = 'folded_before')\n"
    "FROM so_stats WHERE so_id = ? AND ham_count != 0 ORDER BY timestamp DESC LIMIT 1";
const char* const kMoveDailyVersion =
    "INSERT INTO so_aggregation_marks (name, value) VALUES ('daily_version', 1) "
    "ON CONFLICT (name) DO UPDATE SET value = value + 1";
const char* const kRemark = "UPDATE so_stats SET ham_count = 0, spam_count = ?, timestamp = ? WHERE id = ?";
const char* const kFirstOfLastHour =
    "SELECT timestamp FROM so_stats WHERE so_id = ? AND timestamp >= ? ORDER BY timestamp ASC LIMIT 1";
const char* const kUpsertRateLimited =
    "INSERT INTO so_rate_limited (so_id, timestamp) VALUES (?, ?) "
    "ON CONFLICT (so_id) DO UPDATE SET so_id = excluded.so_id, timestamp = excluded.timestamp";
// A new tracking row is stamped with its verdict's time, in the form of the column's default.
const char* const kTrackHam =
    "INSERT INTO script_message_tracking (mta_id, script_name, account_name, spam, ham, created_at) "
    "VALUES (?, ?, ?, 0, 1, strftime('%Y-%m-%d %H:%M:%S', ?, 'unixepoch')) "
    "ON CONFLICT (script_name, mta_id) DO UPDATE SET ham = ham + excluded.ham";
const char* const kTrackSpam =
    "INSERT INTO script_message_tracking (script_name, account_name, mta_id, spam, updated_at, created_at) "
    "VALUES (?, ?, ?, 1, ?, strftime('%Y-%m-%d %H:%M:%S', ?, 'unixepoch')) "
    "ON CONFLICT (script_name, mta_id) DO UPDATE SET spam = spam + excluded.spam, updated_at = excluded.updated_at";

core::Error wrapped(const core::Error& err, const char* text) { return text ? core::Wrap(err, text) : err; }

// Adds a row's counts (negative to take them out) to the aggregate row that holds its second: the
// day's daily row when the day has one, else the hour's row, as the folds put them there.
Status addToAggregate(const core::Context& ctx, db::sql::Tx& tx, constants::SoType t, const std::string& soId,
                      int64_t at, const MessagesStatItem& d) {
    auto daily = VQ_TRY(tx.Exec(ctx,
                                fmt::format("UPDATE '{}' SET ham_count_by_senders = ham_count_by_senders + ?, "
                                            "spam_count_by_senders = spam_count_by_senders + ?, "
                                            "ham_count_by_recipients = ham_count_by_recipients + ?, "
                                            "spam_count_by_recipients = spam_count_by_recipients + ? "
                                            "WHERE id = ? AND day = date(?, 'unixepoch')",
                                            constants::DailyTable(t)),
                                d.HamCountBySenders, d.SpamCountBySenders, d.HamCountByRecipients,
                                d.SpamCountByRecipients, soId, at));
    if (daily.RowsAffected() > 0) {
        VQ_TRY(tx.Exec(ctx, kMoveDailyVersion));  // the processes that cache the daily rows read them again
        return Ok();
    }
    VQ_TRY(tx.Exec(ctx,
                   fmt::format("INSERT INTO '{}' (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                               "ham_count_by_recipients, spam_count_by_recipients) "
                               "VALUES (?, strftime('%Y-%m-%d %H:00:00', ?, 'unixepoch'), ?, ?, ?, ?) "
                               "ON CONFLICT (id, datetime) DO UPDATE SET "
                               "ham_count_by_senders = ham_count_by_senders + excluded.ham_count_by_senders, "
                               "spam_count_by_senders = spam_count_by_senders + excluded.spam_count_by_senders, "
                               "ham_count_by_recipients = ham_count_by_recipients + excluded.ham_count_by_recipients, "
                               "spam_count_by_recipients = spam_count_by_recipients + excluded.spam_count_by_recipients",
                               constants::HourlyTable(t)),
                   soId, at, d.HamCountBySenders, d.SpamCountBySenders, d.HamCountByRecipients,
                   d.SpamCountByRecipients));
    return Ok();
}

// The rows the last midnight fold counted and kept raw for the rate window; the folds after it take
// a row for counted when its stamp is in [from, to) and its id up to uptoId.
struct keptRows {
    int64_t from = 0, to = 0, uptoId = 0;
    bool holds(int64_t id, int64_t ts) const { return id <= uptoId && ts >= from && ts < to; }
};

// A re-mark that moves a row out of the kept rows takes its count out of the aggregate row it was
// folded into: the row is raw and uncounted then, and a later fold takes it as spam. One that
// leaves it among them (or moves it there) puts its spam in, since no fold will.
Status moveCounted(const core::Context& ctx, db::sql::Tx& tx, const Counting::Remark& rm, const keptRows& kept,
                   int64_t id, int64_t ts, int64_t ham, int64_t spam, int64_t at, int64_t spamCount) {
    if (kept.holds(id, ts)) {
        MessagesStatItem out;
        out -= MessagesStatItem{ham != 0, spam != 0, ham, spam};
        VQ_TRY(addToAggregate(ctx, tx, rm.type, rm.soId, ts, out));
    }
    if (kept.holds(id, at))
        VQ_TRY(addToAggregate(ctx, tx, rm.type, rm.soId, at, MessagesStatItem{0, spamCount != 0, 0, spamCount}));
    return Ok();
}

std::vector<RawChange> negated(const std::vector<RawChange>& changes) {
    std::vector<RawChange> out = changes;
    for (auto& c : out) c.sign = -c.sign;
    return out;
}

size_t textBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// What the allocator hands out for a request of n bytes.
size_t allocated(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

bool onlyHam(const Counting& c) { return !c.tracking && c.remarks.empty() && !c.rateLimited; }

}  // namespace

const core::Error ErrCountingStopped = core::Error::Fixed("the counting writer has stopped");

namespace {

// The texts that a verdict's own statements are described with; null where it has none.
struct ownTexts {
    std::optional<const char*> tracking, ham, remark;
    bool mark = false;
};

ownTexts textsOf(const std::vector<Counting>& parts) {
    ownTexts t;
    for (const auto& c : parts) {
        if (c.tracking && !t.tracking) t.tracking = c.trackingFailure;
        if (!c.hamRows.empty() && !t.ham) t.ham = c.hamFailure;
        if (!c.remarks.empty() && !t.remark) t.remark = c.remarks.front().failure;
        if (c.rateLimited) t.mark = true;
    }
    return t;
}

// While a statement of the queue fails, a verdict is refused with that statement's error as its
// own statement of the kind would describe it (or its first statement, when it has none of it):
// the failing rows may be any other verdict's.
core::Error describedFor(const core::Error& error, const std::optional<CountFailure>& statement, const ownTexts& own) {
    if (!statement) return error;
    using S = CountFailure::Statement;
    const core::Error& cause = statement->cause;
    switch (statement->statement) {
        case S::Tracking:
            if (own.tracking) return wrapped(cause, *own.tracking);
            break;
        case S::Ham:
            if (own.ham) return wrapped(cause, *own.ham);
            break;
        case S::Remark:
            if (own.remark) return wrapped(cause, *own.remark);
            break;
        case S::Mark:
            if (own.mark) return cause;
            break;
    }
    for (const auto& text : {own.tracking, own.ham, own.remark})
        if (text) return wrapped(cause, *text);
    return cause;
}

}  // namespace



// A queued verdict as the writer keeps it. The usual one is only ham rows under one failure
// text: those are packed into one block (rows, then their ids), a few hundred bytes where the
// parts as built take twice that. Anything else (a tracking row, a re-mark, a rate-limited
// mark) keeps its parts as they were built.
class CountingWriter::Queued {
public:
    struct Row {
        int64_t timestamp;
        int64_t ham;
        uint32_t idAt;
        uint32_t idLen;
    };

    explicit Queued(std::vector<Counting>& parts) {
        bool packable = true;
        size_t rows = 0, ids = 0;
        for (const auto& c : parts) {
            if (!onlyHam(c) || (&c != &parts.front() && c.hamFailure != parts.front().hamFailure)) packable = false;
            hamFailure_ = parts.front().hamFailure;
            rows += c.hamRows.size();
            for (const auto& r : c.hamRows) ids += r.soId.size();
        }
        if (!packable) {
            hamFailure_ = nullptr;
            whole_ = std::make_unique<std::vector<Counting>>(std::move(parts));
            bytes_ = sizeof(Queued) + 16 + sizeof(std::unique_ptr<Queued>) + sizeof(std::vector<Counting>) + 16;
            for (const auto& c : *whole_) bytes_ += c.Bytes();
            return;
        }
        nRows_ = rows;
        const size_t size = rows * sizeof(Row) + ids;
        block_ = std::make_unique_for_overwrite<std::byte[]>(size);
        Row* out = reinterpret_cast<Row*>(block_.get());
        size_t at = rows * sizeof(Row);
        for (const auto& c : parts)
            for (const auto& r : c.hamRows) {
                *out++ = Row{r.timestamp, r.ham, static_cast<uint32_t>(at), static_cast<uint32_t>(r.soId.size())};
                std::memcpy(block_.get() + at, r.soId.data(), r.soId.size());
                at += r.soId.size();
            }
        bytes_ = sizeof(Queued) + 16 + sizeof(std::unique_ptr<Queued>) + allocated(size);
    }

    size_t Bytes() const { return bytes_; }
    std::span<const Row> Rows() const { return {reinterpret_cast<const Row*>(block_.get()), nRows_}; }
    std::string_view Id(const Row& r) const {
        return {reinterpret_cast<const char*>(block_.get()) + r.idAt, r.idLen};
    }
    const char* HamFailure() const { return hamFailure_; }
    // The parts of an entry that is more than ham rows; nullptr for a packed one.
    std::vector<Counting>* Whole() const { return whole_.get(); }

private:
    std::unique_ptr<std::byte[]> block_;
    size_t nRows_ = 0;
    size_t bytes_ = 0;
    const char* hamFailure_ = nullptr;
    std::unique_ptr<std::vector<Counting>> whole_;
};

size_t Counting::Bytes() const {
    size_t n = sizeof(Counting) + sizeof(std::unique_ptr<Counting>);
    if (tracking) n += textBytes(tracking->mtaID) + textBytes(tracking->scriptName) + textBytes(tracking->accountName);
    n += hamRows.capacity() * sizeof(RawChange) + remarks.capacity() * sizeof(Remark);
    for (const auto& r : hamRows) n += textBytes(r.soId);
    for (const auto& r : remarks) n += textBytes(r.soId);
    if (rateLimited) n += textBytes(*rateLimited);
    // Two changes a re-mark once it has run.
    n += remarks.size() * 2 * (sizeof(RawChange) + 40);
    return n;
}

core::Error CountFailure::Described() const { return wrapped(cause, text); }

std::optional<CountFailure> RunCount(const core::Context& ctx, db::sql::Tx& tx, const Counting& c, int64_t now,
                                     std::vector<RawChange>* remarked) {
    using S = CountFailure::Statement;
    const int64_t at = c.at != 0 ? c.at : now;
    if (c.tracking) {
        const auto& t = *c.tracking;
        auto r = t.spam ? tx.Exec(ctx, kTrackSpam, t.scriptName, t.accountName, t.mtaID, at, at)
                        : tx.Exec(ctx, kTrackHam, t.mtaID, t.scriptName, t.accountName, at);
        if (!r) return CountFailure{S::Tracking, r.error(), c.trackingFailure};
    }
    for (size_t i = 0; i < c.hamRows.size();) {
        const size_t n = std::min(c.hamRows.size() - i, kRowsPerInsert);
        std::vector<db::sql::Arg> args;
        args.reserve(n * 3);
        for (size_t k = i; k < i + n; ++k) {
            args.emplace_back(c.hamRows[k].soId);
            args.emplace_back(c.hamRows[k].timestamp);
            args.emplace_back(c.hamRows[k].ham);
        }
        if (auto r = tx.ExecArgs(ctx, insertText(n), args); !r) return CountFailure{S::Ham, r.error(), c.hamFailure};
        i += n;
    }
    if (!c.hamRows.empty()) {
        int64_t oldest = c.hamRows.front().timestamp;
        for (const auto& r : c.hamRows) oldest = std::min(oldest, r.timestamp);
        if (auto st = aggregator::NoteLateRows(ctx, tx, oldest); !st) return CountFailure{S::Ham, st.error(), c.hamFailure};
    }
    for (const auto& rm : c.remarks) {
        int64_t id = 0, ts = 0, ham = 0, spam = 0;
        keptRows kept;
        std::optional<int64_t> foldedBefore;
        if (auto st = tx.QueryRow(ctx, kNewestHam, rm.soId)
                          .Scan(id, ts, ham, spam, kept.from, kept.to, kept.uptoId, foldedBefore);
            !st) {
            if (core::Is(st.error(), db::sql::ErrNoRows)) continue;
            return CountFailure{S::Remark, st.error(), rm.failure};
        }
        // Moved before the newest fold's end and counted by no fold: raw only until the next.
        if (foldedBefore && at < *foldedBefore && !kept.holds(id, at))
            if (auto st = aggregator::NoteLateRows(ctx, tx, at); !st) return CountFailure{S::Remark, st.error(), rm.failure};
        if (constants::Supported(rm.type))
            if (auto st = moveCounted(ctx, tx, rm, kept, id, ts, ham, spam, at, c.spamCount); !st)
                return CountFailure{S::Remark, st.error(), rm.failure};
        if (auto r = tx.Exec(ctx, kRemark, c.spamCount, at, id); !r) return CountFailure{S::Remark, r.error(), rm.failure};
        if (remarked) {
            remarked->push_back({rm.soId, ts, ham, spam, -1});
            remarked->push_back({rm.soId, at, 0, c.spamCount, 1});
        }
    }
    if (c.rateLimited && c.rateLimitedType != constants::SoTypeUndefined) {
        int64_t stored = 0;
        auto st = tx.QueryRow(ctx, fmt::format("SELECT limits FROM {} WHERE id = ?", constants::ObjectTable(c.rateLimitedType)),
                              *c.rateLimited)
                      .Scan(stored);
        if (!st && !core::Is(st.error(), db::sql::ErrNoRows)) return CountFailure{S::Mark, st.error(), nullptr};
        if (!st || stored != c.rateLimitedUnder) return std::nullopt;
    }
    if (c.rateLimited) {
        // Rate-limited since its oldest counted message of the hour before the verdict.
        int64_t since = at;
        auto st = tx.QueryRow(ctx, kFirstOfLastHour, *c.rateLimited, at - 3600).Scan(since);
        if (!st) {
            since = at;
            if (!core::Is(st.error(), db::sql::ErrNoRows))
                log::Instance()
                    .With({log::String("component", "rlRecord")})
                    .Error("failed to find timestamp of first rate limited object, going to use current time",
                           {log::Err(st.error())});
        }
        if (auto r = tx.Exec(ctx, kUpsertRateLimited, *c.rateLimited, since); !r)
            return CountFailure{S::Mark, r.error(), nullptr};
    }
    return std::nullopt;
}

Status ExecuteCount(const core::Context& ctx, db::sql::Tx& tx, const Counting& c, int64_t now,
                    std::vector<RawChange>* remarked) {
    if (auto f = RunCount(ctx, tx, c, now, remarked)) return Fail(f->Described());
    return Ok();
}

Status SubmitCounts(const core::Context& ctx, const Env& env, std::vector<Counting> parts) {
    if (parts.empty()) return Ok();
    if (env.writer) return env.writer->Enqueue(ctx, std::move(parts));
    auto wr = VQ_TRY(env.db.write());
    const int64_t now = aggregator::UnixNow(*env.clock);
    std::vector<RawChange> remarked;
    std::function<void()> follow = [&] {
        if (!env.recent) return;
        for (const auto& c : parts) env.recent->Apply(wr.get(), c.hamRows, now);
        env.recent->Apply(wr.get(), remarked, now);
    };
    auto stage = db::sql::GroupCommit::Stage::Work;
    auto st = wr->Group().Run(
        ctx,
        [&](db::sql::Tx& tx) -> Status {
            remarked.clear();  // the work may run again alone after its group failed
            for (const auto& c : parts) VQ_TRY(ExecuteCount(ctx, tx, c, now, &remarked));
            return Ok();
        },
        &stage, &follow);
    if (st) return Ok();
    if (stage == db::sql::GroupCommit::Stage::Commit || stage == db::sql::GroupCommit::Stage::Sync)
        instr::sentry::CaptureExceptionWithFingerprint(&ctx, {"save"}, st.error());
    return Fail(db::sql::DescribeGroupFailure(stage, st.error(), "failed to begin transaction"));
}

CountingWriter::CountingWriter(db::Handles db, RecentCounts* recent, std::shared_ptr<core::Clock> clock, Options opts)
    : db_(std::move(db)), recent_(recent), clock_(std::move(clock)), opts_(opts) {}

CountingWriter::~CountingWriter() { (void)Stop(); }

std::unique_ptr<CountingWriter> NewServiceCountingWriter(db::Handles db, RecentCounts* recent,
                                                         std::shared_ptr<core::Clock> clock) {
    return std::make_unique<CountingWriter>(std::move(db), recent, std::move(clock), CountingWriter::Options{});
}

void CountingWriter::startLocked() {
    if (running_) return;
    if (thread_.joinable()) thread_.join();  // a stopped thread that has not been joined yet
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "vq-counting");
        // Under full load the request threads take every core, and at an equal share the writer
        // falls seconds behind them: what is queued (and lost to a crash) grows with it. Ahead
        // of them, it commits within milliseconds and the verdicts slow down to what the disk
        // takes. Without the right to raise a priority it runs at the process's own.
        if (opts_.priority != 0 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), opts_.priority) != 0)
            log::Instance()
                .With({log::String("component", "countingWriter")})
                .Info("counting writer runs at the process's priority", {log::Err(core::Error::Sys("setpriority", "", errno))});
        run();
    });
}

Status CountingWriter::Enqueue(const core::Context& ctx, Counting c) {
    std::vector<Counting> parts;
    parts.push_back(std::move(c));
    return Enqueue(ctx, std::move(parts));
}

Status CountingWriter::Enqueue(const core::Context& ctx, std::vector<Counting> parts) {
    if (parts.empty()) return Ok();
    auto wr = db_.write();
    if (!wr) return Fail(wr.error());
    const void* handle = wr->get();
    const ownTexts own = textsOf(parts);
    // A packed entry copies the ham rows and leaves the parts for the series; any other takes them.
    auto q = std::make_unique<Queued>(parts);
    const size_t bytes = q->Bytes();
    std::unique_lock lk(mu_);
    // One entry always fits into an empty queue, however large it is.
    auto full = [&] {
        return !queue_.empty() && (queue_.size() + 1 > opts_.maxCounts || bytes_ + bytes > opts_.maxBytes);
    };
    if (stopped_) return Fail(ErrCountingStopped);
    if (failing_) return Fail(describedFor(failing_->error, failing_->statement, own));
    if (full()) {
        // Only a count that has to wait listens for the end of its request.
        lk.unlock();
        core::ScopedOnDone wake(ctx, [this] {
            std::lock_guard l(mu_);
            room_.notify_all();
        });
        std::unique_lock waiting(mu_);
        for (;;) {
            if (stopped_) return Fail(ErrCountingStopped);
            if (failing_) return Fail(describedFor(failing_->error, failing_->statement, own));
            if (auto err = ctx.Err()) return Fail(*err);
            if (!full()) break;
            room_.wait(waiting);
        }
        return push(waiting, handle, std::move(q), parts);
    }
    return push(lk, handle, std::move(q), parts);
}

Status CountingWriter::push(std::unique_lock<std::mutex>& lk, const void* handle, std::unique_ptr<Queued> q,
                            std::vector<Counting>& parts) {
    if (recent_) {
        // An entry that could not be packed has taken the parts themselves.
        const std::vector<Counting>& counted = q->Whole() ? *q->Whole() : parts;
        const int64_t now = aggregator::UnixNow(*clock_);
        for (const auto& c : counted)
            if (!c.hamRows.empty()) recent_->Apply(handle, c.hamRows, now);
    }
    bytes_ += q->Bytes();
    queue_.push_back(std::move(q));
    ++queuedTotal_;
    peakCounts_ = std::max(peakCounts_, queue_.size());
    peakBytes_ = std::max(peakBytes_, bytes_);
    startLocked();
    lk.unlock();
    work_.notify_one();
    return Ok();
}

Status CountingWriter::Flush(const core::Context& ctx) {
    core::ScopedOnDone wake(ctx, [this] {
        std::lock_guard lk(mu_);
        done_.notify_all();
    });
    std::unique_lock lk(mu_);
    const uint64_t target = queuedTotal_;
    for (;;) {
        if (committedTotal_ + droppedTotal_ >= target) return Ok();
        if (auto err = ctx.Err()) return Fail(*err);
        done_.wait(lk);
    }
}

Status CountingWriter::Stop() {
    std::unique_lock lk(mu_);
    const uint64_t droppedBefore = droppedTotal_;
    stopped_ = true;
    room_.notify_all();  // verdicts waiting for room fail now
    while (running_ || thread_.joinable()) {
        stopping_ = true;
        work_.notify_all();
        std::thread t = std::move(thread_);
        if (!t.joinable()) {
            // Another Stop is joining it: wait for the thread's end.
            done_.wait(lk, [&] { return !running_; });
            continue;
        }
        lk.unlock();
        t.join();
        lk.lock();
    }
    if (droppedTotal_ > droppedBefore)
        return Fail(fmt::format("{} counts were not committed", droppedTotal_ - droppedBefore));
    return Ok();
}

CountingWriter::Stats CountingWriter::Snapshot() {
    std::lock_guard lk(mu_);
    return Stats{queue_.size(), bytes_, peakCounts_, peakBytes_, committedTotal_, failedAttempts_, failing_.has_value()};
}

void CountingWriter::reportLocked(const Failure& f) {
    if (!reported_.insert(f.kind).second) return;
    log::Instance()
        .With({log::String("component", "countingWriter")})
        .Error("failed to commit counts, retrying", {log::Err(f.error), log::Int("queued", static_cast<int64_t>(queue_.size()))});
    instr::sentry::CaptureExceptionWithFingerprint(nullptr, {"save"}, f.error);
}

void CountingWriter::undoRemarksLocked(const std::vector<Queued*>& group, const void* handle) {
    for (Queued* q : group) {
        auto* whole = q->Whole();
        if (!whole) continue;
        for (Counting& c : *whole) {
            if (c.remarked.empty()) continue;
            if (recent_) recent_->Apply(handle, negated(c.remarked), aggregator::UnixNow(*clock_));
            c.remarked.clear();
        }
    }
}

namespace {

// A ham row of a group on its way into the table.
struct pendingRow {
    std::string_view id;
    int64_t timestamp;
    int64_t ham;
    const char* failure;
};

// The rows gathered since the group's last re-mark, sorted by object: each object's rows go
// into its index pages one after the other, which the write connection's cache then holds
// once, instead of every verdict's three objects sending the index's cursor across the file.
// An object's own rows keep their order (its row ids still follow its counts).
// A statement that fails holds the rows of several verdicts: its text is theirs only when they
// all share one.
std::optional<CountFailure> insertRows(const core::Context& ctx, db::sql::Tx& tx, std::vector<pendingRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const pendingRow& a, const pendingRow& b) { return a.id < b.id; });
    std::vector<db::sql::Arg> args;
    args.reserve(kRowsPerInsert * 3);
    for (size_t i = 0; i < rows.size();) {
        const size_t n = std::min(rows.size() - i, kRowsPerInsert);
        args.clear();
        for (size_t k = i; k < i + n; ++k) {
            args.emplace_back(rows[k].id);
            args.emplace_back(rows[k].timestamp);
            args.emplace_back(rows[k].ham);
        }
        if (auto r = tx.ExecArgs(ctx, insertText(n), args); !r) {
            const char* text = rows[i].failure;
            for (size_t k = i; k < i + n; ++k)
                if (rows[k].failure != text) text = nullptr;
            return CountFailure{CountFailure::Statement::Ham, r.error(), text};
        }
        i += n;
    }
    rows.clear();
    return std::nullopt;
}

}  // namespace

std::optional<CountingWriter::Failure> CountingWriter::commitFront(const std::vector<Queued*>& group) {
    const core::Context& bg = core::Context::Background();
    auto fail = [](const core::Error& err, const char* stage) {
        return Failure{err, std::string(stage) + ": " + err.Message()};
    };
    auto wr = db_.write();
    if (!wr) return fail(core::Wrap(wr.error(), "failed to begin transaction"), "begin");
    const void* handle = wr->get();
    auto conn = (*wr)->Connect(bg);
    if (!conn) return fail(core::Wrap(conn.error(), "failed to begin transaction"), "begin");
    auto tx = conn->Begin(bg, db::sql::TxLock::Immediate);
    if (!tx) return fail(core::Wrap(tx.error(), "failed to begin transaction"), "begin");
    const int64_t now = aggregator::UnixNow(*clock_);
    auto workFailed = [&](const CountFailure& f) {
        (void)tx->Rollback();
        std::lock_guard lk(mu_);
        undoRemarksLocked(group, handle);
        Failure out = fail(f.Described(), "work");
        out.statement = f;
        return out;
    };
    // Ham rows wait in `rows` for the next re-mark, which must find the newest ham row of its
    // object among all the earlier ones, or for the group's end. A part's tracking row goes in
    // at once (another table) and its rate-limited mark after its own ham rows are in.
    std::vector<pendingRow> rows;
    std::vector<const Counting*> marks;
    // A row stamped before the newest fold's end is a late one, which readers look for.
    std::optional<int64_t> oldest;
    auto noteOldest = [&](int64_t ts) { oldest = oldest ? std::min(*oldest, ts) : ts; };
    auto drain = [&]() -> std::optional<CountFailure> {
        if (auto f = insertRows(bg, *tx, rows)) return f;
        for (const Counting* c : marks) {
            Counting mark;
            mark.rateLimited = c->rateLimited;
            mark.rateLimitedType = c->rateLimitedType;
            mark.rateLimitedUnder = c->rateLimitedUnder;
            mark.at = c->at;
            if (auto f = RunCount(bg, *tx, mark, now, nullptr)) return f;
        }
        marks.clear();
        return std::nullopt;
    };
    for (Queued* q : group) {
        auto* whole = q->Whole();
        if (!whole) {
            for (const auto& r : q->Rows()) {
                rows.push_back({q->Id(r), r.timestamp, r.ham, q->HamFailure()});
                noteOldest(r.timestamp);
            }
            continue;
        }
        for (Counting& c : *whole) {
            if (!c.remarks.empty()) {
                if (auto f = drain()) return workFailed(*f);
                std::vector<RawChange> remarked;
                if (auto f = RunCount(bg, *tx, c, now, &remarked)) return workFailed(*f);
                if (!remarked.empty()) {
                    std::lock_guard lk(mu_);
                    if (recent_) recent_->Apply(handle, remarked, now);
                    c.remarked = std::move(remarked);
                }
                continue;
            }
            if (c.tracking) {
                Counting track;
                track.tracking = c.tracking;
                track.trackingFailure = c.trackingFailure;
                track.at = c.at;
                if (auto f = RunCount(bg, *tx, track, now, nullptr)) return workFailed(*f);
            }
            for (const auto& r : c.hamRows) {
                rows.push_back({r.soId, r.timestamp, r.ham, c.hamFailure});
                noteOldest(r.timestamp);
            }
            if (c.rateLimited) marks.push_back(&c);
        }
    }
    if (auto f = drain()) return workFailed(*f);
    if (oldest)
        if (auto st = aggregator::NoteLateRows(bg, *tx, *oldest); !st)
            return workFailed(CountFailure{CountFailure::Statement::Ham, st.error(), nullptr});
    // The committed counts are freed after both locks are released: a large group takes a while,
    // and verdicts queueing meanwhile would wait for mu_.
    std::vector<std::unique_ptr<Queued>> done;
    done.reserve(group.size());
    std::lock_guard commit(commitMu_);
    if (auto st = tx->Commit(); !st) {
        if (!tx->Done()) (void)tx->Rollback();
        std::lock_guard lk(mu_);
        undoRemarksLocked(group, handle);
        return fail(core::Wrap(st.error(), "failed to commit transaction"), "commit");
    }
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < group.size(); ++i) {
        bytes_ -= std::min(bytes_, queue_.front()->Bytes());
        done.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    committedTotal_ += group.size();
    return std::nullopt;
}

void CountingWriter::run() {
    auto logger = log::Instance().With({log::String("component", "countingWriter")});
    std::unique_lock lk(mu_);
    auto delay = opts_.retryFirst;
    std::optional<core::SteadyClock::time_point> giveUpAt;
    for (;;) {
        work_.wait(lk, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;  // stopping, and everything is in
        if (stopping_ && !giveUpAt) giveUpAt = clock_->Steady() + opts_.stopLimit;
        // A moment for the counts of the other verdicts in flight: a transaction writes every page
        // it changed to the log once, and the counts of one moment share most of their pages
        // (their accounts', their domains', the table's newest).
        if (opts_.gather.count() > 0 && !stopping_ && queue_.size() < opts_.maxGroup)
            work_.wait_for(lk, opts_.gather, [&] { return stopping_ || queue_.size() >= opts_.maxGroup; });
        std::vector<Queued*> group;
        const size_t n = std::min(queue_.size(), opts_.maxGroup);
        group.reserve(n);
        for (size_t i = 0; i < n; ++i) group.push_back(queue_[i].get());
        lk.unlock();
        auto failure = commitFront(group);
        lk.lock();
        if (!failure) {
            if (failing_) {
                logger.Info("counts are committed again", {log::Int("failedAttempts", static_cast<int64_t>(failedAttempts_)),
                                                           log::Int("queued", static_cast<int64_t>(queue_.size()))});
                failing_.reset();
                reported_.clear();
            }
            delay = opts_.retryFirst;
            room_.notify_all();
            done_.notify_all();
            continue;
        }
        ++failedAttempts_;
        failing_ = *failure;
        reportLocked(*failure);
        // Verdicts waiting for room fail now instead of waiting for a disk that may not come back.
        room_.notify_all();
        if (giveUpAt && clock_->Steady() >= *giveUpAt) {
            logger.Error("counts lost at stop: the disk did not take them",
                         {log::Err(failure->error), log::Int("counts", static_cast<int64_t>(queue_.size()))});
            droppedTotal_ += queue_.size();
            queue_.clear();
            bytes_ = 0;
            failing_.reset();
            reported_.clear();
            break;
        }
        work_.wait_for(lk, delay, [] { return false; });
        delay = std::min(delay * 2, opts_.retryMost);
    }
    if (peakCounts_ > 0)
        logger.Info("counting writer stopped", {log::Int("committed", static_cast<int64_t>(committedTotal_)),
                                                log::Int("peakQueued", static_cast<int64_t>(peakCounts_)),
                                                log::Int("peakQueuedBytes", static_cast<int64_t>(peakBytes_))});
    running_ = false;
    done_.notify_all();
    room_.notify_all();
}

Status CountingWriter::LoadSeries(const core::Context& ctx, const std::string& soId, int64_t after, int64_t now) {
    if (!recent_) return Ok();
    auto wr = VQ_TRY(db_.write());
    const void* handle = wr.get();
    auto rd = VQ_TRY(db_.read());
    if (recent_->Covers(soId, after)) return Ok();
    // The connection first: the lock below is held only while the snapshot is read, never while
    // waiting for the pool. A deferred transaction takes its snapshot at its first read.
    auto tx = VQ_TRY(rd->Begin(ctx, db::sql::TxLock::Deferred));
    std::lock_guard commit(commitMu_);
    if (recent_->Covers(soId, after)) return Ok();
    const int64_t from = now - RecentCounts::kHorizon;
    auto buckets = VQ_TRY(ReadRecentRows(ctx, tx, soId, from));
    (void)tx.Rollback();
    std::lock_guard lk(mu_);
    // What the snapshot lacks: every count still queued, the group in flight included (its
    // commit waits for commitMu_).
    std::vector<RawChange> pending;
    for (const auto& q : queue_) {
        if (auto* whole = q->Whole()) {
            for (const auto& c : *whole) {
                for (const auto& r : c.hamRows)
                    if (r.soId == soId) pending.push_back(r);
                for (const auto& r : c.remarked)
                    if (r.soId == soId) pending.push_back(r);
            }
            continue;
        }
        for (const auto& r : q->Rows())
            if (q->Id(r) == soId) pending.push_back({soId, r.timestamp, r.ham, 0, 1});
    }
    recent_->Install(handle, soId, from, buckets, now);
    if (!pending.empty()) recent_->Apply(handle, pending, now);
    return Ok();
}

}  // namespace vq::models::am
