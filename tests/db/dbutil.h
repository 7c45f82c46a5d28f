// Helpers of the database tests: opening the databases on a scratch root and stopping its closer,
// reading single values, building databases of older shapes from the embedded migrations.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/sql/db.h"
#include "support/scratch.h"

namespace vq::db::testing {

inline const core::Context& Bg() {
    static const core::Context c = core::Context::Background();
    return c;
}

inline int64_t Int(sql::DB& db, const std::string& q) {
    int64_t v = -1;
    auto st = db.QueryRow(Bg(), q).Scan(v);
    EXPECT_TRUE(st) << q << ": " << (st ? "" : st.error().Message());
    return v;
}

inline std::string Text(sql::DB& db, const std::string& q) {
    std::string v;
    auto st = db.QueryRow(Bg(), q).Scan(v);
    EXPECT_TRUE(st) << q << ": " << (st ? "" : st.error().Message());
    return v;
}

inline std::vector<std::string> Column(sql::DB& db, const std::string& q) {
    std::vector<std::string> out;
    auto rows = db.Query(Bg(), q);
    EXPECT_TRUE(rows) << q << ": " << (rows ? "" : rows.error().Message());
    if (!rows) return out;
    for (;;) {
        auto more = rows->Next();
        EXPECT_TRUE(more) << q;
        if (!more || !*more) break;
        out.push_back(rows->IsNull(0) ? "NULL" : rows->Text(0));
    }
    return out;
}

inline void Exec(sql::DB& db, const std::string& q) {
    auto r = db.Exec(Bg(), q);
    ASSERT_TRUE(r) << q << ": " << r.error().Message();
}

inline std::shared_ptr<sql::DB> OpenFile(const std::string& path, const std::string& opts = kWriteConnOptions) {
    auto db = sql::DB::Open("file:" + path + opts);
    EXPECT_TRUE(db);
    return db ? *db : nullptr;
}

// The tables that hold one stored e-mail: its header row and the rows that hang off it.
inline const std::vector<std::string> kEmailTables = {"eh", "ea", "es", "er", "at", "script_info"};

// Row counts of tables, by name.
inline std::map<std::string, int64_t> Counts(sql::DB& db, const std::vector<std::string>& tables) {
    std::map<std::string, int64_t> out;
    for (const auto& t : tables) out[t] = Int(db, "SELECT count(*) FROM " + t);
    return out;
}

// Opens the databases on a root with fixed index names, as the service's own set (never the
// process-wide handles); a second Init closes the first set, as the service's does. Stop ends
// the service context and waits for the closer, as `run` does at its end. The getters return
// the last successful Init's handles (empty before it or after a failed one); the Handles look
// them up at each use, so a part built before Init (or kept across a second one) follows them.
// The Service must outlive every part holding its Handles.
class Service {
public:
    Service() {
        auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
        ctx_ = std::make_unique<core::Context>(ctx);
        cancel_ = cancel;
    }
    ~Service() { Stop(); }
    core::Status Init(const std::string& root, const std::string& qSuffix = "", const std::string& amSuffix = "",
                      int maxConns = 0, int maxIdle = 0, db::OpenOptions options = {}) {
        if (auto prev = current()) prev->Close();
        auto opened = db::Open(*ctx_, wg_, root, "quarantine.db", qSuffix, "am.db", amSuffix, maxConns, maxIdle, &runners_,
                               options);
        std::lock_guard lk(mu_);
        dbs_ = opened ? *opened : nullptr;
        if (!opened) return core::Fail(opened.error());
        return core::Ok();
    }
    void Stop() {
        cancel_();
        wg_.Wait();
    }
    core::WaitGroup& Runners() { return runners_; }
    core::WaitGroup& WaitGroup() { return wg_; }
    const core::Context& Ctx() const { return *ctx_; }
    void Cancel() { cancel_(); }

    std::shared_ptr<sql::DB> QuarantineDB() const {
        auto d = current();
        return d ? d->QuarantineWrite() : nullptr;
    }
    std::shared_ptr<sql::DB> QuarantineReadDB() const {
        auto d = current();
        return d ? d->QuarantineRead() : nullptr;
    }
    std::shared_ptr<sql::DB> AMDB() const {
        auto d = current();
        return d ? d->AMWrite() : nullptr;
    }
    std::shared_ptr<sql::DB> AMReadDB() const {
        auto d = current();
        return d ? d->AMRead() : nullptr;
    }
    db::Handles Quarantine() const {
        return {[this] { return QuarantineDB(); }, [this] { return QuarantineReadDB(); }, "quarantine"};
    }
    db::Handles AM() const { return {[this] { return AMDB(); }, [this] { return AMReadDB(); }, "activity-monitor"}; }

private:
    std::shared_ptr<db::Databases> current() const {
        std::lock_guard lk(mu_);
        return dbs_;
    }

    std::unique_ptr<core::Context> ctx_;
    core::CancelFunc cancel_;
    core::WaitGroup wg_;
    core::WaitGroup runners_;
    mutable std::mutex mu_;
    std::shared_ptr<db::Databases> dbs_;
};

// Runs db::Init, which installs the process-wide handles, for the tests of Init itself and of
// the process's once-built caches that read through those handles; Stop as Service's.
class ProcessDatabases {
public:
    ProcessDatabases() {
        auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
        ctx_ = std::make_unique<core::Context>(ctx);
        cancel_ = cancel;
    }
    ~ProcessDatabases() { Stop(); }
    core::Status Init(const std::string& root) {
        return db::Init(*ctx_, wg_, root, "quarantine.db", "", "am.db", "", 0, 0, &runners_);
    }
    void Stop() {
        cancel_();
        wg_.Wait();
    }
    core::WaitGroup& WaitGroup() { return wg_; }

private:
    std::unique_ptr<core::Context> ctx_;
    core::CancelFunc cancel_;
    core::WaitGroup wg_;
    core::WaitGroup runners_;
};

// Adds n rows of about 8 KiB (two pages each) to eh, without child rows, the k-th of them
// received at 1700000000 + k: a file of 8 MiB per thousand rows.
inline void FillEh(sql::DB& db, int n) {
    Exec(db, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
                 ") INSERT INTO eh (email_id, size_bytes, received_date, subject) "
                 "SELECT lower(hex(randomblob(18))), 4000, 1700000000 + i, hex(randomblob(4000)) FROM k");
}

// Rewrites a closed database file in the given vacuum mode (0 none, as files of earlier
// versions are; 2 incremental) by a full VACUUM, its log emptied.
inline void SetVacuumMode(const std::string& path, int mode) {
    auto db = sql::DB::Open("file:" + path + "?mode=rw");
    ASSERT_TRUE(db);
    auto conn = (*db)->Connect(Bg());
    ASSERT_TRUE(conn);
    for (const std::string& q : {"PRAGMA auto_vacuum = " + std::to_string(mode), std::string("VACUUM"),
                                std::string("PRAGMA wal_checkpoint(TRUNCATE)")})
        ASSERT_TRUE(conn->Exec(Bg(), q)) << q;
    int64_t now = -1;
    ASSERT_TRUE(conn->QueryRow(Bg(), "PRAGMA auto_vacuum").Scan(now));
    ASSERT_EQ(now, mode);
}

// Applies the embedded migrations of a set up to a version, the way the runner does, so a
// test starts from the shape an older build left.
inline void BuildAt(sql::DB& db, const std::string& set, int64_t upTo) {
    auto ms = EmbeddedMigrations(set);
    ASSERT_TRUE(ms);
    auto conn = db.Connect(Bg());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec(Bg(), "PRAGMA foreign_keys = OFF"));
    std::string table = VersionTable(set);
    ASSERT_TRUE(conn->Exec(Bg(), "CREATE TABLE IF NOT EXISTS " + table +
                                     " (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
                                     "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))"));
    ASSERT_TRUE(conn->Exec(Bg(), "INSERT INTO " + table + " (version_id, is_applied) VALUES (0, 1)"));
    for (const auto& m : *ms) {
        if (m.version > upTo) break;
        auto tx = conn->Begin(Bg());
        ASSERT_TRUE(tx);
        std::string failed;
        auto st = tx->ExecScript(Bg(), m.upSQL, &failed);
        ASSERT_TRUE(st) << m.name << ": " << failed << ": " << st.error().Message();
        ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO " + table + " (version_id, is_applied) VALUES (?, 1)", m.version));
        ASSERT_TRUE(tx->Commit());
    }
    ASSERT_TRUE(conn->Exec(Bg(), "PRAGMA foreign_keys = ON"));
}

}  // namespace vq::db::testing
