#include "db/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "build_info.h"
#include "core/context.h"
#include "db/sql/db.h"
#include "helpers/fs.h"
#include "helpers/paths.h"
#include "instr/log/log.h"

namespace vq::db {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
using helpers::FileOps;
namespace log = instr::log;

namespace {

Status syncDir(FileOps& fs, const std::string& path) { return helpers::SyncDir(fs, helpers::DirPath(path)); }

Status removeIfExists(FileOps& fs, const std::string& path) {
    int rc = fs.Unlink(path);
    if (rc == 0 || rc == ENOENT) return Ok();
    return Fail(Error::Sys("remove", path, rc));
}

}  // namespace

std::string MarkerPath(std::string_view root) {
    std::string name = std::string(VQ_BUILD_VERSION) + ".done";
    return helpers::JoinPath({root, name});
}
std::string BackupSuffix() { return std::string("_bkp_") + VQ_BUILD_VERSION; }

Result<bool> FileExists(const std::string& path, FileOps& fs) {
    struct stat st;
    int rc = fs.Lstat(path, &st);
    if (rc == 0) return true;
    if (rc == ENOENT) return false;
    Error cause = Error::Sys("lstat", path, rc);
    return Fail(Wrapf(cause, "failed to check file existence {}", path));
}

namespace {

// A copy of the database as one moment of it, made by SQLite in one read transaction, so that a
// writer in another process (a service beside a `release`, a new build beside an old one) can
// neither tear it nor be blocked by it. The copy is a single file holding what the log held
// too, written under a temporary name, synced and renamed.
Status snapshotDatabase(const core::Context& ctx, const std::string& source, const std::string& target, FileOps& fs) {
    const std::string tmp = target + ".tmp";
    auto createErr = [&](Error cause) { return Wrapf(cause, "failed to create file {}", target); };
    // A temporary left by a crash is ours to replace; unlink never follows a symlink.
    if (auto st = removeIfExists(fs, tmp); !st) return Fail(createErr(st.error()));
    // Created here, empty and owner-only, for SQLite to fill: it then keeps this file's mode.
    auto created = helpers::CreateTempNamed(fs, tmp, 0600);
    if (!created) return Fail(createErr(created.error()));
    helpers::TempFile out = std::move(*created);  // removed again unless it became the target

    auto copyErr = [&](Error cause) { return Wrapf(cause, "failed to copy file from {} to {}", source, target); };
    // Read-write without creating: a connection that may not write cannot read a database in
    // log mode whose shared-memory file is missing. Nothing is written through it.
    auto conn = sql::DB::Open(sql::FileURI(source) + "?mode=rw&_busy_timeout=5000");
    if (!conn) return Fail(copyErr(conn.error()));
    (*conn)->SetMaxOpenConns(1);
    auto copied = (*conn)->Exec(ctx, "VACUUM INTO ?", tmp);
    (void)(*conn)->Close();
    // Interrupted by the end of ctx, the error is ctx's (through the wrap); the temporary goes
    // with `out`.
    if (!copied) return Fail(copyErr(copied.error()));

    // SQLite does not sync what VACUUM INTO wrote.
    if (int rc = fs.Fsync(out.fd()); rc != 0)
        return Fail(Wrapf(Error::Sys("sync", tmp, rc), "failed to sync file {}", target));
    if (int rc = fs.Rename(tmp, target); rc != 0)
        return Fail(Wrapf(Error::Sys("rename", tmp, rc), "failed to rename file {} to {}", tmp, target));
    out.Forget();
    if (auto st = syncDir(fs, target); !st) return Fail(Wrapf(st.error(), "failed to sync file {}", target));
    return Ok();
}

}  // namespace

Status DumpDBFiles(const core::Context& ctx, const std::string& dbFilePath, const std::string& suffix, FileOps& fs) {
    auto logger = log::Instance().With({log::String("dbFilePath", dbFilePath), log::String("suffix", suffix)});
    logger.Info("backing up db files");
    const std::string mainCopy = dbFilePath + suffix;
    if (VQ_TRY(FileExists(mainCopy, fs))) {
        logger.Info("back up db files done");
        return Ok();
    }
    // The copy holds the log's content as well; copies of the log and its index left by an
    // unfinished set would not match it.
    for (const char* ext : {"-shm", "-wal"}) VQ_TRY(removeIfExists(fs, dbFilePath + ext + suffix));
    if (VQ_TRY(FileExists(dbFilePath, fs))) VQ_TRY(snapshotDatabase(ctx, dbFilePath, mainCopy, fs));
    logger.Info("back up db files done");
    return Ok();
}

Status RemoveDBBackupFiles(const std::string& dbFilePath, const std::string& suffix, FileOps& fs) {
    Status last = Ok();
    for (const std::string& p : {dbFilePath + suffix, dbFilePath + "-shm" + suffix, dbFilePath + "-wal" + suffix})
        if (auto st = removeIfExists(fs, p); !st) last = st;
    return last;
}

Status CreateMarker(const std::string& path, FileOps& fs) {
    return helpers::WriteFileSynced(fs, path, {},
                                    {O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, true,
                                     helpers::FileWrite::Sync::Full, EEXIST});
}

}  // namespace vq::db
