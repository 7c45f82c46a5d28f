/*
 * Applies a set's numbered migrations to one SQLite database and records each in a version table
 * inside it. Migrate takes the list from the installed source or the embedded files, gives the
 * quarantine set its code migration and file removal, then runs what lies above the highest
 * applied version on a single connection with foreign keys off. Each migration commits together
 * with its version row, so after a failure the next run resumes at the one that failed. The list
 * must be in ascending version order, because the pending loop runs it as it stands. RepairApplies
 * then judges the failure details a run left behind.
 */
#include "db/migrate.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/embedded.h"
#include "helpers/paths.h"
#include "helpers/strings.h"
#include "instr/log/log.h"

namespace vq::db {

using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
namespace log = instr::log;

namespace {

// Guards sourceSlot. It is held only while the source is copied or replaced.
std::mutex sourceMu;
MigrationSource& sourceSlot() {
    static MigrationSource s;
    return s;
}

// The source is copied under the lock and called outside it, so a slow source blocks nobody and
// one that calls SetMigrationSource does not deadlock.
Result<std::vector<Migration>> loadSet(std::string_view set) {
    MigrationSource src;
    {
        std::lock_guard lk(sourceMu);
        src = sourceSlot();
    }
    return src ? src(set) : EmbeddedMigrations(set);
}

// Looks in sqlite_master first, so a database that already has its table is not write-locked. The
// table and its version 0 row commit together. The name is formatted into the SQL because SQLite
// cannot bind identifiers.
Status ensureVersionTable(const Context& ctx, sql::Conn& conn, const std::string& table) {
    int64_t n = 0;
    VQ_TRY(conn.QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table).Scan(n));
    if (n > 0) return Ok();
    auto tx = VQ_TRY(conn.Begin(ctx, sql::TxLock::Immediate));
    VQ_TRY(tx.Exec(ctx, fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                                    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                    "version_id INTEGER NOT NULL, "
                                    "is_applied INTEGER NOT NULL, "
                                    "tstamp TIMESTAMP DEFAULT (datetime('now')))",
                                    table)));
    // Another process may have created it meanwhile; the first row is written once.
    VQ_TRY(tx.Exec(ctx, fmt::format("INSERT INTO {0} (version_id, is_applied) "
                                    "SELECT 0, 1 WHERE NOT EXISTS (SELECT 1 FROM {0})",
                                    table)));
    return tx.Commit();
}

// The applied versions, as the latest row of each version says.
Result<std::set<int64_t>> appliedVersions(const Context& ctx, sql::Conn& conn, const std::string& table) {
    // The order by id matters: a later row overwrites an earlier one in the map. Rows (5, 1) then
    // (5, 0) leave version 5 unapplied; a further (5, 1) makes it applied again.
    auto rows = VQ_TRY(conn.Query(ctx, fmt::format("SELECT version_id, is_applied FROM {} ORDER BY id", table)));
    std::map<int64_t, bool> state;
    while (VQ_TRY(rows.Next())) {
        int64_t v = 0;
        bool applied = false;
        VQ_TRY(rows.Scan(v, applied));
        state[v] = applied;
    }
    std::set<int64_t> out;
    for (auto [v, a] : state)
        if (a) out.insert(v);
    return out;
}

Result<int64_t> currentVersion(const Context& ctx, sql::Conn& conn, const std::string& table) {
    auto applied = VQ_TRY(appliedVersions(ctx, conn, table));
    return applied.empty() ? int64_t{0} : *applied.rbegin();
}

Error migrationError(const Migration& m, const Error& cause, std::string_view what) {
    return core::Wrapf(cause, "ERROR {}: {}", m.name, what);
}

// Only a migration that fails inside applyOne gets here. Any other error, such as a missing
// version, leaves the caller's struct as it was passed in.
void noteFailure(MigrationFailure* f, const Migration& m, const Error& err) {
    if (!f) return;
    f->version = m.version;
    f->name = m.name;
    f->sqliteCode = sql::PrimaryCode(err);
}

// One migration in its own transaction; false when another process had applied it already.
Result<bool> applyOne(const Context& ctx, sql::Conn& conn, const std::string& table, const Migration& m,
                      MigrationFailure* failure) {
    auto fail = [&](const Error& cause, std::string_view what) -> Result<bool> {
        noteFailure(failure, m, cause);
        return Fail(migrationError(m, cause, what));
    };
    // Immediate takes the write lock at the start, so the check below cannot be outdated by
    // another process before the version row is written.
    auto tx = conn.Begin(ctx, sql::TxLock::Immediate);
    if (!tx) return fail(tx.error(), "failed to begin transaction");
    int64_t seen = 0;
    if (auto st = tx->QueryRow(ctx, fmt::format("SELECT count(*) FROM {} WHERE version_id = ? AND is_applied = 1", table),
                               m.version)
                      .Scan(seen);
        !st)
        return fail(st.error(), "failed to read the version table");
    if (seen > 0) return false;  // the transaction rolls back on return

    // Runs inside the transaction and before the migration, while the rows it is about to delete
    // can still be read.
    if (m.beforeUp)
        if (auto st = m.beforeUp(ctx, *tx); !st) return fail(st.error(), "failed to prepare migration");
    // Code wins over SQL: when up is set, upSQL is not run.
    if (m.up) {
        if (auto st = m.up(ctx, *tx); !st) return fail(st.error(), "failed to run code migration");
    } else {
        std::string failed;
        if (auto st = tx->ExecScript(ctx, m.upSQL, &failed); !st)
            return fail(st.error(),
                        fmt::format("failed to run SQL migration: failed to execute SQL query {}", core::Quote(failed)));
    }
    // Written in the migration's own transaction, so a rollback removes both the changes and the
    // record of them.
    if (auto r = tx->Exec(ctx, fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, 1)", table), m.version);
        !r)
        return fail(r.error(), "failed to insert new goose version");
    if (auto st = tx->Commit(); !st) return fail(st.error(), "failed to commit transaction");
    // Reached only after a successful commit, so nothing outside the database is removed for
    // changes that rolled back. It returns nothing and so cannot turn a committed migration into a
    // failed one.
    if (m.afterCommit) m.afterCommit();
    return true;
}

Status applyPending(const Context& ctx, sql::Conn& conn, const std::string& table, const std::vector<Migration>& ms,
                    const log::Logger& logger, MigrationFailure* failure) {
    auto applied = VQ_TRY(appliedVersions(ctx, conn, table));
    int64_t current = applied.empty() ? 0 : *applied.rbegin();

    // Gaps are refused before anything runs. With 1 and 3 applied and 1, 2, 3, 4 in the list,
    // current is 3, version 2 is reported as missing and 4 is not started.
    std::vector<const Migration*> missing;
    for (const auto& m : ms)
        if (m.version < current && !applied.contains(m.version)) missing.push_back(&m);
    if (!missing.empty()) {
        std::string text = fmt::format("error: found {} missing migrations before current version {}:", missing.size(), current);
        for (const auto* m : missing) text += fmt::format("\n\tversion {}: {}", m->version, m->name);
        return Fail(text);
    }

    int64_t last = current;
    bool any = false;
    for (const auto& m : ms) {
        if (m.version <= current) continue;
        auto start = core::SteadyClock::now();
        // The first failure ends the loop; migrations before it stay committed.
        bool ran = VQ_TRY(applyOne(ctx, conn, table, m, failure));
        any = true;
        last = m.version;
        if (ran) logger.Info(fmt::format("OK   {} ({})", m.name, core::FormatDuration(core::SteadyClock::now() - start)));
        else logger.Info(fmt::format("skipped {}: applied by another process", m.name));
    }
    if (any) logger.Info(fmt::format("goose: successfully migrated database to version: {}", last));
    else logger.Info(fmt::format("goose: no migrations to run. current version: {}", current));
    return Ok();
}

// Migration 0035 deletes the incoming mail from the index; afterwards nothing could reach
// their message files again, so they go once the deletion has committed.
void attachIncomingFileRemoval(Migration& m, bool enabled, const std::string& root) {
    // Shared by both hooks: beforeUp fills the list inside the transaction, afterCommit reads it
    // once the rows are gone.
    auto ids = std::make_shared<std::vector<std::string>>();
    m.beforeUp = [ids](const Context& ctx, sql::Tx& tx) -> Status {
        // Drops ids left from an earlier attempt with the same migration, whose deletion may have
        // rolled back.
        ids->clear();
        auto rows = VQ_TRY(tx.Query(ctx, "SELECT email_id FROM eh WHERE direction = 2 AND email_id IS NOT NULL"));
        while (VQ_TRY(rows.Next())) ids->push_back(rows.Text(0));
        return Ok();
    };
    m.afterCommit = [ids, enabled, root] {
        if (!enabled || ids->empty()) return;
        auto logger = log::Instance().With({log::String("operation", "migrations"), log::String("dirName", kQuarantineSet)});
        int removed = 0;
        for (const auto& id : *ids) {
            auto path = helpers::BuildFilePath(root, id);
            if (!path) {
                logger.Warn("message file of a removed incoming email not touched", {log::Err(path.error())});
                continue;
            }
            // A file that is already gone is neither counted nor logged. Other errors are logged
            // and the loop goes on to the next id.
            if (::unlink(path->c_str()) == 0) ++removed;
            else if (errno != ENOENT)
                logger.Error("failed to remove message file of a removed incoming email",
                             {log::String("path", *path), log::Err(Error::Sys("remove", *path, errno))});
        }
        logger.Info("removed message files of incoming emails", {log::Int("count", removed)});
    };
}

}  // namespace

// Every set other than kAMSet shares the default name.
std::string VersionTable(std::string_view set) {
    return set == kAMSet ? "am_goose_db_version" : "goose_db_version";
}

// The version is the whole number before the first underscore: "0029_merged_v2_0_0.sql" gives 29.
// "12a_x.sql" is refused because parsing stops at the letter, and 0 is refused because it is the
// version table's starting row.
Result<Migration> ParseSQLMigration(std::string_view fileName, std::string_view text) {
    Migration m;
    m.name = std::string(fileName);
    size_t us = fileName.find('_');
    std::string_view num = fileName.substr(0, us);
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), m.version);
    if (us == std::string_view::npos || ec != std::errc() || p != num.data() + num.size() || m.version < 1)
        return Fail(fmt::format("no version in migration file name {}", core::Quote(fileName)));

    bool inUp = false, found = false;
    helpers::LineSplitter lines(text);
    while (auto next = lines.NextWithEnd()) {
        std::string_view line = *next;
        // Trimmed only for comparing with the markers, so CRLF files work; the SQL keeps the line
        // unchanged with its ending.
        std::string_view t = helpers::Trim(line.substr(0, line.find('\n')), " \t\r");
        if (t == "-- +goose Up") {
            inUp = found = true;
        } else if (t == "-- +goose Down") {
            inUp = false;
        } else if (inUp) {
            // Text before the first Up marker and in Down sections is dropped. Other annotation
            // lines are kept and are plain comments to SQLite.
            m.upSQL.append(line);
        }
    }
    if (!found) return Fail(fmt::format("failed to parse SQL migration file {}: no Up annotation found", fileName));
    return m;
}

// One bad file name fails the whole set; a set name with no files gives an empty list.
Result<std::vector<Migration>> EmbeddedMigrations(std::string_view set) {
    std::vector<Migration> out;
    for (const auto& f : EmbeddedMigrationFiles()) {
        if (set != f.set) continue;
        out.push_back(VQ_TRY(ParseSQLMigration(f.name, std::string_view(f.data, f.size))));
    }
    // Sorts by number, since by name "10_b.sql" would come before "9_a.sql". It also puts equal
    // versions side by side for the duplicate check.
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i].version == out[i - 1].version)
            return Fail(fmt::format("duplicate version {} detected:\n\t{}\n\t{}", out[i].version, out[i - 1].name, out[i].name));
    return out;
}

// An empty source brings back the embedded files. A Migrate that has already loaded its list is
// not affected.
void SetMigrationSource(MigrationSource source) {
    std::lock_guard lk(sourceMu);
    sourceSlot() = std::move(source);
}

Status Migrate(const Context& ctx, sql::DB& handle, std::string_view set, const MigrateOptions& opts,
               MigrationFailure* failure) {
    auto start = core::SteadyClock::now();
    auto ms = VQ_TRY(loadSet(set));
    if (set == kQuarantineSet) {
        // The code migration belongs to this run of this set only.
        if (std::none_of(ms.begin(), ms.end(), [](const Migration& m) { return m.version == 34; })) {
            Migration code;
            code.version = 34;
            code.name = kMigration0034Name;
            code.up = Up0034;
            code.down = Down0034;
            ms.push_back(std::move(code));
        }
        // A version 35 that brings its own code keeps its own hooks.
        for (auto& m : ms)
            if (m.version == 35 && !m.up) attachIncomingFileRemoval(m, opts.removeIncomingFiles, opts.messageRoot);
        // Version 34 was appended at the end and has to move ahead of later versions.
        std::sort(ms.begin(), ms.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    }
    const std::string table = VersionTable(set);
    auto logger = log::Instance().With(
        {log::String("operation", "migrations"), log::String("dirName", std::string(set)), log::String("statusTable", table)});

    auto conn = VQ_TRY(handle.Connect(ctx));
    VQ_TRY(conn.Exec(ctx, "PRAGMA foreign_keys = OFF"));
    // The lambda catches the early returns, so the foreign key setting below is restored after a
    // failure too.
    Status result = [&]() -> Status {
        VQ_TRY(ensureVersionTable(ctx, conn, table));
        // The version line is informative only and does not carry the caller's context.
        if (auto v = currentVersion(Context::Background(), conn, table); v)
            logger.Info(fmt::format("goose: version {}", *v));
        else
            logger.Error("failed to print version", {log::Err(v.error())});
        return applyPending(ctx, conn, table, ms, logger, failure);
    }();
    // Every later use of the handle enforces foreign keys again; a connection that cannot be
    // switched back is closed rather than reused.
    const bool fk = handle.Options().foreignKeys;
    auto back = conn.Exec(Context::Background(), fk ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    int64_t now = -1;
    if (!back || !conn.QueryRow(Context::Background(), "PRAGMA foreign_keys").Scan(now) || now != (fk ? 1 : 0))
        conn.Discard();

    auto durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyClock::now() - start).count();
    logger.Info("migrations done", {log::Int("durationMs", durationMs)});
    return result;
}

// True only for two named migrations that failed with a general SQL or schema error. A busy
// database, a full disk or an ended context does not qualify.
bool RepairApplies(const MigrationFailure& failure, const Context& ctx) {
    if (ctx.Done()) return false;
    if (failure.name != "0031_drop_smpt_fields.sql" && failure.name != "0032_eh_add_int_id.sql") return false;
    return failure.sqliteCode == SQLITE_ERROR || failure.sqliteCode == SQLITE_SCHEMA;
}

}  // namespace vq::db
