#include "db/vacuum.h"

#include <fmt/format.h>

#include "instr/log/log.h"

namespace vq::db {

namespace log = instr::log;
using core::Context;
using core::Result;

namespace {

template <typename Q>
Result<FileInfo> readInfo(const Context& ctx, Q& q) {
    FileInfo f;
    VQ_TRY(q.QueryRow(ctx, "PRAGMA page_size").Scan(f.pageSize));
    VQ_TRY(q.QueryRow(ctx, "PRAGMA page_count").Scan(f.pageCount));
    VQ_TRY(q.QueryRow(ctx, "PRAGMA freelist_count").Scan(f.freePages));
    VQ_TRY(q.QueryRow(ctx, "PRAGMA auto_vacuum").Scan(f.autoVacuum));
    return f;
}

}  // namespace

Result<FileInfo> ReadFileInfo(const Context& ctx, sql::DB& handle) {
    auto conn = VQ_TRY(handle.Connect(ctx));
    return readInfo(ctx, conn);
}

Result<bool> UseIncrementalVacuum(const Context& ctx, sql::DB& handle, int64_t upToBytes, std::string_view db) {
    auto conn = VQ_TRY(handle.Connect(ctx));
    const FileInfo before = VQ_TRY(readInfo(ctx, conn));
    if (before.autoVacuum == kAutoVacuumIncremental) return true;
    if (before.Bytes() > upToBytes) return false;

    auto logger = log::Instance().With({log::String("db", std::string(db))});
    const bool large = before.Bytes() > kShortVacuumBytes;
    if (large)
        logger.Info("changing the database file to incremental vacuum mode, one full pass",
                    {log::Int("fileBytes", before.Bytes())});
    const auto start = core::SteadyClock::now();
    // The mode is written into the file by the VACUUM that follows on the same connection; a
    // VACUUM that fails leaves the file as it was, in its old mode.
    VQ_TRY(conn.Exec(ctx, "PRAGMA auto_vacuum = INCREMENTAL"));
    auto vacuumed = conn.Exec(ctx, "VACUUM");
    // Interrupted by a stop, the VACUUM rolled back and the file is as it was: the stop is not
    // held up by a checkpoint, and the closing of the handle gives the log back.
    if (auto ended = ctx.Err(); ended && !vacuumed) return core::Fail(*ended);
    // The VACUUM wrote the whole file into the log (also when it failed): the log goes back
    // to nothing. Nobody else writes yet; a reader of another process may keep it for now,
    // and the cleaner's compaction then empties it.
    if (auto cp = conn.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !cp)
        logger.Warn("failed to empty the log after the vacuum mode change", {log::Err(cp.error())});
    if (!vacuumed) return core::Fail(core::Wrap(vacuumed.error(), "failed to change the vacuum mode to incremental"));
    const FileInfo after = VQ_TRY(readInfo(ctx, conn));
    if (after.autoVacuum != kAutoVacuumIncremental)
        return core::Fail(core::Error::New(
            fmt::format("failed to change the vacuum mode to incremental: the file's mode is still {}", after.autoVacuum)));
    if (large)
        logger.Info("database file changed to incremental vacuum mode",
                    {log::Int("fileBytes", after.Bytes()),
                     log::Int("durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                core::SteadyClock::now() - start)
                                                .count())});
    return true;
}

}  // namespace vq::db
