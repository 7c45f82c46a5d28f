// A freshly migrated activity-monitor database in a scratch root for each test, with the
// activity monitor's environment built on it as the service builds it: a fake clock (SQLite's
// 'now' on the write handle reads it too), server limits loaded from the database, a
// sender-object cache with a switch, an empty daily-aggregation cache, the recent counts and
// the service's counting writer (NewServiceCountingWriter). `direct_` is the same environment
// without the writer, for what a count does when it is committed before its verdict answers.
// The table helpers below commit what is queued before they read or write.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "db/db.h"
#include "db/dbutil.h"
#include "models/am/counting_writer.h"
#include "models/am/sender_object.h"
#include "support/clock_vfs.h"
#include "support/fake_clock.h"
#include "support/scratch.h"

namespace vq::models::am::testing {

using db::testing::Bg;

// Unix seconds of a UTC date and time.
inline int64_t Unix(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    auto day = sys_days(year_month_day(year(y), month(mo), std::chrono::day(d)));
    return duration_cast<seconds>(day.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

inline core::SysTime At(int64_t secs) { return core::SysTime(std::chrono::seconds(secs)); }

class AMDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<vqtest::FakeClock>(At(Unix(2026, 5, 1, 14, 20)));
        vqtest::ClockVFS::UseClock(clock_);
        dir_ = std::make_unique<vqtest::ScratchDir>();
        service_ = std::make_unique<db::testing::Service>();
        auto st = service_->Init(dir_->path(), "", std::string(db::kWriteConnOptions) + vqtest::ClockVFSOption());
        ASSERT_TRUE(st) << st.error().Message();
        limits_ = std::make_unique<serverlimits::CachedServerLimits>(service_->AM(), clock_);
        ASSERT_TRUE(limits_->sync());
        cache_ = std::make_unique<SoCache>([this] { return cacheOn_.load(); }, clock_);
        aggregations_ = std::make_unique<aggregator::AggregationCache>(clock_);
        writer_ = NewServiceCountingWriter(service_->AM(), &recent_, clock_);
        env_ = std::make_shared<const Env>(
            Env{service_->AM(), clock_, limits_.get(), cache_.get(), aggregations_.get(), &recent_, writer_.get()});
        direct_ = std::make_shared<const Env>(
            Env{service_->AM(), clock_, limits_.get(), cache_.get(), aggregations_.get(), &recent_, nullptr});
    }
    void TearDown() override {
        // The writer commits what is queued before the database closes.
        if (writer_) (void)writer_->Stop();
        env_.reset();
        direct_.reset();
        writer_.reset();
        service_.reset();
        dir_.reset();
        vqtest::ClockVFS::UseClock(nullptr);
    }

    db::sql::DB& W() { return *service_->AMDB(); }
    // What the folds are given to commit the queue first, as the service gives them.
    std::function<core::Status(const core::Context&)> FoldFlush() {
        return [this](const core::Context& ctx) { return writer_->Flush(ctx); };
    }
    // Returns once every count queued so far is in the table (a test whose counts never commit
    // fails here instead of hanging).
    void Committed() {
        if (!writer_) return;
        auto [ctx, cancel] = core::Context::WithTimeout(Bg(), std::chrono::seconds(30));
        auto st = writer_->Flush(ctx);
        cancel();
        ASSERT_TRUE(st) << "the queued counts were not committed: " << st.error().Message();
    }
    // A test's own writes are changes the recent counts do not follow: they are loaded again.
    void Exec(const std::string& q) {
        Committed();
        db::testing::Exec(W(), q);
        recent_.Clear();
    }
    int64_t Int(const std::string& q) {
        Committed();
        return db::testing::Int(W(), q);
    }
    std::string Text(const std::string& q) {
        Committed();
        return db::testing::Text(W(), q);
    }
    std::vector<std::string> Column(const std::string& q) {
        Committed();
        return db::testing::Column(W(), q);
    }
    int64_t Now() { return aggregator::UnixNow(*clock_); }
    void SetNow(int64_t secs) { clock_->Set(At(secs)); }

    void SetServerLimits(serverlimits::ServerLimits l) {
        auto st = limits_->UpdateServerLimits(Bg(), l);
        ASSERT_TRUE(st) << st.error().Message();
    }

    std::unique_ptr<vqtest::ScratchDir> dir_;
    std::unique_ptr<db::testing::Service> service_;
    std::shared_ptr<vqtest::FakeClock> clock_;
    std::unique_ptr<serverlimits::CachedServerLimits> limits_;
    std::atomic<bool> cacheOn_{true};
    std::unique_ptr<SoCache> cache_;
    std::unique_ptr<aggregator::AggregationCache> aggregations_;
    RecentCounts recent_;
    std::unique_ptr<CountingWriter> writer_;
    std::shared_ptr<const Env> env_;
    std::shared_ptr<const Env> direct_;
};

}  // namespace vq::models::am::testing
