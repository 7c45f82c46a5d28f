// Start-up of the databases: backup copies and marker around a failed and a successful
// upgrade, the closer, pool sizes, connection suffixes and the debug line of LogRowsAffected.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <filesystem>

#include "db/backup.h"
#include "db/dbutil.h"
#include "db/vacuum.h"
#include "support/fault_fs.h"
#include "support/wait_until.h"
#include "support/log_capture.h"
#include "instr/log/log.h"

using namespace vq;
using namespace vq::db;
using namespace vq::db::testing;
using namespace vqtest;
using namespace std::chrono_literals;

namespace {

const std::string kSuffix = "_bkp_2.2.9-1";

// The embedded sets plus one failing migration appended to the named set.
void injectFailure(const std::string& set) {
    SetMigrationSource([set](std::string_view s) -> core::Result<std::vector<Migration>> {
        auto ms = VQ_TRY(EmbeddedMigrations(s));
        if (s == set) {
            Migration bad;
            bad.version = 90;
            bad.name = "0090_broken.sql";
            bad.upSQL = "CREATE TABLE half_done (a INT);\nINSERT INTO nosuch VALUES (1);\n";
            ms.push_back(bad);
        }
        return ms;
    });
}

struct Restore {
    ~Restore() { SetMigrationSource(nullptr); }
};

}  // namespace

TEST(Init, FailedUpgradeLeavesTheCopiesUntilTheNextSuccess) {
    Restore restore;
    ScratchDir dir;
    const std::string q = dir / "quarantine.db";
    // A database of an older build whose last writes still sit in its write-ahead log.
    auto old = OpenFile(q);
    BuildAt(*old, kQuarantineSet, 33);
    auto held = old->Connect(Bg());
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->Exec(Bg(), "PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(held->Exec(Bg(), "INSERT INTO eh (email_id, size_bytes, received_date, direction) VALUES ('x', 1, 1, 1)"));
    for (const char* ext : {"", "-wal", "-shm"}) ASSERT_TRUE(Exists(q + ext)) << ext;
    ASSERT_FALSE(ReadFile(q + "-wal").empty());
    std::string firstCopy;

    injectFailure(kQuarantineSet);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Service svc;
        auto st = svc.Init(dir.path());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message().rfind("migration for quarantine failed: ERROR 0090_broken.sql", 0), 0u)
            << st.error().Message();
        EXPECT_FALSE(Exists(dir / "2.2.9-1.done"));
        // One consistent copy, log included, of the state from before any upgrade; the second
        // attempt keeps the copy of the first.
        auto copy = OpenFile(q + kSuffix, "?mode=ro");
        EXPECT_EQ(Text(*copy, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(Int(*copy, "SELECT max(version_id) FROM goose_db_version"), 33) << "attempt " << attempt;
        EXPECT_EQ(Int(*copy, "SELECT count(*) FROM eh WHERE email_id = 'x'"), 1) << "attempt " << attempt;
        ASSERT_TRUE(copy->Close());
        if (attempt == 0) firstCopy = ReadFile(q + kSuffix);
        else EXPECT_EQ(ReadFile(q + kSuffix), firstCopy);
        EXPECT_EQ(ModeOf(q + kSuffix), 0600);
        for (const char* ext : {"", "-wal", "-shm"}) {
            if (*ext) {
                EXPECT_FALSE(Exists(q + ext + kSuffix)) << ext;
            }
            EXPECT_FALSE(Exists(q + ext + kSuffix + ".tmp")) << ext;
        }
    }
    // The migrations before the failing one stay applied.
    EXPECT_EQ(Int(*old, "SELECT count(*) FROM goose_db_version WHERE version_id IN (34, 35)"), 2);

    SetMigrationSource(nullptr);
    Service svc;
    ASSERT_TRUE(svc.Init(dir.path()));
    for (const char* ext : {"", "-wal", "-shm"}) EXPECT_FALSE(Exists(q + ext + kSuffix)) << ext;
    EXPECT_EQ(ModeOf(dir / "2.2.9-1.done"), 0600);
    EXPECT_EQ(Int(*svc.QuarantineDB(), "SELECT count(*) FROM eh WHERE email_id = 'x'"), 1);
    held->Close();
}

TEST(Init, FailedActivityMonitorMigrationTouchesNoQuarantineFile) {
    Restore restore;
    ScratchDir dir;
    injectFailure(kAMSet);
    Service svc;
    auto st = svc.Init(dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("migrations for \"am\" failed: ERROR 0090_broken.sql", 0), 0u) << st.error().Message();
    EXPECT_FALSE(Exists(dir / "quarantine.db"));
    EXPECT_FALSE(Exists(dir / ("quarantine.db" + kSuffix)));
    EXPECT_FALSE(Exists(dir / "2.2.9-1.done"));
    EXPECT_EQ(svc.QuarantineDB(), nullptr);
    EXPECT_EQ(svc.WaitGroup().Count(), 0);  // no closer on failure
}

TEST(Init, CloserWaitsForTheServiceEndAndEveryRunner) {
    ScratchDir dir;
    Service svc;
    svc.Runners().Add(1);
    ASSERT_TRUE(svc.Init(dir.path()));
    EXPECT_EQ(svc.WaitGroup().Count(), 1);
    svc.Cancel();
    std::this_thread::sleep_for(100ms);
    // A process still running may use the databases after the stop signal.
    EXPECT_TRUE(svc.QuarantineDB()->Exec(Bg(), "INSERT INTO al (account_name) VALUES ('a')"));
    EXPECT_EQ(svc.WaitGroup().Count(), 1);
    svc.Runners().Done();
    ASSERT_TRUE(svc.WaitGroup().WaitFor(5s));
    for (auto h : {svc.QuarantineDB(), svc.QuarantineReadDB(), svc.AMDB(), svc.AMReadDB()}) {
        auto r = h->Exec(Bg(), "SELECT 1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(sql::ErrDBClosed));
    }
}

TEST(Init, StorageSettings) {
    ScratchDir dir;
    {
        core::WaitGroup wg;
        auto st = db::Init(Bg(), wg, dir.path(), "", "", "am.db", "", 0, 0);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), "init database failed: DataSource can't be empty");
    }
    struct Case {
        int maxConns, maxIdle, open, idle;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 4, 4}, {-3, 2, 4, 2}, {10, 20, 10, 10}, {10, 3, 10, 3}, {2, 9, 4, 4}}) {
        auto p = ReadPoolSize(c.maxConns, c.maxIdle);
        EXPECT_EQ(p.maxOpen, c.open) << c.maxConns << "/" << c.maxIdle;
        EXPECT_EQ(p.maxIdle, c.idle) << c.maxConns << "/" << c.maxIdle;
    }

    // A root that does not exist yet is created (0750); a suffix without the foreign-key switch
    // still enforces them, and the read handles take the configured pool sizes.
    const std::string root = dir / "store/50%#?";
    Service svc;
    ASSERT_TRUE(svc.Init(root, "?_journal_mode=WAL&_txlock=immediate", "", 10, 3));
    EXPECT_EQ(ModeOf(dir / "store"), 0750);
    EXPECT_EQ(ModeOf(root), 0750);
    EXPECT_EQ(ModeOf(root + "/quarantine.db"), 0600);
    auto& q = *svc.QuarantineDB();
    EXPECT_EQ(Int(q, "PRAGMA foreign_keys"), 1);
    Exec(q, "INSERT INTO al (account_name) VALUES ('a'); INSERT INTO releases_stats (account_name) VALUES ('a'); DELETE FROM al");
    EXPECT_EQ(Int(q, "SELECT count(*) FROM releases_stats"), 0);
    auto s = svc.QuarantineReadDB()->Stats();
    EXPECT_EQ(s.maxOpen, 10);
    EXPECT_EQ(s.maxIdle, 3);

    // A suffix that sets the synchronous mode is followed, whatever the default would be.
    Service explicitSync;
    ASSERT_TRUE(explicitSync.Init(dir / "other", "?mode=rwc&_journal_mode=WAL&_synchronous=1", "", 0, 0));
    EXPECT_EQ(Int(*explicitSync.QuarantineDB(), "PRAGMA synchronous"), 1);
}

// Init installs what it opened as the process-wide handles; a second call closes the first set
// and installs its own, and a failed call leaves none. A set that Open hands back stays apart.
TEST(Init, InstallsTheProcessHandlesAndASecondCallReplacesThem) {
    ScratchDir dir;
    Service own;
    ASSERT_TRUE(own.Init(dir / "own"));
    ProcessDatabases process;
    ASSERT_TRUE(process.Init(dir / "process"));
    for (auto h : {QuarantineDB(), QuarantineReadDB(), AMDB(), AMReadDB()}) ASSERT_NE(h, nullptr);
    EXPECT_NE(QuarantineDB(), own.QuarantineDB());
    Exec(*QuarantineDB(), "INSERT INTO al (account_name) VALUES ('process')");
    EXPECT_EQ(Int(*own.QuarantineDB(), "SELECT count(*) FROM al"), 0);
    auto q = QuarantineHandles().write();
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, QuarantineDB());
    auto amRead = AMHandles().read();
    ASSERT_TRUE(amRead);
    EXPECT_EQ(*amRead, AMReadDB());

    auto first = QuarantineDB();
    ASSERT_TRUE(process.Init(dir / "process"));
    auto r = first->Exec(Bg(), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(sql::ErrDBClosed));
    EXPECT_EQ(Int(*QuarantineDB(), "SELECT count(*) FROM al"), 1);
    EXPECT_EQ(process.WaitGroup().Count(), 2);  // each set has its closer

    core::WaitGroup wg;
    ASSERT_FALSE(db::Init(Bg(), wg, dir.path(), "", "", "am.db", "", 0, 0));
    EXPECT_EQ(QuarantineDB(), nullptr);
    EXPECT_EQ(AMReadDB(), nullptr);
    auto closed = QuarantineHandles().write();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "quarantine database is not open");
    // The handles of the first Service never were the process's, and are still open.
    EXPECT_TRUE(own.QuarantineDB()->Exec(Bg(), "SELECT 1"));
}

// Files of earlier versions are in vacuum mode none, whose free pages only a full VACUUM gives
// back. The service's start-up changes them to incremental mode with one full pass, keeping
// every row; a command run beside a service changes only a file that is short to repack, so that
// it never holds a large file's write lock for long.
TEST(Init, StartUpChangesAFileToIncrementalVacuumMode) {
    struct Case {
        const char* name;
        int rows;
        bool serving;
        int64_t mode;
    } cases[] = {
        {"large file, service start-up", 1500, true, kAutoVacuumIncremental},
        {"large file, beside a service", 1500, false, kAutoVacuumNone},
        {"short file, beside a service", 10, false, kAutoVacuumIncremental},
    };
    auto& logs = LogCapture::Get();
    for (const auto& c : cases) {
        ScratchDir dir;
        const std::string q = dir / "quarantine.db";
        {
            Service s;
            ASSERT_TRUE(s.Init(dir.path()));
            FillEh(*s.QuarantineDB(), c.rows);
            Exec(*s.QuarantineDB(), "DELETE FROM eh WHERE id_int % 3 = 0");
        }
        SetVacuumMode(q, 0);
        SetVacuumMode(dir / "am.db", 0);
        ASSERT_EQ(c.rows > 1000, static_cast<int64_t>(std::filesystem::file_size(q)) > kShortVacuumBytes) << c.name;

        auto mark = logs.Mark();
        Service s;
        ASSERT_TRUE(s.Init(dir.path(), "", "", 0, 0, OpenOptions{.changeVacuumMode = c.serving})) << c.name;
        EXPECT_EQ(Int(*s.QuarantineDB(), "PRAGMA auto_vacuum"), c.mode) << c.name;
        EXPECT_EQ(Int(*s.AMDB(), "PRAGMA auto_vacuum"), kAutoVacuumIncremental) << c.name << ": a short file";
        EXPECT_EQ(Int(*s.QuarantineDB(), "SELECT count(*) FROM eh"), c.rows - c.rows / 3) << c.name;
        EXPECT_EQ(Text(*s.QuarantineDB(), "PRAGMA integrity_check"), "ok") << c.name;
        const std::string text = logs.Since(mark);
        const bool logged = text.find("\tdatabase file changed to incremental vacuum mode\t{\"db\": \"quarantine\"") !=
                            std::string::npos;
        EXPECT_EQ(logged, c.rows > 1000 && c.serving) << c.name << "\n" << text;
        if (c.mode == kAutoVacuumIncremental) {
            EXPECT_EQ(Int(*s.QuarantineDB(), "PRAGMA freelist_count"), 0) << c.name << ": the pass repacked it";
            EXPECT_EQ(std::filesystem::file_size(q + "-wal"), 0u) << c.name << ": the pass's log emptied";
        }
    }
}

TEST(Backup, OneCopyIsKeptAndMarkerNeverFollowsLinks) {
    ScratchDir dir;
    const std::string db = dir / "q.db";
    // Nothing to copy.
    ASSERT_TRUE(DumpDBFiles(Bg(), db, kSuffix, *vq::helpers::SystemFileOps()));
    EXPECT_FALSE(Exists(db + kSuffix));

    // Stale copies of a log and its index go; the database's copy is written.
    auto h = OpenFile(db);
    Exec(*h, "CREATE TABLE t (v TEXT)");
    Exec(*h, "INSERT INTO t VALUES ('main')");
    WriteFile(db + "-wal" + kSuffix, "stale");
    WriteFile(db + "-shm" + kSuffix, "stale");
    ASSERT_TRUE(DumpDBFiles(Bg(), db, kSuffix, *vq::helpers::SystemFileOps()));
    EXPECT_FALSE(Exists(db + "-wal" + kSuffix));
    EXPECT_FALSE(Exists(db + "-shm" + kSuffix));
    EXPECT_EQ(ModeOf(db + kSuffix), 0600);

    // A copy is never replaced.
    Exec(*h, "UPDATE t SET v = 'changed'");
    ASSERT_TRUE(DumpDBFiles(Bg(), db, kSuffix, *vq::helpers::SystemFileOps()));
    auto copy = OpenFile(db + kSuffix, "?mode=ro");
    EXPECT_EQ(Text(*copy, "SELECT v FROM t"), "main");
    ASSERT_TRUE(copy->Close());
    ASSERT_TRUE(h->Close());

    // A file that is no database cannot be copied as one, and leaves nothing behind.
    WriteFile(dir / "junk.db", "not a database");
    auto junk = DumpDBFiles(Bg(), dir / "junk.db", kSuffix, *vq::helpers::SystemFileOps());
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().Message().rfind("failed to copy file from " + (dir / "junk.db") + " to ", 0), 0u)
        << junk.error().Message();
    EXPECT_FALSE(Exists(dir / ("junk.db" + kSuffix)));
    EXPECT_FALSE(Exists(dir / ("junk.db" + kSuffix + ".tmp")));

    ASSERT_TRUE(RemoveDBBackupFiles(db, kSuffix, *vq::helpers::SystemFileOps()));
    EXPECT_FALSE(Exists(db + kSuffix));
    ASSERT_TRUE(RemoveDBBackupFiles(db, kSuffix, *vq::helpers::SystemFileOps()));  // nothing left: still fine

    // The marker: created empty with 0600, an existing one left alone, a symlink not followed.
    const std::string marker = dir / "2.2.9-1.done";
    ASSERT_TRUE(CreateMarker(marker, *vq::helpers::SystemFileOps()));
    EXPECT_EQ(ModeOf(marker), 0600);
    WriteFile(marker, "kept");
    ASSERT_TRUE(CreateMarker(marker, *vq::helpers::SystemFileOps()));
    EXPECT_EQ(ReadFile(marker), "kept");
    const std::string link = dir / "link.done";
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
    ASSERT_TRUE(CreateMarker(link, *vq::helpers::SystemFileOps()));
    EXPECT_FALSE(Exists(dir / "elsewhere"));

}

// Another process committing while the copy is taken (a `release` beside a service, a new
// build beside an old one) cannot tear it: the copy is one moment of the database, whole by
// itself or with whatever log and index copies lie beside it. Every commit adds one row to
// each of two tables, so a torn copy has two counts that differ (or fails its check). The
// writer also commits and checkpoints at the moment the database file is opened through the
// file operations, which is where a copy made by plain reads would meet it.
TEST(Backup, ACopyTakenWhileAnotherWriterCommitsIsOneMomentOfTheDatabase) {
    ScratchDir dir;
    const std::string db = dir / "q.db";
    auto setup = OpenFile(db);
    Exec(*setup, "CREATE TABLE a (n INTEGER, pad BLOB)");
    Exec(*setup, "CREATE TABLE b (n INTEGER, pad BLOB)");
    Exec(*setup, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) "
                 "INSERT INTO a SELECT i, randomblob(200) FROM c");
    Exec(*setup, "INSERT INTO b SELECT n, randomblob(200) FROM a");
    Exec(*setup, "PRAGMA wal_checkpoint(TRUNCATE)");
    // Changes to a's pages alone still in the log.
    Exec(*setup, "UPDATE a SET pad = randomblob(200)");
    ASSERT_TRUE(setup->Close());

    auto writer = OpenFile(db);
    auto commitPair = [&] {
        auto tx = writer->Begin(Bg());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO a VALUES ((SELECT max(n) + 1 FROM a), randomblob(200))"));
        ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO b VALUES ((SELECT max(n) + 1 FROM b), randomblob(200))"));
        ASSERT_TRUE(tx->Commit());
    };
    std::mutex writerMu;  // one use of the writer at a time: the thread's and the hook's
    bool hooked = false;
    FaultFs fs;
    fs.Inject(FaultFs::Op::Open, 0, [&](const FaultFs::Call& c) {
        if (c.path == db && !hooked) {
            hooked = true;
            std::lock_guard lk(writerMu);
            commitPair();
            Exec(*writer, "PRAGMA wal_checkpoint(PASSIVE)");
        }
        return false;
    });
    std::atomic<bool> done{false};
    std::atomic<int> commits{0};
    std::thread beside([&] {
        while (!done) {
            std::lock_guard lk(writerMu);
            commitPair();
            ++commits;
        }
    });
    ASSERT_TRUE(vqtest::WaitUntil([&] { return commits > 0; }));
    auto st = DumpDBFiles(Bg(), db, kSuffix, fs);
    done = true;
    beside.join();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(writer->Close());

    // Restored as an administrator would: every copy back under the database's names.
    const std::string restored = dir / "restored.db";
    for (const char* ext : {"", "-wal", "-shm"})
        if (Exists(db + ext + kSuffix)) WriteFile(restored + ext, ReadFile(db + ext + kSuffix));
    auto copy = OpenFile(restored, "?mode=rw");
    EXPECT_EQ(Text(*copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Int(*copy, "SELECT count(*) FROM a"), Int(*copy, "SELECT count(*) FROM b"));
    EXPECT_GT(Int(*copy, "SELECT count(*) FROM a"), 20000);
    ASSERT_TRUE(copy->Close());
}

// A copy the disk fails leaves no target and no temporary file, and says which step failed.
TEST(Backup, FailedCopyStepLeavesNoCopy) {
    using vqtest::FaultFs;
    const struct {
        const char* name;
        FaultFs::Op op;
        int err;
        FaultFs::When when;
        std::string want;  // after "<dir>/"
        bool targetLeft;
    } cases[] = {
        {"file not synced", FaultFs::Op::Fsync, ENOSPC, FaultFs::OnFile(),
         "failed to sync file {d}/db_bkp: sync {d}/db_bkp.tmp: No space left on device", false},
        {"not renamed", FaultFs::Op::Rename, EIO, {},
         "failed to rename file {d}/db_bkp.tmp to {d}/db_bkp: rename {d}/db_bkp.tmp: Input/output error", false},
        {"directory not synced", FaultFs::Op::Fsync, EIO, FaultFs::OnDirectory(),
         "failed to sync file {d}/db_bkp: sync {d}: Input/output error", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        {
            auto h = OpenFile(dir / "db");
            Exec(*h, "CREATE TABLE t (v TEXT)");
            ASSERT_TRUE(h->Close());
        }
        FaultFs fs;
        fs.Inject(c.op, c.err, c.when);
        auto st = DumpDBFiles(Bg(), dir / "db", "_bkp", fs);
        ASSERT_FALSE(st);
        std::string want = c.want;
        for (size_t at; (at = want.find("{d}")) != std::string::npos;) want.replace(at, 3, dir.path());
        EXPECT_EQ(st.error().Message(), want);
        EXPECT_FALSE(Exists(dir / "db_bkp.tmp"));
        EXPECT_EQ(Exists(dir / "db_bkp"), c.targetLeft);
    }
}

TEST(LogRowsAffected, OnlyAtDebugLevel) {
    ScratchDir dir;
    const std::string logFile = dir / "log";
    sql::ExecResult res{0, 3};
    struct Case {
        const char* level;
        bool withResult;
        bool logged;
    };
    for (const Case& c : std::vector<Case>{{"debug", true, true}, {"DEBUG", true, false}, {"info", true, false}, {"debug", false, false}}) {
        ::unlink(logFile.c_str());
        instr::log::InitLogger(c.level, false, {logFile});
        LogRowsAffected(c.withResult ? &res : nullptr, "so_stats", "delete");
        instr::log::Instance().Sync();
        std::string out = ReadFile(logFile);
        if (c.logged) {
            EXPECT_NE(out.find("operation result"), std::string::npos) << out;
            EXPECT_NE(out.find("\"operation\": \"delete\", \"rowsAffected\": 3, \"tableName\": \"so_stats\""), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("operation result"), std::string::npos) << c.level << ": " << out;
        }
    }
    instr::log::InitLogger("info", false, {"stdout"});
}
