#include "db/db.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/backup.h"
#include "db/checkpointer.h"
#include "db/migrate.h"
#include "db/vacuum.h"
#include "helpers/fs.h"
#include "helpers/paths.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"

namespace vq::db {

using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
namespace log = instr::log;

struct Databases::Parts {
    std::shared_ptr<sql::DB> quarantineDB;
    std::shared_ptr<sql::DB> quarantineReadDB;
    std::shared_ptr<sql::DB> activityMonitorDB;
    std::shared_ptr<sql::DB> activityMonitorReadDB;
    std::unique_ptr<Checkpointer> checkpointer;
    std::unique_ptr<Checkpointer> activityMonitorCheckpointer;
    std::atomic<bool> closed{false};

    void close() {
        if (closed.exchange(true)) return;
        if (checkpointer) checkpointer->Stop();
        if (activityMonitorCheckpointer) activityMonitorCheckpointer->Stop();
        auto logger = log::Instance();
        const std::pair<const char*, std::shared_ptr<sql::DB>*> handles[] = {
            {"quarantine", &quarantineDB},
            {"quarantine read", &quarantineReadDB},
            {"activity monitor", &activityMonitorDB},
            {"activity monitor read", &activityMonitorReadDB},
        };
        for (auto& [label, h] : handles) {
            if (!*h) continue;
            auto st = (*h)->Close();
            std::string msg = std::string(label) + " DB connection has been closed";
            if (st) logger.Info(msg);
            else logger.Info(msg, {log::Err(st.error())});
        }
    }
};

namespace {

// The checkpointer's own connection: it creates nothing and only waits as the others do.
// The busy timeout bounds how long a restart of the log holds the writers back.
constexpr const char* kCheckpointConnOptions = "?mode=rw&_busy_timeout=10&_foreign_keys=true";

struct Storage {
    std::string rootDir;
    std::string quarantineIndexName;
    std::string quarantineConnSuffix;
    std::string activityMonitorIndexName;
    std::string activityMonitorConnSuffix;
    int maxConnections = 0;
    int maxIdleConnections = 0;
    // The folders, copies and marker of the start-up. Opening is the databases' own entry point,
    // which cmd calls, so it works on the system's files as the connections themselves do.
    std::shared_ptr<helpers::FileOps> fs;
    OpenOptions options;
};

std::mutex objectMu;
std::shared_ptr<Databases> object;

std::shared_ptr<Databases> current() {
    std::lock_guard lk(objectMu);
    return object;
}

std::string storageJson(const Storage& s) {
    std::string j = "{";
    auto str = [&](const char* k, const std::string& v) {
        if (j.size() > 1) j += ", ";
        log::AppendJsonString(j, k);
        j += ": ";
        log::AppendJsonString(j, v);
    };
    str("RootDir", s.rootDir);
    str("QuarantineIndexName", s.quarantineIndexName);
    str("QuarantineConnSuffix", s.quarantineConnSuffix);
    str("ActivityMonitorIndexName", s.activityMonitorIndexName);
    str("ActivityMonitorConnSuffix", s.activityMonitorConnSuffix);
    j += fmt::format(", \"MaxConnections\": {}, \"MaxIdleConnections\": {}}}", s.maxConnections, s.maxIdleConnections);
    return j;
}

// Quarantine read connections map the database file: pages come from the page cache without a
// copy into SQLite's own cache, which large searches (the count of everything) feel most. The
// activity monitor's read connections do not: every verdict commits, and a connection that
// finds the log changed at the start of its next read unmaps the whole file and faults its
// pages in again, which costs more than reading the few pages of a verdict's statements.
constexpr int64_t kReadMmapBytes = int64_t{256} << 20;
// Each log is moved into its file by a checkpointer of its own this often; the write
// connections' automatic checkpoint waits for a log this long (128 MiB) and so only runs when
// the checkpointer cannot keep up. For the activity monitor this keeps the copy and the file
// sync out of the commit of some verdict's ham count: its verdicts log up to 40,000 pages a
// second on two cores, and a checkpointer's round (the interval, its passes and syncs) takes
// 0.3 to 0.5 s, so a lower bound of 10,000 pages had the commits copy and sync the log several
// times a second.
constexpr auto kCheckpointInterval = std::chrono::milliseconds(250);
constexpr int kWriterCheckpointPages = 32768;

// The activity monitor's write connection keeps the pages its counts go to in its own cache:
// every count adds a row to so_stats and to each of its indexes, at a place of its own for each
// sender object, and with SQLite's default 2 MiB most of those pages were read from the file
// again at every commit, which was most of the counting writer's time.
constexpr int64_t kAMWriteCacheKiB = 64 * 1024;

// A write connection cuts the log back to this size at its first commit after the log has
// started over: a log that grew while readers kept it from starting over (a long search, a
// long statistics view) gives the disk back then, not only when the cleaner's compaction
// empties it. Above the 16 to 20 MiB the log reaches between the checkpointer's restarts, so
// that a steady log keeps its blocks.
constexpr int64_t kWriterJournalSizeLimit = int64_t{64} << 20;

// Settings of each connection of a handle beyond those of its string.
struct ConnExtras {
    std::optional<int64_t> mmapSize;
    std::optional<int> walAutoCheckpoint;
    std::optional<int64_t> cacheKiB;
    std::optional<int64_t> journalSizeLimit;
};

Result<std::shared_ptr<sql::DB>> openHandle(const Context& ctx, const std::string& connString, const std::string& path,
                                            const char* what, ConnExtras extras = {}) {
    auto wrap = [&](const Error& e) {
        return Wrapf(e, "{} for {}", what, core::Quote(path));
    };
    auto opts = sql::ParseConnString(connString);
    if (!opts) return Fail(wrap(opts.error()));
    opts->mmapSize = extras.mmapSize;
    opts->walAutoCheckpoint = extras.walAutoCheckpoint;
    opts->cacheKiB = extras.cacheKiB;
    opts->journalSizeLimit = extras.journalSizeLimit;
    auto h = std::make_shared<sql::DB>(std::move(*opts));
    if (auto st = h->Ping(ctx); !st) return Fail(wrap(st.error()));
    return h;
}

Status migrateQuarantine(const Context& ctx, sql::DB& handle, const std::string& root) {
    MigrateOptions opts{true, root};
    MigrationFailure failure;
    auto st = Migrate(ctx, handle, kQuarantineSet, opts, &failure);
    if (st) return Ok();
    if (!RepairApplies(failure, ctx))
        return Fail(Error::Wrap(st.error(), fmt::format("migration for {} failed", kQuarantineSet)));

    auto fix = fix0031and0032QuarantineMigration(ctx, handle);
    if (!fix)
        return Fail(Error::WrapText(
            fix.error(), fmt::format("fix failed: {}, original error: {}", fix.error().Message(), st.error().Message())));
    log::Instance().Info("migration fixed successfully", {log::String("prevError", st.error().Message())});
    instr::sentry::Hub::Current()->CaptureMessage(
        fmt::format("migration failed with {}, but was fixed successfully", st.error().Message()));

    if (auto again = Migrate(ctx, handle, kQuarantineSet, opts); !again)
        return Fail(Wrapf(again.error(), "after fix migrations for {} failed", core::Quote(kQuarantineSet)));
    return Ok();
}

// After the migrations, before anything else writes: a file that is not in incremental vacuum
// mode gets it by one full VACUUM (see OpenOptions for when). A failure (a disk without room
// for the copy) leaves the file as it was and the service working; the cleaner then gives
// nothing back from a large file until a later start changes it.
// A stop during the pass ends it at once with the file unchanged; the next start runs it again.
void useIncrementalVacuum(const Context& ctx, sql::DB& handle, const char* db, const OpenOptions& options) {
    const int64_t upTo = options.changeVacuumMode ? INT64_MAX : kShortVacuumBytes;
    auto r = UseIncrementalVacuum(ctx, handle, upTo, db);
    if (r) return;
    if (ctx.Done()) {
        log::Instance().Info("vacuum mode change stopped, the next start does it again", {log::String("db", db)});
        return;
    }
    log::Instance().Error("failed to change the database file to incremental vacuum mode",
                          {log::String("db", db), log::Err(r.error())});
    instr::sentry::Hub::Current()->CaptureException(r.error());
}

void logDBInfo(const Databases::Parts& o) {
    auto logger = log::Instance();
    if (!logger.Enabled(log::Level::Debug)) return;  // nine queries per handle for a debug line
    static const std::pair<const char*, const char*> queries[] = {
        {"dbVersion", "select sqlite_version()"}, {"cacheSize", "PRAGMA cache_size"},
        {"pageSize", "PRAGMA page_size"},         {"busyTimeoutMs", "PRAGMA busy_timeout"},
        {"autoVacuum", "PRAGMA auto_vacuum"},     {"journalMode", "PRAGMA journal_mode"},
        {"lockingMode", "PRAGMA locking_mode"},   {"sync", "PRAGMA synchronous"},
        {"foreignKeys", "PRAGMA foreign_keys"},
    };
    const std::pair<const char*, const sql::DB*> handles[] = {
        {"quarantine", o.quarantineDB.get()},
        {"quarantine_read", o.quarantineReadDB.get()},
        {"activity_monitor", o.activityMonitorDB.get()},
        {"activity_monitor_read", o.activityMonitorReadDB.get()},
    };
    auto bg = Context::Background();
    for (auto [label, h] : handles) {
        if (!h) continue;
        std::vector<log::Field> fields{log::String("db", label)};
        for (auto [key, q] : queries) {
            sql::Value v;
            auto st = const_cast<sql::DB*>(h)->QueryRow(bg, q).Scan(v);
            if (!st) {
                logger.Error("failed to get db info", {log::String("key", key), log::Err(st.error())});
                continue;
            }
            if (auto* i = std::get_if<int64_t>(&v)) fields.push_back(log::Int(key, *i));
            else if (auto* s = std::get_if<std::string>(&v)) fields.push_back(log::String(key, *s));
            else fields.push_back(log::Field{key, nullptr});
        }
        logger.Log(log::Level::Debug, "db info", fields);
    }
}

Result<std::unique_ptr<Databases::Parts>> build(const Context& serviceCtx, const Storage& s) {
    auto logger = log::Instance();
    logger.Info("init db", {log::Json("config", storageJson(s))});

    // An empty index name would leave the root directory itself as the database path.
    std::string qPath = s.quarantineIndexName.empty() ? "" : helpers::JoinPath({s.rootDir, s.quarantineIndexName});
    std::string amPath = s.activityMonitorIndexName.empty() ? "" : helpers::JoinPath({s.rootDir, s.activityMonitorIndexName});
    if (qPath.empty() || amPath.empty()) return Fail("init database failed: DataSource can't be empty");
    helpers::FileOps& fs = *s.fs;
    for (const std::string* p : {&qPath, &amPath})
        if (auto st = helpers::MkdirAll(fs, helpers::DirPath(*p), 0750); !st)
            return Fail(Wrapf(st.error(), "failed to create dir for db file {}", *p));

    const std::string qURI = sql::FileURI(qPath), amURI = sql::FileURI(amPath);
    const std::string qConn = qURI + (s.quarantineConnSuffix.empty() ? kQuarantineWriteConnOptions : s.quarantineConnSuffix);
    const std::string amConn = amURI + (s.activityMonitorConnSuffix.empty() ? kWriteConnOptions : s.activityMonitorConnSuffix);
    const std::string qReadConn = qURI + kReadConnOptions;
    const std::string amReadConn = amURI + kReadConnOptions;

    // Migrations and marker run to their end: a stop signal takes effect after them. The two
    // steps whose length grows with the files, the backup copy and the change of vacuum mode,
    // end at a stop instead, each leaving the files as they were: a stop during the copy ends
    // the build (nothing is migrated without its copy), one during the vacuum pass skips it and
    // leaves the upgrade's end (copies removed, marker) to the next start.
    const Context ctx = Context::WithoutCancel(serviceCtx);
    auto obj = std::make_unique<Databases::Parts>();

    obj->activityMonitorDB = VQ_TRY(openHandle(ctx, amConn, amPath, "error opening sql connection",
                                               {{}, kWriterCheckpointPages, kAMWriteCacheKiB, kWriterJournalSizeLimit}));
    if (auto st = Migrate(ctx, *obj->activityMonitorDB, kAMSet); !st)
        return Fail(Wrapf(st.error(), "migrations for {} failed", core::Quote(kAMSet)));
    useIncrementalVacuum(serviceCtx, *obj->activityMonitorDB, "activity_monitor", s.options);

    const std::string marker = MarkerPath(s.rootDir);
    auto hasMarker = FileExists(marker, fs);
    if (!hasMarker || !*hasMarker)
        if (auto st = DumpDBFiles(serviceCtx, qPath, BackupSuffix(), fs); !st)
            return Fail(Error::Wrap(st.error(), "failed to dump quarantine DB files"));

    obj->quarantineDB = VQ_TRY(openHandle(ctx, qConn, qPath, "error opening sql connection",
                                          {{}, kWriterCheckpointPages, {}, kWriterJournalSizeLimit}));
    VQ_TRY(migrateQuarantine(ctx, *obj->quarantineDB, s.rootDir));
    // Before the copies go: they hold the file as it was before this start's changes.
    useIncrementalVacuum(serviceCtx, *obj->quarantineDB, "quarantine", s.options);

    // Once stopped, the copies and the missing marker are left to the next start, which keeps
    // the copies as they are, finishes the upgrade and then removes them: removing a copy the
    // size of the index takes the file system about a second a gigabyte, too long for a stop.
    if (!serviceCtx.Done()) {
        if (auto st = RemoveDBBackupFiles(qPath, BackupSuffix(), fs); !st)
            logger.Error("failed to remove quarantine DB backup files", {log::Err(st.error())});
        if (auto st = CreateMarker(marker, fs); !st)
            logger.Error("failed to create done migration file", {log::String("name", marker), log::Err(st.error())});
    }

    obj->activityMonitorReadDB =
        VQ_TRY(openHandle(ctx, amReadConn, amPath, "error opening read-only sql connection"));
    obj->quarantineReadDB =
        VQ_TRY(openHandle(ctx, qReadConn, qPath, "error opening read-only sql connection", {kReadMmapBytes, {}, {}, {}}));

    for (auto* w : {obj->quarantineDB.get(), obj->activityMonitorDB.get()}) {
        w->SetMaxOpenConns(1);
        w->SetMaxIdleConns(1);
    }
    PoolSize rp = ReadPoolSize(s.maxConnections, s.maxIdleConnections);
    for (auto* r : {obj->quarantineReadDB.get(), obj->activityMonitorReadDB.get()}) {
        r->SetMaxOpenConns(rp.maxOpen);
        r->SetMaxIdleConns(rp.maxIdle);
    }
    struct Checkpointed {
        const std::string* uri;
        std::unique_ptr<Checkpointer>* checkpointer;
        std::shared_ptr<sql::DB> writers;
    };
    for (auto& [uri, checkpointer, writers] : {Checkpointed{&qURI, &obj->checkpointer, obj->quarantineDB},
                                               Checkpointed{&amURI, &obj->activityMonitorCheckpointer, obj->activityMonitorDB}})
        if (auto h = sql::DB::Open(*uri + kCheckpointConnOptions)) {
            (*h)->SetMaxOpenConns(1);
            (*h)->SetMaxIdleConns(1);
            *checkpointer = std::make_unique<Checkpointer>(std::move(*h), kCheckpointInterval, Checkpointer::kRestartFrames,
                                                           writers);
        }
    logDBInfo(*obj);
    return obj;
}

}  // namespace

PoolSize ReadPoolSize(int maxConnections, int maxIdleConnections) {
    int open = maxConnections < 4 ? 4 : maxConnections;
    int idle = maxIdleConnections > 0 && maxIdleConnections <= open ? maxIdleConnections : open;
    return {open, idle};
}

Databases::Databases(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Databases::~Databases() = default;

const std::shared_ptr<sql::DB>& Databases::QuarantineWrite() const { return parts_->quarantineDB; }
const std::shared_ptr<sql::DB>& Databases::QuarantineRead() const { return parts_->quarantineReadDB; }
const std::shared_ptr<sql::DB>& Databases::AMWrite() const { return parts_->activityMonitorDB; }
const std::shared_ptr<sql::DB>& Databases::AMRead() const { return parts_->activityMonitorReadDB; }

Handles Databases::Quarantine() const {
    return {[h = parts_->quarantineDB] { return h; }, [h = parts_->quarantineReadDB] { return h; }, "quarantine"};
}
Handles Databases::AM() const {
    return {[h = parts_->activityMonitorDB] { return h; }, [h = parts_->activityMonitorReadDB] { return h; },
            "activity-monitor"};
}

void Databases::Close() { parts_->close(); }

Result<std::shared_ptr<Databases>> Open(const Context& serviceCtx, core::WaitGroup& serviceWaitGroup,
                                        std::string_view rootDir, std::string_view quarantineIndexName,
                                        std::string_view quarantineConnSuffix, std::string_view activityMonitorIndexName,
                                        std::string_view activityMonitorConnSuffix, int maxConnections,
                                        int maxIdleConnections, core::WaitGroup* runnersWaitGroup,
                                        OpenOptions options) {
    Storage s{std::string(rootDir),
              std::string(quarantineIndexName),
              std::string(quarantineConnSuffix),
              std::string(activityMonitorIndexName),
              std::string(activityMonitorConnSuffix),
              maxConnections,
              maxIdleConnections,
              helpers::SystemFileOps(),
              options};
    auto built = build(serviceCtx, s);
    if (!built) return Fail(built.error());
    auto dbs = std::make_shared<Databases>(std::move(*built));

    serviceWaitGroup.Add(1);
    std::thread([dbs, ctx = serviceCtx, wg = &serviceWaitGroup, runners = runnersWaitGroup] {
        core::WaitGroupDone done(*wg);
        ctx.Wait();
        if (runners) runners->Wait();
        dbs->Close();
    }).detach();
    return dbs;
}

Status Init(const Context& serviceCtx, core::WaitGroup& serviceWaitGroup, std::string_view rootDir,
            std::string_view quarantineIndexName, std::string_view quarantineConnSuffix,
            std::string_view activityMonitorIndexName, std::string_view activityMonitorConnSuffix, int maxConnections,
            int maxIdleConnections, core::WaitGroup* runnersWaitGroup, OpenOptions options) {
    if (auto prev = current()) prev->Close();
    auto opened = Open(serviceCtx, serviceWaitGroup, rootDir, quarantineIndexName, quarantineConnSuffix,
                       activityMonitorIndexName, activityMonitorConnSuffix, maxConnections, maxIdleConnections,
                       runnersWaitGroup, options);
    std::lock_guard lk(objectMu);
    object = opened ? *opened : nullptr;
    if (!opened) return Fail(opened.error());
    return Ok();
}

std::shared_ptr<sql::DB> QuarantineDB() {
    auto o = current();
    return o ? o->QuarantineWrite() : nullptr;
}
std::shared_ptr<sql::DB> QuarantineReadDB() {
    auto o = current();
    return o ? o->QuarantineRead() : nullptr;
}
std::shared_ptr<sql::DB> AMDB() {
    auto o = current();
    return o ? o->AMWrite() : nullptr;
}
std::shared_ptr<sql::DB> AMReadDB() {
    auto o = current();
    return o ? o->AMRead() : nullptr;
}

void Close() {
    if (auto o = current()) o->Close();
}

void LogRowsAffected(const sql::ExecResult* result, std::string_view tableName, std::string_view operationName) {
    if (!result) return;
    auto logger = log::Instance();
    // Enabled only when the configured level is exactly "debug" (any other text reads as info).
    if (!logger.Enabled(log::Level::Debug)) return;
    logger.Debug("operation result", {log::String("operation", std::string(operationName)),
                                      log::Int("rowsAffected", result->RowsAffected()),
                                      log::String("tableName", std::string(tableName))});
}

void LogRowsAffected(const Result<sql::ExecResult>& result, std::string_view tableName, std::string_view operationName) {
    LogRowsAffected(result ? &*result : nullptr, tableName, operationName);
}

namespace {

core::Result<std::shared_ptr<sql::DB>> opened(std::shared_ptr<sql::DB> h, const std::string& name) {
    if (!h) return core::Fail(core::Error::New(name + " database is not open"));
    return h;
}

}  // namespace

core::Result<std::shared_ptr<sql::DB>> Handles::write() const { return opened(Write ? Write() : nullptr, Name); }
core::Result<std::shared_ptr<sql::DB>> Handles::read() const { return opened(Read ? Read() : nullptr, Name); }

Handles QuarantineHandles() { return {QuarantineDB, QuarantineReadDB, "quarantine"}; }
Handles AMHandles() { return {AMDB, AMReadDB, "activity-monitor"}; }

}  // namespace vq::db
