#include "cleaner/optimize.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "db/sql/db.h"
#include "instr/log/log.h"

namespace vq::cleaner {

namespace log = instr::log;
namespace sql = db::sql;
using core::Context;
using core::Duration;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

constexpr std::chrono::milliseconds kCheckpointRetryPause{20};
constexpr std::chrono::milliseconds kCheckpointRetryFor{5000};
// How long the truncating checkpoint waits for the log's readers while this process's writers
// are held: the reads of a verdict or of a page of a listing end well within it.
constexpr int kCheckpointBusyMs = 20;
constexpr int kPassiveBeforeHold = 3;
// Rows of each index that ANALYZE reads (SQLite's advice for PRAGMA optimize is 100 to 1000).
constexpr int kAnalysisLimit = 1000;

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Status contextEnded(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail("context ended");
}

// Gives the free pages back from the end of the file, step by step. Each step is a transaction
// of its own on a lease of the write connection, which goes back to the pool before the pause.
// The pragma gives back one page per row it returns, so a step reads rows until its time or
// its pages are used up and commits what it gave back so far: a page in use at the end of the
// file is first moved into a free one, and what that costs differs by orders of magnitude
// between a file whose free pages lie at its end and one whose free pages lie at its start.
Status giveBackInSteps(const Context& ctx, sql::DB& w, core::Clock& clock, const CompactOptions& opts,
                       const db::FileInfo& info, const log::Logger& logger) {
    const auto start = clock.Steady();
    int64_t free = info.freePages, steps = 0;
    Duration longest{};
    while (free > 0) {
        const auto t0 = clock.Steady();
        int64_t left = 0;
        {
            auto conn = VQ_TRY(w.Connect(ctx));
            auto tx = VQ_TRY(conn.Begin(ctx, sql::TxLock::Immediate));
            {
                auto rows = VQ_TRY(tx.Query(ctx, fmt::format("PRAGMA incremental_vacuum({})",
                                                             std::min(free, std::max<int64_t>(opts.stepPages, 1)))));
                while (VQ_TRY(rows.Next()))
                    if (clock.Steady() - t0 >= opts.stepTime) break;
            }
            VQ_TRY(tx.QueryRow(ctx, "PRAGMA freelist_count").Scan(left));
            VQ_TRY(tx.Commit());
        }
        const Duration took = clock.Steady() - t0;
        ++steps;
        longest = std::max(longest, took);
        if (left >= free) return Fail(fmt::format("incremental vacuum gave back none of {} free pages", free));
        free = left;
        if (free == 0) break;
        if (clock.Sleep(ctx, std::max<Duration>(took * opts.pauseFactor, opts.leastPause))) return contextEnded(ctx);
    }
    if (logger.Enabled(log::Level::Debug))
        logger.Debug("free pages given back", {log::Int("pages", info.freePages - free), log::Int("steps", steps),
                                               log::Int("longestStepMs", millis(longest)),
                                               log::Int("durationMs", millis(clock.Steady() - start))});
    return Ok();
}

// One truncating checkpoint from `own` while `writers` is held; true when it completed. *held
// gets how long the writers were held.
Result<bool> truncateOnce(const Context& ctx, sql::DB& own, sql::DB& writers, core::Clock& clock, Duration* held) {
    auto conn = VQ_TRY(own.Connect(ctx));
    struct Outcome {
        int64_t busy = 0, logFrames = 0, checkpointed = 0;
    };
    auto checkpoint = [&](const char* sqlText) -> Result<Outcome> {
        Outcome o;
        auto rows = VQ_TRY(conn.Query(ctx, sqlText));
        // One row (busy, log frames, checkpointed frames); stepping to the end completes it.
        for (bool first = true;; first = false) {
            if (!VQ_TRY(rows.Next())) break;
            if (first) VQ_TRY(rows.Scan(o.busy, o.logFrames, o.checkpointed));
        }
        return o;
    };
    // The log's frames are copied and the file synced beside the writers first, until a pass
    // finds nothing left to copy (or a few passes), so that while they are held there is next
    // to nothing to copy and to sync.
    for (int pass = 0; pass < kPassiveBeforeHold; ++pass) {
        const Outcome o = VQ_TRY(checkpoint("PRAGMA wal_checkpoint(PASSIVE)"));
        VQ_TRY(conn.SyncFiles());
        if (o.busy != 0 || o.checkpointed >= o.logFrames) break;
    }
    auto writersConn = VQ_TRY(writers.Connect(ctx));
    const auto t0 = clock.Steady();
    auto truncated = checkpoint("PRAGMA wal_checkpoint(TRUNCATE)");
    writersConn.Close();
    *held = clock.Steady() - t0;
    return VQ_TRY(std::move(truncated)).busy == 0;
}

// The log of the write handle's file back to nothing. The checkpoint runs on a connection of
// its own with a short busy timeout: on the write connection it would wait out that one's 5 s
// for a reader that keeps the log, with every writer of the process behind it. This process's
// writers are held for its moment by taking their connection, so that no commit comes in
// while it waits for the readers; another process's writer makes it busy and it is tried again.
Status emptyLog(const Context& ctx, sql::DB& w, core::Clock& clock, const log::Logger& logger) {
    sql::ConnOptions o = w.Options();
    if (o.path.empty()) return Ok();  // no file, no log
    o.busyTimeoutMs = kCheckpointBusyMs;
    o.journalMode.reset();
    o.synchronous.reset();
    o.mmapSize.reset();
    o.walAutoCheckpoint.reset();
    o.cacheKiB.reset();
    o.journalSizeLimit.reset();
    auto own = std::make_shared<sql::DB>(std::move(o));
    own->SetMaxOpenConns(1);
    own->SetMaxIdleConns(1);
    auto [retrying, stop] = Context::WithTimeout(ctx, kCheckpointRetryFor);
    struct Stop {
        std::function<void()>& f;
        ~Stop() { f(); }
    } stopAtEnd{stop};
    Duration longest{};
    for (int attempts = 1;; ++attempts) {
        Duration held{};
        auto done = truncateOnce(ctx, *own, w, clock, &held);
        longest = std::max(longest, held);
        if (!done) {
            if (ctx.Done()) return contextEnded(ctx);
            return Fail(done.error());
        }
        if (*done) {
            if (logger.Enabled(log::Level::Debug))
                logger.Debug("log emptied", {log::Int("attempts", attempts), log::Int("longestHoldMs", millis(longest))});
            return Ok();
        }
        if (retrying.WaitFor(kCheckpointRetryPause)) {
            if (ctx.Done()) return contextEnded(ctx);
            return Fail("wal checkpoint did not complete, busy");
        }
    }
}

// PRAGMA optimize runs ANALYZE on the tables whose statistics it finds stale, as after a large
// purge; a full ANALYZE reads every index whole (over a second a million rows of the index,
// with every writer waiting). With a limit it reads a sample of each, which is what the
// planner needs.
Status refreshStatistics(const Context& ctx, sql::DB& w) {
    auto conn = VQ_TRY(w.Connect(ctx));
    VQ_TRY(conn.Exec(ctx, fmt::format("PRAGMA analysis_limit = {}", kAnalysisLimit)));
    auto optimized = conn.Exec(ctx, "PRAGMA optimize");
    // The connection goes back to the writers as it came.
    if (!conn.Exec(core::Context::Background(), "PRAGMA analysis_limit = 0")) conn.Discard();
    if (!optimized) return Fail(optimized.error());
    return Ok();
}

}  // namespace

Status OptimizeDatabase(const Context& ctx, const db::Handles& handles, core::Clock& clock,
                        const CompactOptions& opts) {
    auto w = VQ_TRY(handles.write());
    auto logger = log::Instance().With({log::String("component", "Cleaner"), log::String("db", handles.Name)});
    const db::FileInfo info = VQ_TRY(db::ReadFileInfo(ctx, *w));
    if (info.Bytes() <= opts.fullRepackUpTo) {
        // Short by the bound: outside any transaction (SQLite refuses VACUUM inside one), on
        // the write connection, which keeps every other writer out while it runs.
        VQ_TRY(w->Exec(ctx, "VACUUM"));
    } else if (info.autoVacuum == db::kAutoVacuumIncremental) {
        VQ_TRY(giveBackInSteps(ctx, *w, clock, opts, info, logger));
    } else if (info.freePages > 0) {
        // Start-up changes every file to incremental mode; this one's change failed (see its
        // log), and a full VACUUM of it would hold the writers for seconds.
        logger.Info("free pages kept: the file is too large for a full repack and not in incremental vacuum mode",
                    {log::Int("fileBytes", info.Bytes()), log::Int("freePages", info.freePages)});
    }
    VQ_TRY(emptyLog(ctx, *w, clock, logger));
    VQ_TRY(refreshStatistics(ctx, *w));
    return Ok();
}

}  // namespace vq::cleaner
