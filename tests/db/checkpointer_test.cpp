#include "db/checkpointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "db/dbutil.h"
#include "support/scratch.h"

namespace vq::db {
namespace {

using db::testing::Bg;

// Readers that always hold a snapshot in the log (each new read begins before the last one
// ends), as a stream of verdicts does: passive checkpoints alone never let the log start over.
class OverlappingReaders {
public:
    explicit OverlappingReaders(const std::string& path) {
        for (auto& c : conns_) c = db::testing::OpenFile(path, "?mode=ro&_busy_timeout=5000");
        thread_ = std::thread([this] { run(); });
    }
    ~OverlappingReaders() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::optional<sql::Tx> held[2];
        for (size_t i = 0; !stop_; ++i) {
            auto& next = held[i % 2];
            next.reset();
            auto tx = conns_[i % 2]->Begin(Bg(), sql::TxLock::Deferred);
            if (!tx) continue;
            int64_t n = 0;
            (void)tx->QueryRow(Bg(), "SELECT count(*) FROM t").Scan(n);
            next.emplace(std::move(*tx));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::shared_ptr<sql::DB> conns_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CheckpointerTest, ALogUnderSteadyCommitsAndReadersStartsOverInsteadOfGrowing) {
    vqtest::ScratchDir dir;
    const std::string path = dir.path() + "/c.db";
    auto w = db::testing::OpenFile(path);
    db::testing::Exec(*w, "CREATE TABLE t (v BLOB)");
    OverlappingReaders readers(path);
    // Patient enough for a reader descheduled on a busy machine to finish.
    Checkpointer cp(db::testing::OpenFile(path, "?mode=rw&_busy_timeout=200"), std::chrono::hours(1), 64);
    constexpr int kCommits = 2000;  // a page each: 8 MB of log if it never started over
    for (int i = 1; i <= kCommits; ++i) {
        db::testing::Exec(*w, "INSERT INTO t (v) VALUES (zeroblob(3000))");
        if (i % 50 == 0) {
            auto st = cp.CheckpointOnce();
            ASSERT_TRUE(st) << st.error().Message();
        }
    }
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), uintmax_t{4} << 20);
    EXPECT_EQ(db::testing::Int(*w, "SELECT count(*) FROM t"), kCommits);
}

// The service's shape: one write connection that another thread commits on all the time, which
// the restart holds while it runs. The commits wait for it rather than for SQLite's lock, and
// the log still starts over.
TEST(CheckpointerTest, ARestartHoldsTheWritersConnectionWhileTheyCommitAndTheLogStartsOver) {
    vqtest::ScratchDir dir;
    const std::string path = dir.path() + "/w.db";
    auto w = db::testing::OpenFile(path);
    w->SetMaxOpenConns(1);
    w->SetMaxIdleConns(1);
    db::testing::Exec(*w, "CREATE TABLE t (v BLOB)");
    OverlappingReaders readers(path);
    Checkpointer cp(db::testing::OpenFile(path, "?mode=rw&_busy_timeout=200"), std::chrono::hours(1), 64, w);
    constexpr int kCommits = 2000;
    constexpr int kPerRound = 50;
    // The writer asks for a checkpoint every kPerRound commits and goes on committing while it
    // runs, but never gets more than one round ahead of the checkpoints.
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0, done = 0;
    bool finished = false;
    std::thread writer([&] {
        for (int i = 1; i <= kCommits; ++i) {
            auto r = w->Exec(Bg(), "INSERT INTO t (v) VALUES (zeroblob(3000))");
            EXPECT_TRUE(r) << r.error().Message();
            if (i % kPerRound == 0) {
                std::unique_lock lk(mu);
                ++asked;
                cv.notify_all();
                cv.wait(lk, [&] { return done >= asked - 1; });
            }
        }
        std::lock_guard lk(mu);
        finished = true;
        cv.notify_all();
    });
    for (;;) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return asked > done || finished; });
        if (asked == done && finished) break;
        lk.unlock();
        auto st = cp.CheckpointOnce();
        EXPECT_TRUE(st) << st.error().Message();
        lk.lock();
        ++done;
        cv.notify_all();
    }
    writer.join();
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), uintmax_t{4} << 20);
    EXPECT_EQ(db::testing::Int(*w, "SELECT count(*) FROM t"), kCommits);
}

}  // namespace
}  // namespace vq::db
