// Schema migrations of the two databases: the embedded migration sets, the runner with its
// version table per set, the migration 0034 written as code, and the repair that brings very
// old quarantine databases past migrations 0031 and 0032. Migrate calls never overlap (they run
// during start-up); the migration source is process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/sql/db.h"

namespace vq::db {

inline constexpr const char* kAMSet = "am";
inline constexpr const char* kQuarantineSet = "quarantine";
inline constexpr const char* kMigration0034Name = "0034_drop_uniq_constraint_from_at";

using TxStep = std::function<core::Status(const core::Context&, sql::Tx&)>;

struct Migration {
    int64_t version = 0;
    std::string name;   // the SQL file's name, or the code migration's name
    std::string upSQL;  // the upward part of an SQL migration
    TxStep up;          // a migration written as code (upSQL is then unused)
    TxStep down;        // never run by the service
    // Runs first in the migration's transaction; afterCommit runs once that has committed.
    TxStep beforeUp;
    std::function<void()> afterCommit;
};

// "am_goose_db_version" for "am", "goose_db_version" for any other set.
std::string VersionTable(std::string_view set);

// A file "NNNN_name.sql": the version in front of the first "_", the statements after the line
// "-- +goose Up" (up to a "-- +goose Down" line, which is never run).
core::Result<Migration> ParseSQLMigration(std::string_view fileName, std::string_view text);
// The SQL migrations embedded for a set, in ascending order of version.
core::Result<std::vector<Migration>> EmbeddedMigrations(std::string_view set);

// Where Migrate takes a set's SQL migrations from: the embedded files unless replaced (tests
// add a failing migration this way). An empty function restores the embedded files.
using MigrationSource = std::function<core::Result<std::vector<Migration>>(std::string_view set)>;
void SetMigrationSource(MigrationSource source);

struct MigrateOptions {
    // Migration 0035 removes the message files of the incoming mail that it deletes from the
    // index, under the storage root, once it has committed; without the switch the files stay.
    bool removeIncomingFiles = false;
    std::string messageRoot;
};

// Which migration failed, for the repair decision.
struct MigrationFailure {
    int64_t version = 0;
    std::string name;
    int sqliteCode = 0;  // primary SQLite result code of the failing statement, 0 when none
};

// Brings one database up to the newest migration of the set. Each migration runs in its own
// BEGIN IMMEDIATE transaction with its version row, after re-reading the version table (another
// process may migrate at the same time); the first failure stops the run. Foreign keys are off
// on the migrating connection for the run and back as the handle's settings say afterwards.
core::Status Migrate(const core::Context& ctx, sql::DB& handle, std::string_view set,
                     const MigrateOptions& opts = {}, MigrationFailure* failure = nullptr);

// Migration 0034: rebuilds at without its UNIQUE constraint when it has one.
core::Status Up0034(const core::Context& ctx, sql::Tx& tx);
core::Status Down0034(const core::Context& ctx, sql::Tx& tx);

// True when a failed quarantine run may be repaired: a schema error in migration 0031 or 0032
// while the context is live. Busy, locked, full, I/O, memory and interrupt errors never qualify.
bool RepairApplies(const MigrationFailure& failure, const core::Context& ctx);
// The repair: the effects of the old migrations 0025 to 0028, then version 31 recorded, in one
// transaction on the quarantine write handle.
core::Status fix0031and0032QuarantineMigration(const core::Context& ctx, sql::DB& handle);
// Whether the table has the column; table and column are fixed names of this package.
core::Result<bool> tableHasColumn(const core::Context& ctx, sql::Tx& tx, std::string_view table,
                                  std::string_view column);

}  // namespace vq::db
