/*
 * Exercises the SQLite wrapper through real database files: connection-string parsing, queries and
 * scans, transactions, context cancellation, the connection pool and closing. Each test that opens
 * a database puts it in a ScratchDir of its own and usually goes through openDB, so tests share no
 * rows. Results come back as values that are either a success or an error, so the tests check
 * failure first and then match the error's kind with Is or compare it directly. After a failed or
 * cancelled step, the tests often count rows through scalarInt, which shows that nothing was left
 * behind and that the database still answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "db/sql/db.h"
#include "support/scratch.h"

using namespace vq;
using namespace vq::db::sql;
using vq::core::Context;
using vqtest::ModeOf;
using vqtest::ScratchDir;
using namespace std::chrono_literals;

namespace {

// The default options for openDB, also parsed as the first case of the connection-string test.
// With mode=rwc SQLite creates a missing file, which the tests rely on since they start without
// one, and _txlock=immediate makes Begin take the write lock at once.
const char* kWriteOpts = "?mode=rwc&_journal_mode=WAL&_synchronous=1&_txlock=immediate&_busy_timeout=5000&_foreign_keys=true";

// The options are appended directly to the path, so opts must bring its own leading "?". Without
// it the text would be read as part of the file name.
std::shared_ptr<DB> openDB(const std::string& path, const std::string& opts = kWriteOpts) {
    auto db = DB::Open("file:" + path + opts);
    EXPECT_TRUE(db) << db.error().Message();
    return *db;
}

int64_t scalarInt(DB& db, const std::string& q) {
    // Starts at -1, which no caller expects, so a scan that stores nothing cannot pass as a real
    // count of 0.
    int64_t v = -1;
    auto st = db.QueryRow(Context::Background(), q).Scan(v);
    EXPECT_TRUE(st) << q << ": " << st.error().Message();
    return v;
}

std::string scalarText(DB& db, const std::string& q) {
    std::string v;
    auto st = db.QueryRow(Context::Background(), q).Scan(v);
    EXPECT_TRUE(st) << q << ": " << st.error().Message();
    return v;
}

// A query that runs for many seconds unless something stops it.
const char* kSlowQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT count(*) FROM c";

}  // namespace

// Each case lists the input and then the fields it must parse to. Long and short option names lead
// to the same fields, and values are normalised: "wal" becomes "WAL" and FULL becomes 2.
TEST(ConnString, OptionsAndAliases) {
    struct Case {
        std::string in;
        std::string path, mode, begin;
        // Empty when the string does not name the option, which keeps "not given" apart from a
        // given value. The busy timeout and the foreign-key switch have defaults instead, 5000 and
        // true.
        std::optional<std::string> journal;
        std::optional<int> sync;
        int busy;
        bool fk;
    };
    std::vector<Case> cases = {
        {std::string("file:/r/q.db") + kWriteOpts, "/r/q.db", "rwc", "BEGIN IMMEDIATE", "WAL", 1, 5000, true},
        {"file:/r/q.db?mode=ro&_txlock=deferred&_busy_timeout=5000&_foreign_keys=true", "/r/q.db", "ro", "BEGIN",
         std::nullopt, std::nullopt, 5000, true},
        {"file:/r/a.db?_journal=wal&_sync=FULL&_timeout=10&_fk=0&_txlock=exclusive", "/r/a.db", "", "BEGIN EXCLUSIVE",
         "WAL", 2, 10, false},
        // No foreign-key switch: enforcement stays on.
        {"file:/r/b.db?_journal_mode=DELETE", "/r/b.db", "", "BEGIN", "DELETE", std::nullopt, 5000, true},
        // A suffix without "?" is part of the file name.
        {"file:/r/c.db_journal_mode=WAL", "/r/c.db_journal_mode=WAL", "", "BEGIN", std::nullopt, std::nullopt, 5000, true},
        {"file:/r/with%20blank.db", "/r/with blank.db", "", "BEGIN", std::nullopt, std::nullopt, 5000, true},
        {"file:///r/d.db?mode=rw", "/r/d.db", "rw", "BEGIN", std::nullopt, std::nullopt, 5000, true},
    };
    for (const auto& c : cases) {
        auto o = ParseConnString(c.in);
        ASSERT_TRUE(o) << c.in << ": " << o.error().Message();
        EXPECT_EQ(o->path, c.path) << c.in;
        EXPECT_EQ(o->mode, c.mode) << c.in;
        EXPECT_EQ(o->beginStatement, c.begin) << c.in;
        EXPECT_EQ(o->journalMode, c.journal) << c.in;
        EXPECT_EQ(o->synchronous, c.sync) << c.in;
        EXPECT_EQ(o->busyTimeoutMs, c.busy) << c.in;
        EXPECT_EQ(o->foreignKeys, c.fk) << c.in;
    }
    // An unknown word, an out-of-range level or a non-numeric timeout must fail the parse rather
    // than fall back to the default.
    for (const char* bad : {"file:x?_txlock=soon", "file:x?_journal=fast", "file:x?_sync=9", "file:x?_busy_timeout=abc",
                            "file:x?_fk=maybe"})
        EXPECT_FALSE(ParseConnString(bad)) << bad;
}

TEST(SQL, WriteConnectionSettingsAndPrivateFiles) {
    ScratchDir dir;
    auto db = openDB(dir / "w.db");
    // The write makes the database file and its WAL companions exist, so their modes can be
    // checked below.
    ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t (a INTEGER)"));
    EXPECT_EQ(scalarText(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalarInt(*db, "PRAGMA synchronous"), 1);
    EXPECT_EQ(scalarInt(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalarInt(*db, "PRAGMA busy_timeout"), 5000);
    // Checked while db is still open, because SQLite normally removes the -wal and -shm files when
    // the last connection closes. 0600 gives read and write to the owner alone.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(dir / (std::string("w.db") + suffix)), 0600) << suffix;

    // A second handle on the same file with mode=ro. The insert has to be refused as read-only,
    // while the count after it shows that reading still works.
    auto ro = openDB(dir / "w.db", "?mode=ro&_txlock=deferred&_busy_timeout=5000&_foreign_keys=true");
    auto w = ro->Exec(Context::Background(), "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ErrReadOnly)) << w.error().Message();
    EXPECT_EQ(scalarInt(*ro, "SELECT count(*) FROM t"), 0);
}

TEST(SQL, ExecQueryScan) {
    ScratchDir dir;
    auto db = openDB(dir / "s.db");
    auto ctx = Context::Background();
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, n INT, f REAL, b BLOB)"));
    auto r = db->Exec(ctx, "INSERT INTO t (name, n, f, b) VALUES (?, ?, ?, ?)", "one", 1, 1.5, Blob{1, 2});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->LastInsertId(), 1);
    EXPECT_EQ(r->RowsAffected(), 1);
    std::optional<std::string> none;
    // An empty optional binds NULL. The text "22" goes into an INT column, whose affinity makes
    // SQLite store the integer 22, which is why ns ends as {1, 22}. The omitted f and b become
    // NULL.
    ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t (name, n) VALUES (?, ?)", none, std::string("22")));

    auto rows = db->Query(ctx, "SELECT id, name, n, f, b FROM t ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Message();
    std::vector<std::optional<std::string>> names;
    std::vector<int64_t> ns;
    for (;;) {
        // Next has three outcomes: an error, true with a row ready to scan, or false at the end.
        // The error must be ruled out before the value is read.
        auto more = rows->Next();
        ASSERT_TRUE(more) << more.error().Message();
        if (!*more) break;
        int64_t id, n;
        // Row 2 holds NULL in name and f, so both need an optional target. The Blob takes its NULL
        // without one.
        std::optional<std::string> name;
        std::optional<double> f;
        Blob b;
        ASSERT_TRUE(rows->Scan(id, name, n, f, b));
        names.push_back(name);
        ns.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"one", std::nullopt}));
    EXPECT_EQ(ns, (std::vector<int64_t>{1, 22}));

    // NULL into a plain text, no row at all, wrong argument counts.
    std::string s;
    auto nullScan = db->QueryRow(ctx, "SELECT name FROM t WHERE id = 2").Scan(s);
    ASSERT_FALSE(nullScan);
    EXPECT_NE(nullScan.error().Message().find("converting NULL to string is unsupported"), std::string::npos);
    auto noRow = db->QueryRow(ctx, "SELECT name FROM t WHERE id = ?", 99).Scan(s);
    ASSERT_FALSE(noRow);
    EXPECT_TRUE(noRow.error().Is(ErrNoRows));
    // One placeholder with no argument, then with two: a count that is too low or too high is an
    // error, not a silent NULL or a dropped value.
    EXPECT_FALSE(db->Exec(ctx, "INSERT INTO t (name) VALUES (?)"));
    EXPECT_FALSE(db->Exec(ctx, "INSERT INTO t (name) VALUES (?)", "a", "b"));

    // Several statements run in order, the arguments taken left to right.
    auto multi = db->Exec(ctx, "INSERT INTO t (name) VALUES (?); -- one\n INSERT INTO t (name) VALUES (?);", "x", "y");
    ASSERT_TRUE(multi) << multi.error().Message();
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t WHERE name IN ('x', 'y')"), 2);

    // A constraint failure keeps SQLite's text and its code.
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE u (v TEXT UNIQUE)"));
    ASSERT_TRUE(db->Exec(ctx, "INSERT INTO u VALUES ('a')"));
    auto dup = db->Exec(ctx, "INSERT INTO u VALUES ('a')");
    ASSERT_FALSE(dup);
    // The kind is matched with Is, while the message stays exactly what SQLite produced, naming
    // the table and column.
    EXPECT_TRUE(dup.error().Is(ErrConstraint));
    EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: u.v");
}

TEST(SQL, CachedStatementUsedTwiceAtOnce) {
    ScratchDir dir;
    auto db = openDB(dir / "c.db");
    auto ctx = Context::Background();
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2), (3)"));
    db->SetMaxOpenConns(1);
    // Taking one connection and querying through it puts both nested queries on the same
    // connection, and so on the same statement cache.
    auto conn = db->Connect(ctx);
    ASSERT_TRUE(conn);
    const char* q = "SELECT a FROM t ORDER BY a";
    int64_t total = 0;
    for (int round = 0; round < 2; ++round) {
        auto outer = conn->Query(ctx, q);
        ASSERT_TRUE(outer);
        while (*outer->Next()) {
            // The inner query needs a statement separate from the outer one. Sharing it would move
            // or reset the outer cursor in the middle of its loop.
            auto inner = conn->Query(ctx, q);  // same text while the cached statement is busy
            ASSERT_TRUE(inner) << inner.error().Message();
            while (*inner->Next()) total += inner->Int64(0);
        }
    }
    // Two rounds, three outer rows, and an inner sum of 1 + 2 + 3 = 6 give 36. The second round
    // shows that the text can be run again after both uses have ended.
    EXPECT_EQ(total, 2 * 3 * 6);
}

TEST(SQL, AConnectionSyncsItsFileAndLogUntilItIsClosed) {
    ScratchDir dir;
    auto db = openDB(dir / "s.db");
    auto ctx = Context::Background();
    auto conn = db->Connect(ctx);
    ASSERT_TRUE(conn);
    auto st = conn->SyncFiles();  // nothing written through it yet
    EXPECT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE t (a INT); INSERT INTO t VALUES (1)"));
    st = conn->SyncFiles();
    EXPECT_TRUE(st) << st.error().Message();
    conn->Close();
    // Once closed, the connection must report that it is done instead of syncing files it no
    // longer holds.
    st = conn->SyncFiles();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrConnDone)) << st.error().Message();
}

TEST(SQL, TransactionsRollBackOnEveryEarlyExit) {
    ScratchDir dir;
    auto db = openDB(dir / "t.db");
    auto ctx = Context::Background();
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE t (a INT)"));

    // VQ_TRY returns from the lambda on the first error. The insert into the missing table
    // therefore leaves before Commit, and tx goes out of scope with the first insert still
    // pending.
    auto failing = [&]() -> core::Status {
        auto tx = VQ_TRY(db->Begin(ctx));
        VQ_TRY(tx.Exec(ctx, "INSERT INTO t VALUES (1)"));
        VQ_TRY(tx.Exec(ctx, "INSERT INTO nosuch VALUES (1)"));
        return tx.Commit();
    };
    auto st = failing();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrGeneric)) << st.error().Message();
    // Zero rows prove the pending insert was undone, and inUse at 0 proves the connection went
    // back to the pool.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t"), 0);
    EXPECT_EQ(db->Stats().inUse, 0);

    {
        auto tx = db->Begin(ctx);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(tx->Commit());
        auto again = tx->Commit();
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().Is(ErrTxDone));
        // A finished transaction must refuse the statement, not run it in autocommit. The count of
        // 1 below would be 2 if it had run.
        EXPECT_FALSE(tx->Exec(ctx, "INSERT INTO t VALUES (3)"));
    }
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t"), 1);

    // A prepared statement inside a transaction, run several times.
    {
        auto tx = db->Begin(ctx);
        ASSERT_TRUE(tx);
        auto stmt = tx->Prepare(ctx, "INSERT INTO t VALUES (?)");
        ASSERT_TRUE(stmt);
        for (int i = 10; i < 15; ++i) ASSERT_TRUE(stmt->Exec(ctx, i));
        stmt->Close();
        ASSERT_TRUE(tx->Commit());
    }
    // One row from the block before plus five from the values 10 to 14.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t"), 6);
}

// After SQLite has rolled a transaction back on its own, nothing more runs in autocommit.
TEST(SQL, TransactionThatSQLiteRolledBackRunsNoMoreStatements) {
    ScratchDir dir;
    auto db = openDB(dir / "t.db");
    auto ctx = Context::Background();
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE t (a INT)"));
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE r (a INT)"));
    // RAISE(ROLLBACK) ends the whole transaction inside SQLite, so the connection is back in
    // autocommit although tx has not been told to finish.
    ASSERT_TRUE(db->Exec(ctx, "CREATE TRIGGER r_rolls_back BEFORE INSERT ON r BEGIN SELECT RAISE(ROLLBACK, 'no'); END"));

    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES (1)"));
    EXPECT_FALSE(tx->Exec(ctx, "INSERT INTO r VALUES (1)"));
    auto after = tx->Exec(ctx, "INSERT INTO t VALUES (2)");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(ErrTxDone)) << after.error().Message();
    EXPECT_FALSE(tx->Prepare(ctx, "INSERT INTO t VALUES (3)"));
    EXPECT_FALSE(tx->Commit());
    // Would be 1 if the insert of 2 had slipped through in autocommit. tx is still in scope here,
    // so the connection must already have been given back before its destructor runs.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t"), 0);
    EXPECT_EQ(db->Stats().inUse, 0);
}

TEST(SQL, ImmediateTransactionTakesTheWriteLockAtBegin) {
    ScratchDir dir;
    auto a = openDB(dir / "l.db");
    // A separate DB on the same file, so the two compete for SQLite's file lock and not for a
    // pooled connection. The 50 ms timeout makes the refusal quick; the default would wait five
    // seconds.
    auto b = openDB(dir / "l.db", "?mode=rwc&_journal_mode=WAL&_txlock=immediate&_busy_timeout=50");
    auto ctx = Context::Background();
    ASSERT_TRUE(a->Exec(ctx, "CREATE TABLE t (a INT)"));
    auto tx = a->Begin(ctx);
    ASSERT_TRUE(tx);
    // Transaction a has written nothing yet, so this can be busy only because BEGIN IMMEDIATE
    // already took the write lock.
    auto other = b->Begin(ctx);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().Is(ErrBusy)) << other.error().Message();
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(b->Begin(ctx));
}

TEST(SQL, EndedContextInterruptsAndReturnsItsOwnError) {
    ScratchDir dir;
    auto db = openDB(dir / "d.db");
    auto bg = Context::Background();
    ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (a INT)"));

    // Deadline during a long statement.
    {
        auto [ctx, cancel] = Context::WithTimeout(bg, 100ms);
        auto start = std::chrono::steady_clock::now();
        int64_t n;
        auto st = db->QueryRow(ctx, kSlowQuery).Scan(n);
        ASSERT_FALSE(st);
        // The caller must get the context's own error, not SQLite's report of an interrupted
        // statement.
        EXPECT_EQ(st.error(), core::ErrDeadlineExceeded);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        cancel();
    }
    // Cancellation from another thread during a long Exec.
    {
        auto [ctx, cancel] = Context::WithCancel(bg);
        // Copies the cancel function into the thread, since before C++20 a structured binding
        // cannot be captured by name.
        std::thread t([c = cancel] {
            std::this_thread::sleep_for(100ms);
            c();
        });
        auto r = db->Exec(ctx, std::string("CREATE TABLE big AS ") + kSlowQuery);
        t.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), core::ErrCanceled);
    }
    // Already ended: nothing runs.
    {
        auto [ctx, cancel] = Context::WithCancel(bg);
        cancel();
        auto r = db->Exec(ctx, "INSERT INTO t VALUES (1)");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(core::ErrCanceled));
        EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t"), 0);
    }
    // While iterating rows.
    {
        ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (1), (2)"));
        auto [ctx, cancel] = Context::WithCancel(bg);
        auto rows = db->Query(ctx, "SELECT a FROM t");
        ASSERT_TRUE(rows);
        // One of the two rows is read before the cancellation, so the failure that follows comes
        // from the context and not from the end of the rows.
        ASSERT_TRUE(*rows->Next());
        cancel();
        auto more = rows->Next();
        ASSERT_FALSE(more);
        EXPECT_EQ(more.error(), core::ErrCanceled);
    }
    // A transaction whose context ends is rolled back; its commit gives the context's error.
    {
        auto [ctx, cancel] = Context::WithCancel(bg);
        auto tx = db->Begin(ctx);
        ASSERT_TRUE(tx);
        // Runs under the background context, so that only the transaction's own context ends. The
        // final count of 2 shows that this row was rolled back.
        ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t VALUES (3)"));
        cancel();
        auto c = tx->Commit();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), core::ErrCanceled);
    }
    // Inside one step: one row's LIKE of a 20,000-byte pattern over a 1 MiB text, which SQLite's
    // own match would take a minute for, ends with the deadline, and with a cancellation.
    {
        ASSERT_TRUE(db->Exec(bg, "CREATE TABLE s (v TEXT)"));
        ASSERT_TRUE(db->Exec(bg, "INSERT INTO s VALUES (?)", std::string(1 << 20, 'a')));
        // The text has no "b", so the match fails late at nearly every start position: about
        // 1,048,576 times 20,000, or 21 billion comparisons, within one row. A check made only
        // between rows would come too late. The pattern stays below SQLite's default limit of
        // 50,000 bytes.
        const std::string pattern = "%" + std::string(20000, 'a') + "b%";
        for (bool deadline : {true, false}) {
            SCOPED_TRACE(deadline ? "deadline" : "cancel");
            auto [ctx, cancel] = deadline ? Context::WithTimeout(bg, 200ms) : Context::WithCancel(bg);
            std::thread t([c = cancel, deadline] {
                if (deadline) return;
                std::this_thread::sleep_for(200ms);
                c();
            });
            auto start = std::chrono::steady_clock::now();
            int64_t n;
            auto st = db->QueryRow(ctx, "SELECT count(*) FROM s WHERE v LIKE ?", pattern).Scan(n);
            // Taken before the join, so the helper thread's sleep cannot lengthen the measured
            // time.
            auto took = std::chrono::steady_clock::now() - start;
            t.join();
            cancel();
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), deadline ? core::ErrDeadlineExceeded : core::ErrCanceled);
            EXPECT_LT(took, 5s);
        }
        int64_t n = -1;
        // An ordinary LIKE must still give a real answer after the interrupted ones; n starts at
        // -1, so the 0 has to come from the query.
        ASSERT_TRUE(db->QueryRow(bg, "SELECT count(*) FROM s WHERE v LIKE ?", "%aaab%").Scan(n));
        EXPECT_EQ(n, 0);
    }
    // The connection is fine afterwards.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t"), 2);
}

TEST(SQL, WaitingForTheSingleConnectionHonoursTheContext) {
    ScratchDir dir;
    auto db = openDB(dir / "p.db");
    db->SetMaxOpenConns(1);
    db->SetMaxIdleConns(1);
    auto bg = Context::Background();
    ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (a INT)"));
    // The transaction holds the pool's single connection, so the Exec below waits for the pool,
    // not for SQLite, until its deadline passes.
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx);
    {
        auto [ctx, cancel] = Context::WithTimeout(bg, 100ms);
        auto r = db->Exec(ctx, "INSERT INTO t VALUES (1)");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), core::ErrDeadlineExceeded);
        cancel();
    }
    std::thread writer([&] { EXPECT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (2)")); });
    std::this_thread::sleep_for(50ms);  // lets the writer reach its wait for the lock first
    // The transaction must go on using its connection while the writer queues for it.
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    // Must come after the commit: the writer waits without a deadline for the connection that tx
    // holds, so joining earlier would hang.
    writer.join();
    // One row from the transaction and one from the writer; the insert that timed out added
    // nothing.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM t"), 2);
    auto s = db->Stats();
    EXPECT_EQ(s.open, 1);
    EXPECT_EQ(s.inUse, 0);
}

TEST(SQL, ClosedDatabase) {
    ScratchDir dir;
    auto db = openDB(dir / "x.db");
    ASSERT_TRUE(db->Ping(Context::Background()));
    ASSERT_TRUE(db->Close());
    // Closing twice succeeds, while later work is refused with ErrDBClosed.
    ASSERT_TRUE(db->Close());
    auto r = db->Exec(Context::Background(), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDBClosed));
}
