// How the service's database files give back free pages. A file in incremental vacuum mode
// gives them back in short steps (PRAGMA incremental_vacuum) that let other writers in between;
// a full VACUUM rewrites the whole file under the write lock and is used only where it is short.
// A file of another mode gets incremental mode by one full VACUUM, which start-up runs before
// the service serves. The functions may be called from any thread, each on a handle the caller
// may hold for the time stated.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "db/sql/db.h"

namespace vq::db {

// A full VACUUM copies the whole file (into the log as well) while it holds the write lock; on
// the service's disks it copies 50 to 150 MiB a second, so up to this size it holds writers for
// about 50 to 160 ms. Larger files are compacted in steps only.
inline constexpr int64_t kShortVacuumBytes = int64_t{8} << 20;

// PRAGMA auto_vacuum's values.
inline constexpr int64_t kAutoVacuumNone = 0;
inline constexpr int64_t kAutoVacuumIncremental = 2;

struct FileInfo {
    int64_t pageSize = 0;
    int64_t pageCount = 0;
    int64_t freePages = 0;
    int64_t autoVacuum = kAutoVacuumNone;
    int64_t Bytes() const { return pageSize * pageCount; }
};

// The file's pages and vacuum mode, as the handle's connection sees them.
core::Result<FileInfo> ReadFileInfo(const core::Context& ctx, sql::DB& handle);

// Puts the file in incremental vacuum mode when it is in another one and holds no more than
// upToBytes: PRAGMA auto_vacuum = INCREMENTAL and a full VACUUM on one connection of handle,
// then a truncating checkpoint of the log the VACUUM wrote. A larger file is left as it is
// (false). True when the file is in incremental mode afterwards. The VACUUM holds the
// database's write lock for its whole run, so only a process that no other writer waits for
// (start-up, before the service serves) may pass a large bound. "db" names the database in
// the log lines. The end of ctx interrupts the VACUUM at once and leaves the file as it was, in
// its old mode; the error is then ctx's.
core::Result<bool> UseIncrementalVacuum(const core::Context& ctx, sql::DB& handle, int64_t upToBytes,
                                        std::string_view db);

}  // namespace vq::db
