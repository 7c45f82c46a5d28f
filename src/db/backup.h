// The files that guard an upgrade of the quarantine database: the backup copies of its three
// files taken before the migrations and the marker written after a successful upgrade of this
// build, through a helpers::FileOps (the system's unless a test gives its own) except what SQLite
// itself reads and writes. Every file is created exclusively (never through a symlink) with mode
// 0600; copies are written under a temporary name, synced and renamed. Functions may be called from any thread, but two upgrades
// of one database must not run them at once.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/context.h"
#include "core/result.h"
#include "helpers/fs.h"

namespace vq::db {

// "<build version>.done" in the root, and the suffix "_bkp_<build version>" of the copies.
std::string MarkerPath(std::string_view root);
std::string BackupSuffix();

// Every step goes through fs.

// True when the file's status can be read (a symlink counts as itself); false when missing.
core::Result<bool> FileExists(const std::string& path, helpers::FileOps& fs);
// Copies the database to the path followed by the suffix: one file, a consistent copy made by
// SQLite in one read transaction (VACUUM INTO) that holds what the write-ahead log held too,
// so another process may write meanwhile. When the copy exists already (an earlier failed
// attempt) nothing is copied, so it keeps the state from before that attempt; copies of the
// "-shm" and "-wal" files left by older builds are removed. A missing database is no error.
// The end of ctx interrupts the copy at once: the partial copy is removed, no copy exists
// afterwards, and the error is ctx's.
core::Status DumpDBFiles(const core::Context& ctx, const std::string& dbFilePath, const std::string& suffix,
                         helpers::FileOps& fs);
// Removes the three copies; a missing one counts as removed. The last error met is returned.
core::Status RemoveDBBackupFiles(const std::string& dbFilePath, const std::string& suffix,
                                 helpers::FileOps& fs);
// Creates the empty marker with mode 0600; an existing one is left alone.
core::Status CreateMarker(const std::string& path, helpers::FileOps& fs);

}  // namespace vq::db
