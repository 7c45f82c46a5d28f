#include "db/sql/group_commit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "db/dbutil.h"
#include "db/sql/db.h"
#include "support/scratch.h"

namespace vq::db::sql {
namespace {

using core::Context;
using db::testing::Bg;

class GroupCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = db::testing::OpenFile(dir_.path() + "/g.db");
        db::testing::Exec(*db_, "CREATE TABLE t (v INTEGER NOT NULL)");
    }
    GroupCommit::Work insert(int v, std::atomic<int>* calls = nullptr) {
        return [this, v, calls](Tx& tx) -> core::Status {
            if (calls) ++*calls;
            VQ_TRY(tx.Exec(Bg(), "INSERT INTO t (v) VALUES (?)", v));
            return core::Ok();
        };
    }
    std::vector<std::string> values() { return db::testing::Column(*db_, "SELECT v FROM t ORDER BY v"); }

    vqtest::ScratchDir dir_;
    std::shared_ptr<DB> db_;
};

TEST_F(GroupCommitTest, ConcurrentCallersCommitEveryRowOnce) {
    constexpr int kThreads = 8, kEach = 150;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!db_->Group().Run(Bg(), insert(t * kEach + i))) ++failed;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(db::testing::Int(*db_, "SELECT count(*) FROM t"), kThreads * kEach);
    EXPECT_EQ(db::testing::Int(*db_, "SELECT count(DISTINCT v) FROM t"), kThreads * kEach);
}

// Three callers queue behind a commit in progress and form the next group, whose middle member
// fails, so the other two keep their rows (once) and only the failing one gets an error, its
// own. A failure that ends only the statement is undone in the member's savepoint and nobody
// runs again; one that ends the whole shared transaction (a trigger's RAISE(ROLLBACK)) rolls
// the group back and each member runs alone.
TEST_F(GroupCommitTest, AFailingMemberFailsOnlyItself) {
    struct Case {
        const char* name;
        const char* raise;
        const char* message;
        int calls[3];  // runs of each member's work
    } cases[] = {
        // In the group only.
        {"statement refused", "ABORT", "refused", {1, 1, 1}},
        // In the group up to the failure, then each alone: the third never ran in the group.
        {"transaction ended by SQLite", "ROLLBACK", "refused", {2, 2, 1}},
    };
    for (const auto& c : cases) {
        db::testing::Exec(*db_, "DELETE FROM t");
        db::testing::Exec(*db_, "DROP TRIGGER IF EXISTS refuse");
        db::testing::Exec(*db_, fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.v = 3 "
                                            "BEGIN SELECT RAISE({}, 'refused'); END",
                                            c.raise));
        std::atomic<bool> release{false};
        GroupCommit::Work blocking = [&](Tx& tx) -> core::Status {
            while (!release) std::this_thread::yield();
            VQ_TRY(tx.Exec(Bg(), "INSERT INTO t (v) VALUES (1)"));
            return core::Ok();
        };
        std::thread leader([&] { EXPECT_TRUE(db_->Group().Run(Bg(), blocking)) << c.name; });
        while (db_->Group().Queued() < 1) std::this_thread::yield();

        std::atomic<int> calls[3] = {0, 0, 0};
        // Told once its rows are in, while the connection is still held.
        std::atomic<int> told[3] = {0, 0, 0};
        std::atomic<int> toldWithConnection[3] = {0, 0, 0};
        std::function<void()> committed[3];
        for (int i = 0; i < 3; ++i)
            committed[i] = [&, i] {
                ++told[i];
                if (db_->Stats().inUse == 1) ++toldWithConnection[i];
            };
        core::Status results[3] = {core::Ok(), core::Ok(), core::Ok()};
        GroupCommit::Stage stages[3] = {};
        std::vector<std::thread> members;
        for (int i = 0; i < 3; ++i) {
            members.emplace_back([&, i] {
                results[i] = db_->Group().Run(Bg(), insert(2 + i, &calls[i]), &stages[i], &committed[i]);
            });
            while (db_->Group().Queued() < static_cast<size_t>(2 + i)) std::this_thread::yield();
        }
        release = true;
        leader.join();
        for (auto& m : members) m.join();

        EXPECT_TRUE(results[0]) << c.name;
        EXPECT_TRUE(results[2]) << c.name;
        ASSERT_FALSE(results[1]) << c.name;
        EXPECT_EQ(results[1].error().Message(), c.message) << c.name;
        EXPECT_EQ(stages[1], GroupCommit::Stage::Work) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i], c.calls[i]) << c.name << " member " << i;
        EXPECT_EQ(values(), (std::vector<std::string>{"1", "2", "4"})) << c.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(told[i], i == 1 ? 0 : 1) << c.name << " member " << i;
            EXPECT_EQ(toldWithConnection[i], told[i].load()) << c.name << " member " << i;
        }
    }
}

TEST_F(GroupCommitTest, ACallerWhoseContextEndedGetsItsErrorAndCommitsNothing) {
    auto [ctx, cancel] = Context::WithCancel(Bg());
    cancel();
    GroupCommit::Stage stage{};
    auto st = db_->Group().Run(ctx, insert(7), &stage);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), core::ErrCanceled)) << st.error().Message();
    EXPECT_EQ(stage, GroupCommit::Stage::Begin);
    EXPECT_TRUE(values().empty());
    EXPECT_TRUE(db_->Group().Run(Bg(), insert(8)));
    EXPECT_EQ(values(), std::vector<std::string>{"8"});
}

// A caller queued behind a commit in progress whose context ends returns at once, before that
// commit is over, and its work never runs; the queue goes on without it.
TEST_F(GroupCommitTest, AWaiterWhoseContextEndsLeavesTheQueueAtOnce) {
    std::atomic<bool> release{false};
    GroupCommit::Work blocking = [&](Tx& tx) -> core::Status {
        while (!release) std::this_thread::yield();
        VQ_TRY(tx.Exec(Bg(), "INSERT INTO t (v) VALUES (1)"));
        return core::Ok();
    };
    std::thread leader([&] { EXPECT_TRUE(db_->Group().Run(Bg(), blocking)); });
    while (db_->Group().Queued() < 1) std::this_thread::yield();

    auto [ctx, cancel] = Context::WithCancel(Bg());
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    core::Status result = core::Ok();
    GroupCommit::Stage stage{};
    std::thread waiter([&, ctx = ctx] {
        result = db_->Group().Run(ctx, insert(2, &calls), &stage);
        returned = true;
    });
    while (db_->Group().Queued() < 2) std::this_thread::yield();
    cancel();
    waiter.join();  // while the leader is still held
    EXPECT_TRUE(returned);
    ASSERT_FALSE(result);
    EXPECT_TRUE(core::Is(result.error(), core::ErrCanceled)) << result.error().Message();
    EXPECT_EQ(stage, GroupCommit::Stage::Begin);
    EXPECT_EQ(db_->Group().Queued(), 1u);

    release = true;
    leader.join();
    EXPECT_TRUE(db_->Group().Run(Bg(), insert(3)));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(values(), (std::vector<std::string>{"1", "3"}));
}

// On a database whose commits sync the log (FULL), a group commits without that sync and the
// leader syncs the log once the connection is handed on: the next caller commits while the
// first still waits for the disk, and the first is answered only after its sync. The
// connection is FULL again for everything else.
TEST_F(GroupCommitTest, OnAFullDatabaseTheLogIsSyncedAfterTheHandOverAndBeforeTheAnswer) {
    auto full = db::testing::OpenFile(
        dir_.path() + "/full.db", "?mode=rwc&_journal_mode=WAL&_synchronous=2&_txlock=immediate&_busy_timeout=5000");
    db::testing::Exec(*full, "CREATE TABLE t (v INTEGER NOT NULL)");
    std::mutex mu;
    std::vector<std::string> paths;
    std::vector<int> inUse;
    std::atomic<bool> holdFirst{true};
    full->Group().SetLogSync([&](const std::string& path) -> core::Status {
        bool first;
        {
            std::lock_guard lk(mu);
            first = paths.empty();
            paths.push_back(path);
            inUse.push_back(full->Stats().inUse);
        }
        while (first && holdFirst) std::this_thread::yield();
        return core::Ok();
    });
    auto insertInto = [&](int v) {
        return [v](Tx& tx) -> core::Status {
            VQ_TRY(tx.Exec(Bg(), "INSERT INTO t (v) VALUES (?)", v));
            return core::Ok();
        };
    };
    std::atomic<bool> firstReturned{false};
    std::thread first([&] {
        EXPECT_TRUE(full->Group().Run(Bg(), insertInto(1)));
        firstReturned = true;
    });
    for (bool syncing = false; !syncing; std::this_thread::yield()) {
        std::lock_guard lk(mu);
        syncing = !paths.empty();
    }
    // The first caller's log sync is held; a second caller commits and syncs meanwhile.
    EXPECT_TRUE(full->Group().Run(Bg(), insertInto(2)));
    EXPECT_FALSE(firstReturned);
    EXPECT_EQ(db::testing::Int(*full, "SELECT count(*) FROM t"), 2);
    holdFirst = false;
    first.join();

    ASSERT_EQ(paths.size(), 2u);
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(paths[i], dir_.path() + "/full.db-wal");
        EXPECT_EQ(inUse[i], 0) << "sync " << i << " ran while the connection was held";
    }
    EXPECT_EQ(db::testing::Int(*full, "PRAGMA synchronous"), 2);

    // A database that does not sync at every commit (NORMAL) is left as it is.
    std::atomic<int> normalSyncs{0};
    db_->Group().SetLogSync([&](const std::string&) -> core::Status {
        ++normalSyncs;
        return core::Ok();
    });
    EXPECT_TRUE(db_->Group().Run(Bg(), insert(1)));
    EXPECT_EQ(normalSyncs, 0);
}

// A log sync that fails after the commit fails the members with Stage::Sync: their rows are in
// the database (a later reader sees them), which is what the stage says.
TEST_F(GroupCommitTest, AFailedLogSyncReportsCommittedRowsAsNotDurable) {
    auto full = db::testing::OpenFile(dir_.path() + "/full.db", "?mode=rwc&_journal_mode=WAL&_synchronous=FULL");
    db::testing::Exec(*full, "CREATE TABLE t (v INTEGER NOT NULL)");
    full->Group().SetLogSync([](const std::string& path) -> core::Status {
        return core::Fail(core::Error::Sys("sync", path, EIO));
    });
    GroupCommit::Stage stage{};
    auto st = full->Group().Run(
        Bg(), [](Tx& tx) -> core::Status {
            VQ_TRY(tx.Exec(Bg(), "INSERT INTO t (v) VALUES (5)"));
            return core::Ok();
        },
        &stage);
    ASSERT_FALSE(st);
    EXPECT_EQ(stage, GroupCommit::Stage::Sync);
    EXPECT_EQ(st.error().Message(), "failed to sync the log: sync " + dir_.path() + "/full.db-wal: Input/output error");
    EXPECT_EQ(db::testing::Int(*full, "SELECT count(*) FROM t"), 1);

    // The real sync: the log is there and takes it.
    full->Group().SetLogSync(nullptr);
    EXPECT_TRUE(full->Group().Run(Bg(), [](Tx& tx) -> core::Status {
        VQ_TRY(tx.Exec(Bg(), "INSERT INTO t (v) VALUES (6)"));
        return core::Ok();
    }));
}

}  // namespace
}  // namespace vq::db::sql
