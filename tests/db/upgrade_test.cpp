// Upgrades of databases that older builds left: the repair path of very old quarantine
// databases, a 2.0-era database with rows in every table, the at table with a UNIQUE
// constraint, and the runner's own rules (missing versions, versions applied meanwhile).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/backup.h"
#include "db/dbutil.h"
#include "helpers/paths.h"

using namespace vq;
using namespace vq::db;
using namespace vq::db::testing;
using namespace vqtest;

namespace {

// Puts a database into an old state, by hand-written SQL or with BuildAt at a chosen version,
// brings it forward through Migrate or a whole Service::Init, and reads back rows, schema and
// recorded versions. Tests that go through Init fill the file in an inner block, so their own
// handle is gone before the service opens it. Tests of the runner's rules swap the list of
// migrations with SetMigrationSource and put it back with nullptr before their first assertion,
// because a failed ASSERT leaves the test at once and would hand the swapped list to later tests.
// One test calls RepairApplies directly and needs no database.
const std::vector<std::string> kQuarantineTables = {"eh", "es", "er", "ea", "at", "script_info", "al",
                                                     "releases_stats", "incoming_statistics", "account_default_settings"};

void expectSound(sql::DB& db) {
    EXPECT_TRUE(Column(db, "PRAGMA foreign_key_check").empty());
    EXPECT_EQ(Column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Pads the number to seven digits after the letter, so id(1) is
// a0000001-1111-2222-3333-444455556666. The ids have the 8-4-4-4-12 shape of a UUID and sort in
// the order of n.
std::string id(int n) { return fmt::format("a{:07d}-1111-2222-3333-444455556666", n); }

// The directories come first because opening a file for writing does not create its parents. A
// failed ASSERT_TRUE returns from this helper only; the calling test goes on, marked as failed.
void writeMessageFile(const std::string& root, const std::string& emailId) {
    auto p = helpers::BuildFilePath(root, emailId);
    ASSERT_TRUE(p);
    std::filesystem::create_directories(helpers::DirPath(*p));
    WriteFile(*p, "Subject: x\r\n\r\nbody\r\n");
}

// False also when no path can be built from the id. The test that expects false wrote a file for
// the same id first, so there a false result does mean a removed file.
bool messageFileExists(const std::string& root, const std::string& emailId) {
    auto p = helpers::BuildFilePath(root, emailId);
    return p && Exists(*p);
}

}  // namespace

// A database from before the merged first migration: tables without the changes of the old
// migrations 0025 to 0028, so 0031 fails on it and the repair brings it forward.
TEST(Upgrade, PreMergedDatabaseTakesTheRepairPath) {
    ScratchDir dir;
    {
        auto q = OpenFile(dir / "quarantine.db");
        // The recursive query yields 0 to 24, so the database claims every version up to 24 and
        // none later. The child tables still refer to eh by the text email_id, and er holds one
        // row per recipient.
        Exec(*q, R"(
            CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL,
                is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));
            WITH RECURSIVE v(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM v WHERE n < 24)
                INSERT INTO goose_db_version (version_id, is_applied) SELECT n, 1 FROM v;
            CREATE TABLE eh (email_id VARCHAR(255) PRIMARY KEY, received_date INT, subject TEXT, size_bytes INT,
                reasons VARCHAR(255));
            CREATE TABLE es (email_id VARCHAR(255) NOT NULL, sender VARCHAR(255),
                FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE);
            CREATE TABLE er (email_id VARCHAR(255) NOT NULL, recipient VARCHAR(255),
                FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE);
            CREATE TABLE ea (email_id VARCHAR(255) NOT NULL, account_name VARCHAR(255),
                FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE);
            CREATE TABLE at (email_id VARCHAR(255) NOT NULL, name VARCHAR(255), content_type VARCHAR(255), size INT,
                FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE);
            CREATE TABLE al (account_name VARCHAR(255) PRIMARY KEY, limit_bytes INT DEFAULT -1,
                releases_limit INT DEFAULT -1, used_bytes INT);
            CREATE TABLE ast (account_name VARCHAR(255), state INT);
            CREATE TABLE releases_stats (account_name VARCHAR(255), release_time TIMESTAMP DEFAULT (strftime('%s', 'now')),
                FOREIGN KEY (account_name) REFERENCES al (account_name) ON DELETE CASCADE);
            CREATE TABLE account_default_settings (
                setting VARCHAR(255) CHECK(setting IN ('limit_bytes', 'releases_limit')) UNIQUE NOT NULL,
                int_value INTEGER NOT NULL, timestamp TIMESTAMP DEFAULT (strftime('%s', 'now')));
            INSERT INTO account_default_settings (setting, int_value) VALUES ('limit_bytes', 7), ('releases_limit', 3);
        )");
        // The first e-mail has two recipients, to be merged into one row. The second has NULL for
        // date, size and reasons, to show which defaults the upgrade fills in. The 777 in
        // used_bytes has to turn up under the column's later name.
        Exec(*q, fmt::format(R"(
            INSERT INTO eh VALUES ('{0}', 100, 'one', 10, 'spam'), ('{1}', NULL, 'two', NULL, NULL);
            INSERT INTO es VALUES ('{0}', 's1@x'), ('{1}', 's2@x');
            INSERT INTO er VALUES ('{0}', 'r1@x'), ('{0}', 'r2@x'), ('{1}', 'r3@x');
            INSERT INTO ea VALUES ('{0}', 'acc'), ('{1}', 'acc');
            INSERT INTO at VALUES ('{0}', 'a.pdf', 'application/pdf', 5);
            INSERT INTO al VALUES ('acc', 1000, 2, 777);
            INSERT INTO releases_stats (account_name) VALUES ('acc');
            INSERT INTO ast VALUES ('acc', 1);
        )", id(1), id(2)));
    }

    Service svc;
    ASSERT_TRUE(svc.Init(dir.path()));
    auto& q = *svc.QuarantineDB();
    EXPECT_EQ(Int(q, "SELECT max(version_id) FROM goose_db_version"), 36);
    // Versions 25 to 28 get no row at all: after 24 the table goes straight on to 29. Sorting by
    // id rather than by version also checks the order in which they were recorded.
    EXPECT_EQ(Column(q, "SELECT version_id FROM goose_db_version WHERE version_id > 24 ORDER BY id"),
              (std::vector<std::string>{"29", "30", "31", "32", "33", "34", "35", "36"}));
    // In SQL, joining a NULL with || makes the whole string NULL, so a NULL left in one of these
    // columns would fail the comparison. The second e-mail shows the replacements: 0 for size, 0
    // for date and 'not provided' for reasons.
    EXPECT_EQ(Column(q, "SELECT id_int || ' ' || email_id || ' ' || size_bytes || ' ' || received_date || ' ' || reasons FROM eh ORDER BY id_int"),
              (std::vector<std::string>{"1 " + id(1) + " 10 100 spam", "2 " + id(2) + " 0 0 not provided"}));
    // Three recipient rows become two: r1@x and r2@x share the first e-mail and are joined with a
    // comma, and r3@x stands alone. The order follows the new integer key, not the text id.
    EXPECT_EQ(Column(q, "SELECT recipients FROM er ORDER BY eh_id_int"), (std::vector<std::string>{"r1@x,r2@x", "r3@x"}));
    EXPECT_EQ(Column(q, "SELECT sender FROM es ORDER BY eh_id_int"), (std::vector<std::string>{"s1@x", "s2@x"}));
    EXPECT_EQ(Int(q, "SELECT count(*) FROM ea"), 2);
    EXPECT_EQ(Int(q, "SELECT count(*) FROM at"), 1);
    // The old table had no incoming_filtration_enabled, which arrives as -1, while 1000 and 2 are
    // carried over and the old used_bytes value of 777 is read from used_bytes_out.
    EXPECT_EQ(Text(q, "SELECT limit_bytes || ',' || releases_limit || ',' || incoming_filtration_enabled || ',' || used_bytes_out FROM al"),
              "1000,2,-1,777");
    // The row refers to al with ON DELETE CASCADE, so it would be lost if the upgrade deleted the
    // account on the way.
    EXPECT_EQ(Int(q, "SELECT count(*) FROM releases_stats"), 1);
    // The repair adds the incoming-filtration default as 0; the old defaults stay.
    EXPECT_EQ(Column(q, "SELECT setting || '=' || int_value FROM account_default_settings ORDER BY setting"),
              (std::vector<std::string>{"incoming_filtration_enabled=0", "limit_bytes=7", "releases_limit=3"}));
    // The old ast table held a row, and it goes together with its data. Looking in sqlite_master
    // finds tables and indexes alike, so one count covers both names.
    EXPECT_EQ(Int(q, "SELECT count(*) FROM sqlite_master WHERE name IN ('ast', 'ast_name_idx')"), 0);
    EXPECT_EQ(Int(q, "SELECT count(*) FROM pragma_table_info('eh') WHERE name = 'direction'"), 0);
    expectSound(q);
    // After a successful Init the directory holds the .done marker, and no copy of the database is
    // left under the _bkp_ name.
    EXPECT_TRUE(Exists(dir / "2.2.9-1.done"));
    EXPECT_FALSE(Exists(dir / "quarantine.db_bkp_2.2.9-1"));
}

// A database of the 2.0 schema (version 30) with rows in every table, incoming mail with
// message files, child rows that name no e-mail and NULLs in columns that become NOT NULL.
TEST(Upgrade, FromVersion30KeepsRowsAndRemovesIncomingMail) {
    ScratchDir dir;
    const std::string root = dir.path();
    {
        auto q = OpenFile(dir / "quarantine.db");
        BuildAt(*q, kQuarantineSet, 30);
        // No eh row is ever inserted for this id, yet es, er, ea, at and script_info each get a
        // row with it. The upgrade has to drop these five rows, since the new tables refer to eh
        // by a number that an orphan cannot have.
        const std::string orphan = id(99);
        // Foreign keys off: older builds left child rows that name no e-mail.
        Exec(*q, fmt::format(R"(
            PRAGMA foreign_keys = OFF;
            INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, direction) VALUES
                ('{0}', 101, 'out one', 11, 'spam', 1),
                ('{2}', 103, 'in one', 13, 'spam', 2),
                ('{1}', 102, 'out two', 12, 'virus', 0),
                ('{3}', 104, 'in two', 14, 'spam', 2);
            INSERT INTO es VALUES ('{0}', 's0'), ('{1}', 's1'), ('{2}', 's2'), ('{3}', 's3'), ('{4}', 'so');
            INSERT INTO er VALUES ('{0}', 'r1@x'), ('{0}', 'r2@x'), ('{1}', 'r3@x'), ('{2}', 'r4@x'), ('{4}', 'ro');
            INSERT INTO ea VALUES ('{0}', 'acc1'), ('{1}', 'acc2'), ('{2}', 'acc1'), ('{3}', 'acc1'), ('{4}', 'acc1');
            INSERT INTO at VALUES ('{0}', 'a.pdf', 'application/pdf', 1), ('{0}', 'b.pdf', 'application/pdf', 2),
                ('{2}', 'c.pdf', 'application/pdf', 3), ('{4}', 'o.pdf', 'application/pdf', 4);
            INSERT INTO script_info VALUES ('{0}', 'hdr0', 'd0', '/p0'), ('{2}', 'hdr2', 'd2', '/p2'), ('{4}', 'ho', 'do', '/po');
            INSERT INTO al (account_name, limit_bytes, releases_limit, incoming_filtration_enabled, used_bytes_out, used_bytes_in)
                VALUES ('acc1', NULL, NULL, NULL, NULL, 5), ('acc2', 500, 3, 1, 12, 0);
            INSERT INTO releases_stats (account_name, release_time) VALUES ('acc1', 1), ('acc1', 2), ('acc2', 3);
            INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES ('acc1', 'x.org', 1, 2), ('acc2', 'y.org', 3, 4);
            UPDATE account_default_settings SET int_value = 42 WHERE setting = 'limit_bytes';
        )", id(1), id(2), id(3), id(4), orphan));
    }
    // All four e-mails get a file before Init, the incoming ones, id(3) and id(4), as well as the
    // outgoing ones, so that the checks below can tell a selective removal from one that takes
    // everything or nothing.
    for (int i = 1; i <= 4; ++i) writeMessageFile(root, id(i));

    Service svc;
    ASSERT_TRUE(svc.Init(root));
    auto& q = *svc.QuarantineDB();
    EXPECT_EQ(Int(q, "SELECT max(version_id) FROM goose_db_version"), 36);
    // How the old rows shrink: es and ea lose two incoming rows and the orphan, 5 to 2. er loses
    // one incoming row and the orphan, and two recipients merge, again 5 to 2. at goes from 4 to 2
    // and script_info from 3 to 1. The account tables keep all their rows.
    std::map<std::string, int64_t> want = {{"eh", 2}, {"es", 2}, {"er", 2}, {"ea", 2}, {"at", 2}, {"script_info", 1},
                                           {"al", 2}, {"releases_stats", 3}, {"incoming_statistics", 2},
                                           {"account_default_settings", 3}};
    EXPECT_EQ(Counts(q, kQuarantineTables), want);
    // Outgoing mail keeps its numbering (in the order of the old rows) and all of its rows.
    EXPECT_EQ(Column(q, "SELECT id_int || ' ' || email_id FROM eh ORDER BY id_int"),
              (std::vector<std::string>{"1 " + id(1), "3 " + id(2)}));
    // The keys here are 1 and 3, because id(3) was inserted between id(1) and id(2) and took
    // number 2. Child rows must follow that numbering, not the digits inside the text id.
    EXPECT_EQ(Column(q, "SELECT recipients FROM er ORDER BY eh_id_int"), (std::vector<std::string>{"r1@x,r2@x", "r3@x"}));
    EXPECT_EQ(Column(q, "SELECT name FROM at ORDER BY name"), (std::vector<std::string>{"a.pdf", "b.pdf"}));
    // The rows of the incoming e-mail and of the orphan are gone, so the query without a WHERE has
    // exactly one row to read.
    EXPECT_EQ(Text(q, "SELECT script_header || script_domain || script_path FROM script_info"), "hdr0d0/p0");
    // The NULLs of acc1 become -1 for the three settings and 0 for the used bytes. acc2 had real
    // values, 500, 3, 1 and 12, and they must pass through untouched.
    EXPECT_EQ(Column(q, "SELECT account_name || ':' || limit_bytes || ',' || releases_limit || ',' || incoming_filtration_enabled || ',' || used_bytes_out FROM al ORDER BY account_name"),
              (std::vector<std::string>{"acc1:-1,-1,-1,0", "acc2:500,3,1,12"}));
    // The 42 was set by hand over the default, so a migration that wrote the defaults again would
    // show up here.
    EXPECT_EQ(Text(q, "SELECT int_value FROM account_default_settings WHERE setting = 'limit_bytes'"), "42");
    expectSound(q);

    // The message files of the deleted incoming mail are gone, the others stay.
    EXPECT_TRUE(messageFileExists(root, id(1)));
    EXPECT_TRUE(messageFileExists(root, id(2)));
    // Deleting the eh rows alone would leave these files behind; Init has to remove them from the
    // disk as well.
    EXPECT_FALSE(messageFileExists(root, id(3)));
    EXPECT_FALSE(messageFileExists(root, id(4)));

    // Ids are never handed out twice: the next one is above every id the table ever had.
    auto r = q.Exec(Bg(), "INSERT INTO eh (email_id, size_bytes, received_date) VALUES ('new', 1, 1)");
    ASSERT_TRUE(r);
    // Ids 1 to 4 were used and 4 has been deleted. Without AUTOINCREMENT SQLite would go on from
    // the largest id still present, 3, and hand out 4 again. The result 5 shows that the sequence
    // survived the rebuild of the table.
    EXPECT_EQ(r->LastInsertId(), 5);
    // And the cascades hold on the upgraded tables.
    Exec(q, "DELETE FROM eh WHERE id_int = 1");
    // What remains belongs to the e-mail with id_int 3, which has a sender, a recipient row and an
    // account but no attachment and no script_info. The row 'new' has no children and so adds
    // nothing to the counts.
    EXPECT_EQ(Counts(q, {"es", "er", "ea", "at", "script_info"}),
              (std::map<std::string, int64_t>{{"es", 1}, {"er", 1}, {"ea", 1}, {"at", 0}, {"script_info", 0}}));
    Exec(q, "DELETE FROM al WHERE account_name = 'acc1'");
    // acc1 had the releases at times 1 and 2, and both go with the account. The one left is that
    // of acc2.
    EXPECT_EQ(Int(q, "SELECT count(*) FROM releases_stats"), 1);
}

// Some databases got an at table with a UNIQUE constraint; 0034 rebuilds it without one and
// skips the rows that cannot be copied.
TEST(Upgrade, Migration0034RebuildsUniqueAttachments) {
    ScratchDir dir;
    auto q = OpenFile(dir / "quarantine.db");
    // Stopping at 33 leaves 0034 as the next migration to run, so the table swapped in below is
    // the one it finds.
    BuildAt(*q, kQuarantineSet, 33);
    // The first eh row of the new database gets id_int 1, which the attachments name. The 'lost'
    // row has a NULL key, which neither UNIQUE nor the foreign key rejects in SQLite, so the old
    // table accepts it.
    Exec(*q, R"(
        DROP TABLE at;
        CREATE TABLE at (eh_id_int INTEGER, name VARCHAR(255), content_type VARCHAR(255), size INT,
            UNIQUE (eh_id_int, name), FOREIGN KEY (eh_id_int) REFERENCES eh (id_int) ON DELETE CASCADE);
        INSERT INTO eh (email_id, size_bytes, received_date, direction) VALUES ('e1', 1, 1, 1);
        INSERT INTO at VALUES (1, 'a', 't', 1), (1, 'b', 't', 2), (NULL, 'lost', 't', 3);
    )");
    auto st = Migrate(Bg(), *q, kQuarantineSet);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Column(*q, "SELECT name FROM at ORDER BY name"), (std::vector<std::string>{"a", "b"}));
    // sqlite_master keeps the text of each CREATE statement, so a constraint that had survived the
    // rebuild would be found in it.
    EXPECT_EQ(Int(*q, "SELECT count(*) FROM sqlite_master WHERE name = 'at' AND sql LIKE '%UNIQUE%'"), 0);
    // Dropping a table drops its indexes too, so the rebuild has to create this one for the new
    // table.
    EXPECT_EQ(Int(*q, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_at_eh_id_int'"), 1);
    Exec(*q, "INSERT INTO at VALUES (1, 'a', 't', 1)");  // two attachments of one name are fine now
    expectSound(*q);
}

TEST(Upgrade, ActivityMonitorWhiteListGetsWho) {
    ScratchDir dir;
    auto am = OpenFile(dir / "am.db");
    BuildAt(*am, kAMSet, 8);
    // One domain and one account entry, on different lists, show that the value of who depends on
    // neither the type nor the list: both must come out as 'sender'.
    Exec(*am, "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('domain', 'x.org', 1), ('account', 'a', 2)");
    ASSERT_TRUE(Migrate(Bg(), *am, kAMSet));
    EXPECT_EQ(Column(*am, "SELECT who FROM so_white_black_list"), (std::vector<std::string>{"sender", "sender"}));
    // This set records its versions in a table of its own, am_goose_db_version, not in the
    // goose_db_version of the quarantine database.
    EXPECT_EQ(Int(*am, "SELECT max(version_id) FROM am_goose_db_version"), 11);
}

// The sums of a verdict read the index alone, and the rows of a version-9 database keep their
// counts through the change of indexes.
TEST(Upgrade, ActivityMonitorCountsAreSummedFromTheIndex) {
    ScratchDir dir;
    auto am = OpenFile(dir / "am.db");
    BuildAt(*am, kAMSet, 9);
    Exec(*am, "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('a', 10, 2, 0), ('a', 20, 0, 3)");
    ASSERT_TRUE(Migrate(Bg(), *am, kAMSet));
    // Both rows are later than 5, so the sum is 2 + 0 ham and 0 + 3 spam, 5 together.
    EXPECT_EQ(Int(*am, "SELECT SUM(ham_count) + SUM(spam_count) FROM so_stats WHERE so_id = 'a' AND timestamp > 5"), 5);
    auto rows = am->Query(Bg(), "EXPLAIN QUERY PLAN SELECT COALESCE(SUM(ham_count), 0), COALESCE(SUM(spam_count), 0) "
                                "FROM so_stats WHERE so_id = 'a' AND timestamp > 5");
    ASSERT_TRUE(rows);
    std::string plan;
    // Next gives a result that holds a flag: a failed step ends the loop through its condition, a
    // false flag through the break. Column 3 of EXPLAIN QUERY PLAN is the readable description of
    // the step.
    while (auto more = rows->Next()) {
        if (!*more) break;
        plan += rows->Text(3) + "\n";
    }
    // SQLite writes COVERING INDEX only when the index holds every column the query needs and the
    // table itself is not read. An index on so_id and timestamp without the counts would not pass.
    EXPECT_NE(plan.find("COVERING INDEX so_stats_so_id_ts_counts_idx"), std::string::npos) << plan;
}

// An upgrade in the hour after a midnight fold finds yesterday's hour 23 raw and already in the
// daily rows: the marks keep the next fold from counting it again. Without yesterday's daily rows
// (no fold ran) nothing is marked, and the next fold counts those rows.
TEST(Upgrade, ActivityMonitorMarksTheRawRowsAMidnightFoldKept) {
    for (bool folded : {true, false}) {
        SCOPED_TRACE(folded ? "after the midnight fold" : "no fold since yesterday");
        ScratchDir dir;
        auto am = OpenFile(dir / "am.db");
        BuildAt(*am, kAMSet, 10);
        // The first row lies 60 seconds before midnight UTC, at 23:59 yesterday and so within hour
        // 23. The second dates from 1970, far outside that hour.
        Exec(*am, "INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES "
                  "('a', CAST(strftime('%s', 'now', 'start of day') AS INTEGER) - 60, 1), ('a', 5, 1)");
        // A daily row for yesterday is the only difference between the two rounds, and so all that
        // the migration can go by to tell that a fold has run.
        if (folded)
            Exec(*am, "INSERT INTO so_accounts_stat_daily (id, day, ham_count_by_senders) VALUES ('a', date('now', '-1 day'), 1)");
        ASSERT_TRUE(Migrate(Bg(), *am, kAMSet));
        EXPECT_EQ(Int(*am, "SELECT value FROM so_aggregation_marks WHERE name = 'kept_to'"),
                  Int(*am, "SELECT CAST(strftime('%s', 'now', 'start of day') AS INTEGER)"));
        // The marked span is one hour long: with kept_to at today's 00:00, kept_from is
        // yesterday's 23:00. Both marks are set whether or not a fold ran.
        EXPECT_EQ(Int(*am, "SELECT value FROM so_aggregation_marks WHERE name = 'kept_to'") -
                      Int(*am, "SELECT value FROM so_aggregation_marks WHERE name = 'kept_from'"),
                  3600);
        // This mark alone tells the two cases apart. After a fold it is 2, which takes in both raw
        // rows inserted above, and without one it is 0, which takes in no row.
        EXPECT_EQ(Int(*am, "SELECT value FROM so_aggregation_marks WHERE name = 'kept_upto_id'"), folded ? 2 : 0);
        EXPECT_EQ(Int(*am, "SELECT value FROM so_aggregation_marks WHERE name = 'daily_version'"), 0);
    }
}

TEST(Upgrade, MissingVersionStopsBeforeAnythingRuns) {
    ScratchDir dir;
    auto q = OpenFile(dir / "quarantine.db");
    BuildAt(*q, kQuarantineSet, 33);
    // Leaves a gap below the current version: 33 is recorded but 31 is not. Running 0031 now would
    // apply it after later migrations that may build on it, so the runner must refuse.
    Exec(*q, "DELETE FROM goose_db_version WHERE version_id = 31");
    auto st = Migrate(Bg(), *q, kQuarantineSet);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("found 1 missing migrations before current version 33"), std::string::npos)
        << st.error().Message();
    // Still 33: the pending migrations above it did not run either.
    EXPECT_EQ(Int(*q, "SELECT max(version_id) FROM goose_db_version"), 33);
}

// Two processes may migrate at once: a version that the other one recorded meanwhile is skipped.
TEST(Upgrade, VersionAppliedMeanwhileIsSkipped) {
    ScratchDir dir;
    auto db = OpenFile(dir / "x.db");
    SetMigrationSource([](std::string_view) -> core::Result<std::vector<Migration>> {
        Migration one;
        one.version = 1;
        one.name = "0001_one.sql";
        one.upSQL = "CREATE TABLE one (a INT);";
        // Plays the other process: while migration 1 is being applied, its hook records version 2.
        // The runner made its plan before that, so it has to look at the version table again when
        // it comes to version 2.
        one.beforeUp = [](const core::Context& ctx, sql::Tx& tx) -> core::Status {
            VQ_TRY(tx.Exec(ctx, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (2, 1)"));
            return core::Ok();
        };
        Migration two;
        two.version = 2;
        two.name = "0002_two.sql";
        // The table does not exist, so this statement would fail if it ran. That Migrate succeeds
        // is the proof that version 2 was skipped.
        two.upSQL = "INSERT INTO nosuch VALUES (1);";
        return std::vector<Migration>{one, two};
    });
    auto st = Migrate(Bg(), *db, "other");
    SetMigrationSource(nullptr);
    ASSERT_TRUE(st) << st.error().Message();
    // In order of insertion: the base row 0, then 2 from the hook, then 1, which is recorded only
    // after its hook has run. 2 appears once, so the skipped version is not recorded a second
    // time.
    EXPECT_EQ(Column(*db, "SELECT version_id FROM goose_db_version ORDER BY id"), (std::vector<std::string>{"0", "2", "1"}));
}

TEST(Upgrade, FailingStatementNamesMigrationAndStatement) {
    ScratchDir dir;
    auto db = OpenFile(dir / "x.db");
    SetMigrationSource([](std::string_view) -> core::Result<std::vector<Migration>> {
        // The first two statements succeed and the third fails, so there is work to roll back and
        // a statement behind the failing one that must not run. The Down part is there to show
        // that it stays out of the run.
        auto m = ParseSQLMigration("0001_bad.sql", "-- +goose Up\nCREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\n"
                                                   "INSERT INTO nosuch VALUES (2);\nCREATE TABLE u (b INT);\n-- +goose Down\nDROP TABLE t;\n");
        if (!m) return core::Fail(m.error());
        return std::vector<Migration>{*m};
    });
    auto st = Migrate(Bg(), *db, "other");
    SetMigrationSource(nullptr);
    ASSERT_FALSE(st);
    // The message quotes only the failing statement, with its semicolon, and not the whole script.
    EXPECT_EQ(st.error().Message(),
              "ERROR 0001_bad.sql: failed to run SQL migration: failed to execute SQL query "
              "\"INSERT INTO nosuch VALUES (2);\": no such table: nosuch");
    EXPECT_TRUE(st.error().Is(sql::ErrGeneric));
    // The whole migration rolled back, its version not recorded.
    EXPECT_EQ(Int(*db, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
    // The base row 0 stays, since it does not belong to the migration that was rolled back.
    EXPECT_EQ(Int(*db, "SELECT max(version_id) FROM goose_db_version"), 0);
}

TEST(Upgrade, RepairOnlyForSchemaErrorsOf0031And0032) {
    // Cancelled at once, this context stands for a run that was stopped from outside; the other
    // cases use the live one from Bg().
    auto [ended, cancel] = core::Context::WithCancel(Bg());
    cancel();
    struct Case {
        const char* name;
        int code;
        bool ended;
        bool repair;
    };
    // Repair needs three things together: one of the two migrations, the code SQLITE_ERROR, which
    // SQLite gives for a missing table or column, and a context that is still live. The other
    // codes, such as a lock, a full disk or lack of memory, say nothing about the schema, so they
    // must not start a repair.
    for (const Case& c : std::vector<Case>{
             {"0031_drop_smpt_fields.sql", SQLITE_ERROR, false, true},
             {"0032_eh_add_int_id.sql", SQLITE_ERROR, false, true},
             {"0032_eh_add_int_id.sql", SQLITE_ERROR, true, false},  // the context has ended
             {"0033_use_int_id.sql", SQLITE_ERROR, false, false},
             {"0031_drop_smpt_fields.sql", SQLITE_BUSY, false, false},
             {"0031_drop_smpt_fields.sql", SQLITE_LOCKED, false, false},
             {"0031_drop_smpt_fields.sql", SQLITE_FULL, false, false},
             {"0031_drop_smpt_fields.sql", SQLITE_IOERR, false, false},
             {"0031_drop_smpt_fields.sql", SQLITE_NOMEM, false, false},
             {"0031_drop_smpt_fields.sql", SQLITE_INTERRUPT, false, false},
             {"0031_drop_smpt_fields.sql", 0, false, false},
         }) {
        MigrationFailure f{0, c.name, c.code};
        EXPECT_EQ(RepairApplies(f, c.ended ? ended : Bg()), c.repair) << c.name << " " << c.code << " " << c.ended;
    }
}

// A build whose migrations end before the release claims opens a database that this one
// migrated, and its deletes still take an e-mail's claim along.
TEST(Upgrade, OlderBuildOpensADatabaseWithReleaseClaims) {
    ScratchDir dir;
    {
        Service svc;
        ASSERT_TRUE(svc.Init(dir.path()));
        auto& q = *svc.QuarantineDB();
        Exec(q, "INSERT INTO eh (email_id, size_bytes, received_date) VALUES ('x', 1, 1)");
        // Taking id_int from eh with a SELECT ties the claim to the e-mail just inserted without
        // the test having to know its number.
        Exec(q, "INSERT INTO release_claims (eh_id_int, delivered, owner_host, owner_pid, owner_start, owner_instance, "
                "claimed_at) SELECT id_int, 1, 'h', 1, 1, 'i', 1 FROM eh");
    }
    // Removes everything above 35 from the real list, which leaves this build ignorant of a
    // version the database already has. Init must accept a recorded version higher than any it
    // knows.
    SetMigrationSource([](std::string_view set) -> core::Result<std::vector<Migration>> {
        auto all = VQ_TRY(EmbeddedMigrations(set));
        std::erase_if(all, [](const Migration& m) { return m.version > 35; });
        return all;
    });
    Service svc;
    auto st = svc.Init(dir.path());
    SetMigrationSource(nullptr);
    ASSERT_TRUE(st) << st.error().Message();
    auto& q = *svc.QuarantineDB();
    // The recorded version stays at 36; the older build does not take it back.
    EXPECT_EQ(Int(q, "SELECT max(version_id) FROM goose_db_version"), 36);
    Exec(q, "DELETE FROM eh WHERE email_id = 'x'");
    // The DELETE names eh alone, so the claim goes by what the schema in the file says, which
    // works for a build that knows nothing of the table.
    EXPECT_EQ(Int(q, "SELECT count(*) FROM release_claims"), 0);
}
