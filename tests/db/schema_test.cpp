// The schemas as a fresh start leaves them: tables, columns, indexes, keys, seeds, and the
// constraints that the rest of the service relies on.
#include <gtest/gtest.h>

#include "db/backup.h"
#include "db/dbutil.h"

using namespace vq;
using namespace vq::db;
using namespace vq::db::testing;
using namespace vqtest;

namespace {

// "name TYPE [nn] [pk] [=default]" per column.
using Columns = std::vector<std::string>;

std::string describeColumns(sql::DB& db, const std::string& table) {
    std::string out;
    // NOTNULL is an SQLite keyword, so the column of that name has to be quoted. Ordering by cid
    // makes the position of a column part of what is compared: two swapped columns give a
    // different text.
    auto rows = db.Query(Bg(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", table);
    EXPECT_TRUE(rows);
    while (*rows->Next()) {
        // The space is written even when a column has no declared type, which is why the
        // sqlite_sequence entries further down end in one.
        std::string line = rows->Text(0) + " " + rows->Text(1);
        if (rows->Int64(2)) line += " nn";
        // pk holds the column's place in the primary key, counted from 1, and 0 outside it. A key
        // over several columns would therefore mark each of them, without telling their order.
        if (rows->Int64(4)) line += " pk";
        // The default comes back as the text of its SQL expression, not as a value: a string keeps
        // its quotes and a function call stays a call. The reasons column of eh thus reads
        // "reasons VARCHAR(255) nn ='not provided'". A column without a default has NULL here.
        if (!rows->IsNull(3)) line += " =" + rows->Text(3);
        out += line + "\n";
    }
    return out;
}

// Ends every line with a newline, the last included, just as describeColumns does; without that
// the two texts could not be equal.
std::string joinLines(const Columns& cs) {
    std::string s;
    for (const auto& c : cs) s += c + "\n";
    return s;
}

// "index table col[,col...]" for every index that is not SQLite's own.
std::set<std::string> describeIndexes(sql::DB& db) {
    std::set<std::string> out;
    // The inner query sorts by seqno before group_concat joins the names, so a key over several
    // columns reads in index order, as in "so_stats so_id,timestamp,ham_count,spam_count". The
    // filter on sqlite_ names drops the indexes that SQLite makes for PRIMARY KEY and UNIQUE
    // clauses. Whether an index is unique is not part of the text, so a change of that alone has
    // to be caught by the tests that insert duplicates.
    for (const auto& line : Column(db,
                                   "SELECT m.name || ' ' || m.tbl_name || ' ' || "
                                   "(SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                                   "FROM sqlite_master m WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%'"))
        out.insert(line);
    return out;
}

// "table.from -> parent(to) on_delete" for every foreign key.
std::set<std::string> describeForeignKeys(sql::DB& db) {
    std::set<std::string> out;
    for (const auto& line : Column(db,
                                   "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '(' || f.\"to\" || ') ' || f.on_delete "
                                   "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table'"))
        out.insert(line);
    return out;
}

// expectTables compares the table names in both directions, so a migration that adds or drops a
// table must change this map too. Types and defaults are matched letter by letter: INT and INTEGER
// differ here. The marks show what is declared, which is why eh.id_int has pk but no nn, although
// a rowid alias never holds NULL.
const std::map<std::string, Columns> kQuarantineTables = {
    {"eh",
     {"id_int INTEGER pk", "email_id VARCHAR(255)", "size_bytes INT nn", "received_date INT nn", "subject TEXT",
      "reasons VARCHAR(255) nn ='not provided'"}},
    {"es", {"eh_id_int INTEGER nn", "sender VARCHAR(255)"}},
    {"er", {"eh_id_int INTEGER nn", "recipients VARCHAR(2048)"}},
    {"ea", {"eh_id_int INTEGER nn", "account_name VARCHAR(255)"}},
    {"at", {"eh_id_int INTEGER nn", "name VARCHAR(255)", "content_type VARCHAR(255)", "size INT"}},
    {"script_info",
     {"eh_id_int INTEGER nn", "script_header VARCHAR(255)", "script_domain VARCHAR(255)", "script_path VARCHAR(255)"}},
    {"al",
     {"account_name VARCHAR(255) pk", "limit_bytes INT nn =-1", "releases_limit INT nn =-1",
      "incoming_filtration_enabled INT nn =-1", "used_bytes_out INT nn =0"}},
    {"releases_stats", {"account_name VARCHAR(255)", "release_time TIMESTAMP =strftime('%s', 'now')"}},
    {"release_claims",
     {"eh_id_int INTEGER nn", "delivered INT nn =0", "owner_host VARCHAR(255) nn", "owner_pid INT nn",
      "owner_start INT nn", "owner_instance VARCHAR(255) nn", "claimed_at INT nn"}},
    {"incoming_statistics",
     {"id SERIAL pk", "account_name VARCHAR(255) nn", "domain_name VARCHAR(255) nn", "reject INT nn", "no_action INT nn",
      "created_at TIMESTAMP =CURRENT_TIMESTAMP"}},
    {"account_default_settings",
     {"setting VARCHAR(255) nn", "int_value INTEGER nn", "timestamp TIMESTAMP =strftime('%s', 'now')"}},
    {"goose_db_version",
     {"id INTEGER pk", "version_id INTEGER nn", "is_applied INTEGER nn", "tstamp TIMESTAMP =datetime('now')"}},
    {"sqlite_sequence", {"name ", "seq "}},
};

// Compared as a whole set, so an extra index fails the test just as a missing one does. The order
// of the entries does not matter.
const std::set<std::string> kQuarantineIndexes = {
    "eh_id_int_idx eh id_int",      "eh_email_id_idx eh email_id", "eh_rcv_date_idx eh received_date",
    "es_id_idx es eh_id_int",       "es_sender_idx es sender",     "er_id_idx er eh_id_int",
    "ea_id_idx ea eh_id_int",       "ea_account_idx ea account_name", "at_id_idx at eh_id_int",
    "script_info_id_idx script_info eh_id_int", "al_name_idx al account_name",
    "releases_stats_account_name releases_stats account_name",
};

// Two parents: the rows about one e-mail hang from eh, and the release times hang from al. All of
// them go with their parent, which QuarantineConstraintsAndCascades tries out for most of these
// tables.
const std::set<std::string> kQuarantineForeignKeys = {
    "es.eh_id_int -> eh(id_int) CASCADE",          "er.eh_id_int -> eh(id_int) CASCADE",
    "ea.eh_id_int -> eh(id_int) CASCADE",          "at.eh_id_int -> eh(id_int) CASCADE",
    "script_info.eh_id_int -> eh(id_int) CASCADE", "releases_stats.account_name -> al(account_name) CASCADE",
    "release_claims.eh_id_int -> eh(id_int) CASCADE",
};

// The shape shared by the hourly and daily statistics tables, which differ only in the name and
// type of their second column: aggregate("day", "DATE") puts "day DATE nn" there.
Columns aggregate(const char* timeCol, const char* type) {
    return {"id VARCHAR(255) nn",
            std::string(timeCol) + " " + type + " nn",
            "ham_count_by_senders INTEGER =0",
            "spam_count_by_senders INTEGER =0",
            "ham_count_by_recipients INTEGER =0",
            "spam_count_by_recipients INTEGER =0"};
}

// Fourteen tables written out and eight built by the loop below, 22 in all. The exact type matters
// beyond its spelling: so_stats has an INTEGER key, which SQLite fills in when it is left out,
// while the INT key of so_sync is an ordinary column that gets no number by itself.
std::map<std::string, Columns> amTables() {
    std::map<std::string, Columns> t = {
        {"so_accounts", {"id VARCHAR(255) pk", "account_name VARCHAR(255)", "limits INTEGER =-1"}},
        {"so_domains", {"id VARCHAR(255) pk", "account_id VARCHAR(255)", "domain_name VARCHAR(255)", "limits INTEGER =-1"}},
        {"so_sender_emails",
         {"id VARCHAR(255) pk", "account_id VARCHAR(255)", "domain_id VARCHAR(255)", "sender_email VARCHAR(255)",
          "limits INTEGER =-1"}},
        {"so_scripts", {"id VARCHAR(255) pk", "account_id VARCHAR(255)", "script_name VARCHAR(255)", "limits INTEGER =-1"}},
        {"so_stats",
         {"id INTEGER pk", "so_id VARCHAR(255) nn", "timestamp TIMESTAMP =strftime('%s', 'now')", "ham_count INTEGER =0",
          "spam_count INTEGER =0"}},
        {"so_server_settings",
         {"id INTEGER pk", "updated TIMESTAMP =strftime('%s', 'now')", "account_limit INTEGER", "domain_limit INTEGER",
          "sender_email_limit INTEGER", "script_limit INTEGER", "limit_mode INTEGER =1"}},
        {"so_rate_limited", {"so_id VARCHAR(255) nn", "timestamp TIMESTAMP =strftime('%s', 'now')"}},
        {"so_white_black_list",
         {"id INTEGER pk", "so_type VARCHAR(32)", "so_name VARCHAR(255) nn",
          "expiration_date TIMESTAMP =strftime('%s', '2030-01-01 00:00:00')", "list_type INTEGER nn",
          "who VARCHAR(16) nn ='sender'"}},
        {"so_sync", {"id INT pk", "action_name VARCHAR(255)", "timestamp TIMESTAMP =strftime('%s', 'now')"}},
        {"so_aggregation_marks", {"name VARCHAR(64) pk", "value INTEGER nn =0"}},
        {"script_message_tracking",
         {"mta_id TEXT", "script_name TEXT nn", "account_name VARCHAR(255) nn", "spam INT =0", "ham INT =0",
          "created_at TIMESTAMP =CURRENT_TIMESTAMP", "updated_at TIMESTAMP =CURRENT_TIMESTAMP"}},
        {"script_message_tracking_hourly",
         {"datetime DATETIME nn", "account_name VARCHAR(255) nn", "script_name TEXT nn", "ham_count INTEGER =0",
          "spam_count INTEGER =0", "pushed INTEGER =0"}},
        {"am_goose_db_version",
         {"id INTEGER pk", "version_id INTEGER nn", "is_applied INTEGER nn", "tstamp TIMESTAMP =datetime('now')"}},
        {"sqlite_sequence", {"name ", "seq "}},
    };
    // Each kind gives two tables, so "accounts" adds so_accounts_stat_hourly and
    // so_accounts_stat_daily. The same four kinds are spelled out again in amIndexes and in the
    // tests below, and a fifth would have to be added in each place.
    for (const char* kind : {"accounts", "domains", "scripts", "sender_emails"}) {
        t[std::string("so_") + kind + "_stat_hourly"] = aggregate("datetime", "DATETIME");
        t[std::string("so_") + kind + "_stat_daily"] = aggregate("day", "DATE");
    }
    return t;
}

// The names are the schema's own and follow no single pattern, so they are listed as they are.
// That some of these indexes are unique can't be read from the strings; ActivityMonitorConstraints
// shows it by inserting duplicates.
std::set<std::string> amIndexes() {
    std::set<std::string> s = {
        "so_accounts_name_idx so_accounts account_name",
        "so_domains_name_idx so_domains domain_name",
        "so_domains_acc_id_idx so_domains account_id",
        "so_emails_name_idx so_sender_emails sender_email",
        "so_emails_acc_id_idx so_sender_emails account_id",
        "so_emails_domain_id_idx so_sender_emails domain_id",
        "so_scripts_name_ids so_scripts script_name",
        "so_scripts_acc_id_idx so_scripts account_id",
        "so_stat_ts_idx so_stats timestamp",
        "so_stats_so_id_ts_counts_idx so_stats so_id,timestamp,ham_count,spam_count",
        "so_wbl_so_type so_white_black_list so_type",
        "so_wbl_so_name so_white_black_list so_name",
        "so_wbl_list_type so_white_black_list list_type",
        "so_wbl_expiration_date so_white_black_list expiration_date",
        "so_wbl_who so_white_black_list who",
        "idx_tracking_script_name script_message_tracking script_name",
        "idx_tracking_created_at script_message_tracking created_at",
        "idx_script_mta script_message_tracking script_name,mta_id",
        "idx_script_tracking_hourly_unique script_message_tracking_hourly datetime,account_name,script_name",
    };
    for (const char* kind : {"accounts", "domains", "scripts", "sender_emails"})
        for (const char* per : {"hourly", "daily"}) {
            // For "accounts" and "hourly" this gives the entry "so_accounts_stat_hourly_id
            // so_accounts_stat_hourly id": the index is named after its table with _id added, and
            // covers the id column alone.
            std::string t = std::string("so_") + kind + "_stat_" + per;
            s.insert(t + "_id " + t + " id");
        }
    return s;
}

// Checks the set of names first and then the columns of each wanted table. The checks are not
// fatal, so one run reports every table that differs; a missing table is reported twice, by its
// name and by its empty column list.
void expectTables(sql::DB& db, const std::map<std::string, Columns>& want) {
    std::set<std::string> names;
    for (const auto& n : Column(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) names.insert(n);
    std::set<std::string> wantNames;
    for (const auto& [n, c] : want) wantNames.insert(n);
    EXPECT_EQ(names, wantNames);
    for (const auto& [n, cols] : want) {
        // SQLite makes this table itself once some table uses AUTOINCREMENT, so only its presence
        // is checked and not its columns.
        if (n == "sqlite_sequence") continue;
        EXPECT_EQ(describeColumns(db, n), joinLines(cols)) << "table " << n;
    }
}

// GoogleTest builds a new fixture for each test, so every test starts from its own scratch
// directory and its own databases, and rows written by one are not seen by another. svc is
// declared after dir and so is destroyed before it.
class FreshStart : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the handles
    // of svc without checking that the start succeeded.
    void SetUp() override { ASSERT_TRUE(svc.Init(dir.path())) << "init"; }
    ScratchDir dir;
    Service svc;
};

}  // namespace

TEST_F(FreshStart, QuarantineSchemaVersionAndSeeds) {
    auto& q = *svc.QuarantineDB();
    EXPECT_EQ(Int(q, "SELECT max(version_id) FROM goose_db_version"), 36);
    // Version 0 first, then one row for each migration, 0034 included.
    EXPECT_EQ(Column(q, "SELECT version_id FROM goose_db_version ORDER BY id"),
              (std::vector<std::string>{"0", "29", "30", "31", "32", "33", "34", "35", "36"}));
    // The lists are compared with a database that went through every migration from nothing, so
    // they describe the end result and not any single step.
    expectTables(q, kQuarantineTables);
    EXPECT_EQ(describeIndexes(q), kQuarantineIndexes);
    EXPECT_EQ(describeForeignKeys(q), kQuarantineForeignKeys);
    // Sorting by setting fixes the order of the three seeds. NotNullColumnsRefuseNull counts on
    // there being exactly three rows.
    EXPECT_EQ(Column(q, "SELECT setting || '=' || int_value FROM account_default_settings ORDER BY setting"),
              (std::vector<std::string>{"incoming_filtration_enabled=1", "limit_bytes=104857600", "releases_limit=5"}));
}

TEST_F(FreshStart, ActivityMonitorSchemaVersionAndSeed) {
    auto& am = *svc.AMDB();
    EXPECT_EQ(Int(am, "SELECT max(version_id) FROM am_goose_db_version"), 11);
    expectTables(am, amTables());
    EXPECT_EQ(describeIndexes(am), amIndexes());
    // Nothing on this side is tied by a foreign key, so deleting an account, for instance, removes
    // no rows of other tables through a cascade.
    EXPECT_TRUE(describeForeignKeys(am).empty());
    // In SQL a concatenation with NULL is NULL, so this one string also proves that none of the
    // six columns of the seeded row is empty. The list has one element, hence exactly one row with
    // id 0.
    EXPECT_EQ(Column(am, "SELECT id || ',' || account_limit || ',' || domain_limit || ',' || sender_email_limit || ',' || "
                         "script_limit || ',' || limit_mode FROM so_server_settings"),
              (std::vector<std::string>{"0,0,0,0,0,1"}));
}

TEST_F(FreshStart, FilesModesAndConnectionSettings) {
    const std::string q = dir / "quarantine.db", am = dir / "am.db";
    // SQLite removes the -wal and -shm files when the last connection to a database closes
    // cleanly, so this has to run while svc still holds its handles open.
    for (const auto& f : {q, q + "-wal", q + "-shm", am, am + "-wal", am + "-shm"}) EXPECT_EQ(ModeOf(f), 0600) << f;
    // The marker is there, and empty, even though the start found no older database; the checks
    // after it show that no backup copy was left either.
    EXPECT_EQ(ModeOf(dir / "2.2.9-1.done"), 0600);
    EXPECT_EQ(ReadFile(dir / "2.2.9-1.done"), "");
    // The backup suffix follows the whole file name, so the names tried are
    // quarantine.db_bkp_2.2.9-1, quarantine.db-shm_bkp_2.2.9-1 and quarantine.db-wal_bkp_2.2.9-1.
    for (const char* ext : {"", "-shm", "-wal"}) EXPECT_FALSE(Exists(q + ext + "_bkp_2.2.9-1")) << ext;

    // The quarantine index syncs at every commit; the activity monitor's counters need not.
    EXPECT_EQ(Int(*svc.QuarantineDB(), "PRAGMA synchronous"), 2);
    EXPECT_EQ(Int(*svc.AMDB(), "PRAGMA synchronous"), 1);
    // The loop holds plain pointers taken from temporary shared_ptrs, which stay valid only
    // because svc keeps the handles itself. Don't call Init inside such a loop.
    for (auto* h : {svc.QuarantineDB().get(), svc.AMDB().get()}) {
        EXPECT_EQ(Text(*h, "PRAGMA journal_mode"), "wal");
        // This is a setting of each connection and not of the file, and the cascades in the other
        // tests depend on it.
        EXPECT_EQ(Int(*h, "PRAGMA foreign_keys"), 1);  // back on after the migrations
        auto s = h->Stats();
        EXPECT_EQ(s.maxOpen, 1);
        EXPECT_EQ(s.maxIdle, 1);
    }
    for (auto* h : {svc.QuarantineReadDB().get(), svc.AMReadDB().get()}) {
        EXPECT_EQ(Int(*h, "PRAGMA foreign_keys"), 1);
        EXPECT_FALSE(h->Exec(Bg(), "DELETE FROM al"));  // read-only
        // Readers may work side by side on up to four connections, where the writing handles above
        // are held to one.
        EXPECT_EQ(h->Stats().maxOpen, 4);
    }
}

TEST_F(FreshStart, SecondStartChangesNothing) {
    // The indexes that SQLite makes for keys have NULL in sql, which would turn the whole
    // concatenation into NULL; ifnull keeps their type and name in the comparison.
    auto schema = [](sql::DB& db) { return Column(db, "SELECT type || name || ifnull(sql, '') FROM sqlite_master ORDER BY name"); };
    auto qBefore = schema(*svc.QuarantineDB());
    auto amBefore = schema(*svc.AMDB());
    // The row counts catch a migration that is recorded a second time, which would change neither
    // the schema text nor the highest version.
    auto rowsBefore = Int(*svc.QuarantineDB(), "SELECT count(*) FROM goose_db_version");
    auto amRowsBefore = Int(*svc.AMDB(), "SELECT count(*) FROM am_goose_db_version");
    // Taking a shared_ptr, and not a reference as the other tests do, keeps this object alive
    // after the second Init, so that using it gives an error and not a dangling access.
    auto old = svc.QuarantineDB();

    ASSERT_TRUE(svc.Init(dir.path()));
    // The first set of handles is closed by the second Init.
    auto r = old->Exec(Bg(), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(sql::ErrDBClosed));

    // The handles are asked for again, since those from before the second Init are closed.
    EXPECT_EQ(schema(*svc.QuarantineDB()), qBefore);
    EXPECT_EQ(schema(*svc.AMDB()), amBefore);
    EXPECT_EQ(Int(*svc.QuarantineDB(), "SELECT count(*) FROM goose_db_version"), rowsBefore);
    EXPECT_EQ(Int(*svc.AMDB(), "SELECT count(*) FROM am_goose_db_version"), amRowsBefore);
    // This time quarantine.db was there before the start, and still no backup copy is made of it.
    EXPECT_FALSE(Exists(dir / "quarantine.db_bkp_2.2.9-1"));
}

TEST_F(FreshStart, QuarantineConstraintsAndCascades) {
    auto& q = *svc.QuarantineDB();
    // Leaves out reasons, so that the next read shows its default, and id_int, which SQLite
    // assigns.
    Exec(q, "INSERT INTO eh (email_id, size_bytes, received_date, subject) VALUES ('a', 10, 100, 's')");
    int64_t id = Int(q, "SELECT id_int FROM eh WHERE email_id = 'a'");
    EXPECT_EQ(Text(q, "SELECT reasons FROM eh"), "not provided");
    // Binds the e-mail's id to the single placeholder and hands back the result instead of
    // checking it, because the same helper serves both the inserts that must pass and those that
    // must be refused.
    auto ins = [&](const std::string& sql) { return q.Exec(Bg(), sql, id); };
    ASSERT_TRUE(ins("INSERT INTO es (eh_id_int, sender) VALUES (?, 's@x')"));
    ASSERT_TRUE(ins("INSERT INTO er (eh_id_int, recipients) VALUES (?, 'r1@x,r2@x')"));
    ASSERT_TRUE(ins("INSERT INTO ea (eh_id_int, account_name) VALUES (?, 'acc')"));
    ASSERT_TRUE(ins("INSERT INTO at (eh_id_int, name) VALUES (?, 'a1')"));
    ASSERT_TRUE(ins("INSERT INTO at (eh_id_int, name) VALUES (?, 'a1')"));  // attachments are not unique
    ASSERT_TRUE(ins("INSERT INTO script_info (eh_id_int, script_header) VALUES (?, 'h')"));
    // One sender, recipient list, account and script row per e-mail.
    for (const char* t : {"es", "er", "ea", "script_info"})
        EXPECT_FALSE(ins(std::string("INSERT INTO ") + t + " (eh_id_int) VALUES (?)")) << t;
    // A child row for a missing e-mail fails on its foreign key.
    EXPECT_FALSE(q.Exec(Bg(), "INSERT INTO es (eh_id_int, sender) VALUES (999, 'x')"));

    // A single delete in eh must empty all five child tables, both rows of at included. It works
    // only with foreign keys switched on for this connection.
    Exec(q, "DELETE FROM eh WHERE email_id = 'a'");
    for (const char* t : {"es", "er", "ea", "at", "script_info"})
        EXPECT_EQ(Int(q, std::string("SELECT count(*) FROM ") + t), 0) << t;

    // The account has to be in al before its release is recorded, since releases_stats refers to
    // it; 'nobody' below is refused for lack of such a row.
    Exec(q, "INSERT INTO al (account_name) VALUES ('acc')");
    EXPECT_EQ(Text(q, "SELECT limit_bytes || ',' || releases_limit || ',' || incoming_filtration_enabled || ',' || used_bytes_out FROM al"),
              "-1,-1,-1,0");
    Exec(q, "INSERT INTO releases_stats (account_name) VALUES ('acc')");
    // strftime gives the seconds as text, and the numeric affinity of a TIMESTAMP column stores
    // them as a number. The bound only tells a plausible current time from zero or a small value.
    EXPECT_GT(Int(q, "SELECT release_time FROM releases_stats"), 1600000000);
    EXPECT_FALSE(q.Exec(Bg(), "INSERT INTO releases_stats (account_name) VALUES ('nobody')"));
    Exec(q, "DELETE FROM al");
    EXPECT_EQ(Int(q, "SELECT count(*) FROM releases_stats"), 0);

    // Both NOT NULL columns are given a value and the row is still refused, so the table does not
    // accept just any setting name.
    EXPECT_FALSE(q.Exec(Bg(), "INSERT INTO account_default_settings (setting, int_value) VALUES ('other', 1)"));
    Exec(q, "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES ('a', 'd', 1, 2)");
    Exec(q, "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES ('a', 'd', 3, 4)");
    // SERIAL means nothing special to SQLite: only INTEGER PRIMARY KEY is filled in automatically.
    // The id stays NULL in both rows, and since NULLs do not count as equal in such a key, the
    // second row is accepted as well.
    EXPECT_EQ(Int(q, "SELECT count(*) FROM incoming_statistics WHERE id IS NULL"), 2);
    // CURRENT_TIMESTAMP gives text such as '2025-05-01 12:00:00', not the seconds that
    // release_time holds. GLOB must match the whole string, so a fraction or a time zone at the
    // end would fail too.
    EXPECT_EQ(Int(q, "SELECT count(*) FROM incoming_statistics WHERE created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"), 2);
}

TEST_F(FreshStart, ActivityMonitorConstraints) {
    auto& am = *svc.AMDB();
    Exec(am, "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('domain', 'x.org', 1)");
    // The default is a fixed moment, not one counted from the insert: 2030-01-01 00:00:00 UTC is
    // 21915 days after the epoch, and 21915 * 86400 = 1893456000.
    EXPECT_EQ(Text(am, "SELECT expiration_date || ',' || who FROM so_white_black_list"), "1893456000,sender");
    struct Bad {
        const char* what;
        const char* sql;
    };
    // The first two rows carry a value that the table does not allow. The other three clash with
    // stored rows, and the script row does so with a new id, 's2', so it is the account and name
    // together that are refused and not the key.
    for (const Bad& b : std::vector<Bad>{
             {"so_type", "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('user', 'x', 1)"},
             {"list_type", "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('domain', 'x', 3)"},
             {"same script twice", "INSERT INTO so_scripts (id, account_id, script_name) VALUES ('s2', 'a1', 'run.php')"},
             {"same mta id", "INSERT INTO script_message_tracking (mta_id, script_name, account_name) VALUES ('m1', 'run.php', 'a')"},
             {"same hour", "INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name) VALUES ('2025-05-01 12:00:00', 'a', 'run.php')"},
         }) {
        static bool seeded = false;
        if (!seeded) {
            seeded = true;
            Exec(am, "INSERT INTO so_scripts (id, account_id, script_name) VALUES ('s1', 'a1', 'run.php')");
            // The same script name under another account, which must be accepted: the name has to
            // be unique only within its account.
            Exec(am, "INSERT INTO so_scripts (id, account_id, script_name) VALUES ('s3', 'a2', 'run.php')");
            Exec(am, "INSERT INTO script_message_tracking (mta_id, script_name, account_name) VALUES ('m1', 'run.php', 'a')");
            // Two rows with the same script and no mta_id can both be stored, because a unique
            // index treats NULLs as different from each other. Only a repeated real id such as
            // 'm1' clashes.
            Exec(am, "INSERT INTO script_message_tracking (mta_id, script_name, account_name) VALUES (NULL, 'run.php', 'a')");
            Exec(am, "INSERT INTO script_message_tracking (mta_id, script_name, account_name) VALUES (NULL, 'run.php', 'a')");
            Exec(am, "INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name) VALUES ('2025-05-01 12:00:00', 'a', 'run.php')");
        }
        auto r = am.Exec(Bg(), b.sql);
        ASSERT_FALSE(r) << b.what;
        // Checking the kind of error matters: a mistyped column or table name would also make the
        // insert fail, but not with a constraint error.
        EXPECT_TRUE(r.error().Is(sql::ErrConstraint)) << b.what << ": " << r.error().Message();
    }
}

// What the NOT NULL marks of the column tables above mean for a writer: setting any such column
// of a stored row to NULL is refused, naming the column.
TEST_F(FreshStart, NotNullColumnsRefuseNull) {
    auto& q = *svc.QuarantineDB();
    auto& am = *svc.AMDB();
    // Each table under test needs a stored row, because an UPDATE that finds no rows succeeds and
    // would prove nothing. The fixed id 1 is what the child rows below refer to.
    Exec(q, "INSERT INTO eh (id_int, email_id, size_bytes, received_date) VALUES (1, 'a', 10, 100)");
    for (const char* t : {"es", "er", "ea", "at", "script_info"})
        Exec(q, std::string("INSERT INTO ") + t + " (eh_id_int) VALUES (1)");
    Exec(q, "INSERT INTO al (account_name) VALUES ('acc')");
    Exec(q, "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES ('a', 'd', 1, 2)");
    Exec(am, "INSERT INTO so_stats (so_id) VALUES ('s')");
    Exec(am, "INSERT INTO so_rate_limited (so_id) VALUES ('s')");
    Exec(am, "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('domain', 'x.org', 1)");
    Exec(am, "INSERT INTO script_message_tracking (script_name, account_name) VALUES ('run.php', 'a')");
    Exec(am, "INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name) "
             "VALUES ('2025-05-01 12:00:00', 'a', 'run.php')");
    struct Case {
        sql::DB* db;
        std::string table, column;
    };
    std::vector<Case> cases = {
        {&q, "eh", "size_bytes"},
        {&q, "eh", "received_date"},
        {&q, "eh", "reasons"},
        {&q, "es", "eh_id_int"},
        {&q, "er", "eh_id_int"},
        {&q, "ea", "eh_id_int"},
        {&q, "at", "eh_id_int"},
        {&q, "script_info", "eh_id_int"},
        {&q, "al", "limit_bytes"},
        {&q, "al", "releases_limit"},
        {&q, "al", "incoming_filtration_enabled"},
        {&q, "al", "used_bytes_out"},
        {&q, "incoming_statistics", "account_name"},
        {&q, "incoming_statistics", "domain_name"},
        {&q, "incoming_statistics", "reject"},
        {&q, "incoming_statistics", "no_action"},
        {&q, "account_default_settings", "setting"},
        {&q, "account_default_settings", "int_value"},
        {&am, "so_stats", "so_id"},
        {&am, "so_rate_limited", "so_id"},
        {&am, "so_white_black_list", "so_name"},
        {&am, "so_white_black_list", "list_type"},
        {&am, "so_white_black_list", "who"},
        {&am, "script_message_tracking", "script_name"},
        {&am, "script_message_tracking", "account_name"},
        {&am, "script_message_tracking_hourly", "datetime"},
        {&am, "script_message_tracking_hourly", "account_name"},
        {&am, "script_message_tracking_hourly", "script_name"},
    };
    // Adds one row and two cases for each statistics table, sixteen cases in all. The counters are
    // not given, as they have defaults and may be NULL.
    for (const char* kind : {"accounts", "domains", "scripts", "sender_emails"}) {
        std::string hourly = std::string("so_") + kind + "_stat_hourly", daily = std::string("so_") + kind + "_stat_daily";
        Exec(am, "INSERT INTO " + hourly + " (id, datetime) VALUES ('i', '2025-05-01 12:00:00')");
        Exec(am, "INSERT INTO " + daily + " (id, day) VALUES ('i', '2025-05-01')");
        cases.push_back({&am, hourly, "id"});
        cases.push_back({&am, hourly, "datetime"});
        cases.push_back({&am, daily, "id"});
        cases.push_back({&am, daily, "day"});
    }
    for (const auto& c : cases) {
        std::string name = c.table + "." + c.column;
        // Makes sure that there is a row to refuse before each UPDATE. One is expected everywhere
        // except in account_default_settings, which has its three seeds and gets no row here. A
        // refused UPDATE changes nothing, so later cases on the same table still find their row
        // intact.
        ASSERT_EQ(Int(*c.db, "SELECT count(*) FROM " + c.table), c.table == "account_default_settings" ? 3 : 1) << name;
        auto r = c.db->Exec(Bg(), "UPDATE " + c.table + " SET " + c.column + " = NULL");
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().Is(sql::ErrConstraint)) << name << ": " << r.error().Message();
        // The message names the rule and the column, for example "NOT NULL constraint failed:
        // eh.size_bytes", so a refusal by some other constraint or for some other column does not
        // pass.
        EXPECT_NE(r.error().Message().find("NOT NULL constraint failed: " + name), std::string::npos)
            << r.error().Message();
    }
}

// What the defaults of the column tables above mean for a writer: a row that names only its
// required columns gets them.
TEST_F(FreshStart, OmittedColumnsTakeTheirDefaults) {
    auto& am = *svc.AMDB();
    struct Case {
        std::string insert, read, want;
    };
    // Fixed defaults are compared as they are, while times are reduced to 0 or 1 inside the SQL,
    // since their value changes with each run. created_at and updated_at can be compared for
    // equality because SQLite gives one time throughout a single statement. Id 7 keeps the new
    // settings row apart from the seeded one with id 0.
    std::vector<Case> cases = {
        {"INSERT INTO so_accounts (id) VALUES ('a')", "SELECT limits FROM so_accounts", "-1"},
        {"INSERT INTO so_domains (id) VALUES ('d')", "SELECT limits FROM so_domains", "-1"},
        {"INSERT INTO so_sender_emails (id) VALUES ('e')", "SELECT limits FROM so_sender_emails", "-1"},
        {"INSERT INTO so_scripts (id) VALUES ('s')", "SELECT limits FROM so_scripts", "-1"},
        {"INSERT INTO so_stats (so_id) VALUES ('s')",
         "SELECT ham_count || ',' || spam_count || ',' || (timestamp > 1600000000) FROM so_stats", "0,0,1"},
        {"INSERT INTO so_rate_limited (so_id) VALUES ('s')", "SELECT timestamp > 1600000000 FROM so_rate_limited", "1"},
        {"INSERT INTO so_server_settings (id) VALUES (7)",
         "SELECT limit_mode || ',' || (updated > 1600000000) FROM so_server_settings WHERE id = 7", "1,1"},
        {"INSERT INTO so_sync (id, action_name) VALUES (1, 'push')", "SELECT timestamp > 1600000000 FROM so_sync", "1"},
        {"INSERT INTO script_message_tracking (script_name, account_name) VALUES ('run.php', 'a')",
         "SELECT spam || ',' || ham || ',' || (created_at = updated_at) || ',' || (created_at GLOB '2*') "
         "FROM script_message_tracking",
         "0,0,1,1"},
        {"INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name) "
         "VALUES ('2025-05-01 12:00:00', 'a', 'run.php')",
         "SELECT ham_count || ',' || spam_count || ',' || pushed FROM script_message_tracking_hourly", "0,0,0"},
    };
    for (const char* kind : {"accounts", "domains", "scripts", "sender_emails"})
        for (const auto& [per, col, when] : {std::tuple{"hourly", "datetime", "2025-05-01 12:00:00"},
                                             std::tuple{"daily", "day", "2025-05-01"}}) {
            std::string t = std::string("so_") + kind + "_stat_" + per;
            // The first round builds "INSERT INTO so_accounts_stat_hourly (id, datetime) VALUES
            // ('i', '2025-05-01 12:00:00')".
            cases.push_back({"INSERT INTO " + t + " (id, " + col + ") VALUES ('i', '" + when + "')",
                             "SELECT ham_count_by_senders || ',' || spam_count_by_senders || ',' || "
                             "ham_count_by_recipients || ',' || spam_count_by_recipients FROM " + t,
                             "0,0,0,0"});
        }
    // Rows stay in place from one case to the next. Each read still finds only its own, because no
    // two cases share a table and the one table with a seed is read by id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.insert);
        Exec(am, c.insert);
        EXPECT_EQ(Text(am, c.read), c.want);
    }
    auto& q = *svc.QuarantineDB();
    // A made-up setting name would be refused, so a seeded one is removed and written again
    // without its timestamp; the value read afterwards is then the default of this new row.
    Exec(q, "DELETE FROM account_default_settings WHERE setting = 'releases_limit'");
    Exec(q, "INSERT INTO account_default_settings (setting, int_value) VALUES ('releases_limit', 9)");
    EXPECT_GT(Int(q, "SELECT timestamp FROM account_default_settings WHERE setting = 'releases_limit'"), 1600000000);
}

// What the primary-key marks of the column tables above mean for a writer: a second row with
// the same key is refused.
TEST_F(FreshStart, PrimaryKeysRefuseASecondRow) {
    struct Case {
        sql::DB* db;
        std::string insert;
    };
    // Integer keys are given explicitly, because a row without one would simply get the next free
    // number and never clash. The settings row takes 5 since 0 is already seeded, and the first
    // insert has to succeed.
    for (const auto& c : std::vector<Case>{
             {svc.QuarantineDB().get(), "INSERT INTO al (account_name) VALUES ('acc')"},
             {svc.QuarantineDB().get(), "INSERT INTO eh (id_int, size_bytes, received_date) VALUES (5, 1, 1)"},
             {svc.AMDB().get(), "INSERT INTO so_accounts (id) VALUES ('a')"},
             {svc.AMDB().get(), "INSERT INTO so_domains (id) VALUES ('d')"},
             {svc.AMDB().get(), "INSERT INTO so_sender_emails (id) VALUES ('e')"},
             {svc.AMDB().get(), "INSERT INTO so_scripts (id) VALUES ('s')"},
             {svc.AMDB().get(), "INSERT INTO so_stats (id, so_id) VALUES (5, 's')"},
             {svc.AMDB().get(), "INSERT INTO so_server_settings (id) VALUES (5)"},
             {svc.AMDB().get(), "INSERT INTO so_white_black_list (id, so_type, so_name, list_type) VALUES (5, 'domain', 'x', 1)"},
             {svc.AMDB().get(), "INSERT INTO so_sync (id) VALUES (5)"},
         }) {
        SCOPED_TRACE(c.insert);
        Exec(*c.db, c.insert);
        // Repeats the very same statement, so the row stored just before is the only thing that
        // can make it fail.
        auto r = c.db->Exec(Bg(), c.insert);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(sql::ErrConstraint)) << r.error().Message();
    }
}
