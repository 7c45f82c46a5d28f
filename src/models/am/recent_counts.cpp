/*
 * Answers window counts from running sums: a bucket holds the total up to its second, so a window
 * is the latest total minus the total just before it starts. LoadRecent reads an object's rows and
 * hands them to Install, Apply then folds in later changes, and After does the subtraction. The
 * public methods take mu_; bind, add, prune and sweep expect it held.
 */
#include "models/am/recent_counts.h"

#include <algorithm>

#include "models/am/sql_sums.h"

namespace vq::models::am {

using core::Ok;
using core::Status;

namespace {

// Rows of one timestamp together: a busy account has many per second, and the windows only
// ever cut between seconds.
const char* const kLoadRecent =
    "SELECT timestamp, " VQ_SATURATING_SUM("ham_count") ", " VQ_SATURATING_SUM("spam_count") ", "
    "COALESCE(SUM(ham_count != 0), 0), COALESCE(SUM(spam_count != 0), 0) FROM so_stats "
    "WHERE so_id = ? AND timestamp > ? GROUP BY timestamp ORDER BY timestamp";

constexpr int64_t kSweepEvery = 60;

// A removed row is its counts subtracted from an empty item: ham 3 and spam 0 with sign -1 give -1
// ham by senders and -3 by recipients.
MessagesStatItem rowCounts(const RawChange& c) {
    MessagesStatItem s{c.ham != 0, c.spam != 0, c.ham, c.spam};
    if (c.sign >= 0) return s;
    MessagesStatItem negative;
    negative -= s;
    return negative;
}

}  // namespace

void RecentCounts::bind(const void* handle) {
    // A database opened anew (a restore, a test's fresh database) has rows of its own.
    if (handle_ == handle) return;
    series_.clear();
    handle_ = handle;
}

void RecentCounts::add(Series& s, int64_t timestamp, const MessagesStatItem& delta) {
    if (timestamp <= s.coveredAfter) return;  // older than anything the series answers for
    auto& b = s.buckets;
    if (b.size() == s.head || timestamp > b.back().timestamp) {
        // With no live bucket the total goes on from dropped, since After subtracts totals that
        // include the pruned buckets.
        MessagesStatItem upTo = b.size() == s.head ? s.dropped : b.back().upTo;
        upTo += delta;
        b.push_back({timestamp, upTo});
        return;
    }
    // Out of order: a re-marked row's old second, or a clock that went back.
    const auto first = b.begin() + static_cast<std::ptrdiff_t>(s.head);
    auto it = std::lower_bound(first, b.end(), timestamp, [](const Bucket& x, int64_t t) { return x.timestamp < t; });
    // The last bucket is not older than timestamp here, so the search finds one. A new bucket
    // starts from the total before it, and the loop raises it and the later ones: totals 10 at 100
    // and 15 at 105, with 2 added at 103, become 10, 12 and 17.
    if (it->timestamp != timestamp) it = b.insert(it, {timestamp, it == first ? s.dropped : std::prev(it)->upTo});
    for (; it != b.end(); ++it) it->upTo += delta;
}

void RecentCounts::prune(Series& s, int64_t now) {
    // With now at 10000 the cut is 2500: a bucket stamped 2500 goes, 2501 stays.
    const int64_t cut = now - kHorizon;
    auto& b = s.buckets;
    while (s.head < b.size() && b[s.head].timestamp <= cut) s.dropped = b[s.head++].upTo;
    if (s.head == b.size()) {
        b.clear();
        s.head = 0;
    } else if (s.head >= 64 && s.head * 2 >= b.size()) {
        b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(s.head));
        s.head = 0;
    }
    // Must not move back with the clock: the buckets before it are gone.
    s.coveredAfter = std::max(s.coveredAfter, cut);
}

void RecentCounts::sweep(int64_t now) {
    if (now < nextSweep_) return;
    nextSweep_ = now + kSweepEvery;
    // Apply does not set lastUse, so an object that is counted but not asked about ages out.
    std::erase_if(series_, [&](const auto& kv) { return kv.second.lastUse < now - kHorizon; });
}

std::optional<MessagesStatItem> RecentCounts::After(const std::string& soId, int64_t after, int64_t now) {
    std::lock_guard lk(mu_);
    // Before the lookup, as erasing the found series would leave its iterator dangling.
    sweep(now);
    auto found = series_.find(soId);
    if (found == series_.end()) return std::nullopt;
    Series& s = found->second;
    s.lastUse = now;
    prune(s, now);
    if (after < s.coveredAfter) return std::nullopt;
    const auto& b = s.buckets;
    const auto first = b.begin() + static_cast<std::ptrdiff_t>(s.head);
    auto it = std::upper_bound(first, b.end(), after, [](int64_t t, const Bucket& x) { return t < x.timestamp; });
    const MessagesStatItem& before = it == first ? s.dropped : std::prev(it)->upTo;
    // Totals 10, 12 and 17 at 100, 103 and 105 give 17 - 10 = 7 after 100; a window past the last
    // bucket gives zero.
    MessagesStatItem total = b.size() == s.head ? s.dropped : b.back().upTo;
    total -= before;
    return total;
}

bool RecentCounts::Covers(const std::string& soId, int64_t after) {
    std::lock_guard lk(mu_);
    auto found = series_.find(soId);
    return found != series_.end() && after >= found->second.coveredAfter;
}

void RecentCounts::Install(const void* handle, const std::string& soId, int64_t coveredAfter,
                           std::span<const RawBucket> rows, int64_t now) {
    std::lock_guard lk(mu_);
    bind(handle);
    sweep(now);
    Series s;
    s.coveredAfter = coveredAfter;
    s.lastUse = now;
    for (const auto& r : rows) add(s, r.timestamp, r.sums);
    // Replaces an earlier series whole, as adding to it would count rows twice.
    series_[soId] = std::move(s);
}

void RecentCounts::Apply(const void* handle, std::span<const RawChange> changes, int64_t now) {
    std::lock_guard lk(mu_);
    bind(handle);
    for (const auto& c : changes) {
        auto found = series_.find(c.soId);
        // A series begun from this change would lack the earlier rows yet claim them, with
        // coveredAfter at 0.
        if (found == series_.end()) continue;
        add(found->second, c.timestamp, rowCounts(c));
        prune(found->second, now);
    }
}

void RecentCounts::Clear() {
    std::lock_guard lk(mu_);
    series_.clear();
}

size_t RecentCounts::Size() {
    std::lock_guard lk(mu_);
    return series_.size();
}

RecentCounts& ProcessRecentCounts() {
    // Never deleted, so threads still running at exit can use it.
    static RecentCounts* counts = new RecentCounts();
    return *counts;
}

template <typename Q>
core::Result<std::vector<RawBucket>> ReadRecentRows(const core::Context& ctx, Q& q, const std::string& soId,
                                                    int64_t from) {
    auto rows = VQ_TRY(q.Query(ctx, kLoadRecent, soId, from));
    std::vector<RawBucket> buckets;
    for (;;) {
        bool more = VQ_TRY(rows.Next());
        if (!more) break;
        RawBucket b;
        VQ_TRY(rows.Scan(b.timestamp, b.sums.HamCountByRecipients, b.sums.SpamCountByRecipients, b.sums.HamCountBySenders,
                         b.sums.SpamCountBySenders));
        buckets.push_back(b);
    }
    return buckets;
}
template core::Result<std::vector<RawBucket>> ReadRecentRows(const core::Context&, db::sql::Conn&, const std::string&,
                                                             int64_t);
template core::Result<std::vector<RawBucket>> ReadRecentRows(const core::Context&, db::sql::Tx&, const std::string&,
                                                             int64_t);

Status LoadRecent(const core::Context& ctx, const db::Handles& db, RecentCounts& counts, const std::string& soId,
                  int64_t after, int64_t now) {
    auto wr = VQ_TRY(db.write());
    // The only connection of the write pool: while it is held, no counting commit lands, and
    // each one applies its changes before it hands the connection on. A pool of more could
    // commit during the read: its windows are summed from the table.
    if (wr->Stats().maxOpen != 1) return core::Fail("recent counts need a write pool of one connection");
    auto conn = VQ_TRY(wr->Connect(ctx));
    // Asked once the connection is held, as another thread may have loaded the series during the
    // wait.
    if (counts.Covers(soId, after)) return Ok();
    const int64_t from = now - RecentCounts::kHorizon;
    auto buckets = VQ_TRY(ReadRecentRows(ctx, conn, soId, from));
    counts.Install(wr.get(), soId, from, buckets, now);
    return Ok();
}

}  // namespace vq::models::am
