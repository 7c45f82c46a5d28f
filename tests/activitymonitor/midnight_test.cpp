// Verdicts across midnight in the service's wiring: the facade's chain over the environment with
// the counting writer, and the aggregation jobs either in the same process (which commit the
// queue before they fold) or in a process of their own (a second set of database handles, its
// own daily cache and no queue to commit). Every count answered must end in exactly one of the
// raw, hourly and daily tables, and a verdict must read what those tables hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "activitymonitor/chain_fixture.h"
#include "activitymonitor/http_api.h"
#include "models/am/aggregator/jobs.h"
#include "models/am/counting_writer.h"
#include "models/am/sender_email.h"
#include "support/clock_vfs.h"
#include "support/wait_until.h"

namespace vq::activitymonitor {
namespace {

using namespace activitymonitor::testing;
using namespace vq::models::am::constants;
using am::testing::At;
using am::testing::Unix;

constexpr int64_t kDay = 86400;
// 2026-05-01, the day the runs end.
const int64_t kMidnight = Unix(2026, 5, 2);

class MidnightTest : public ChainTest {
protected:
    void SetUp() override {
        ChainTest::SetUp();
        SetServerLimits({.LimitMode = LimitModeByRecipients});
        // As the composition root builds it: the writer over the database and the recent counts.
        writer_ = std::make_unique<am::CountingWriter>(service_->AM(), &recent_, clock_);
        am::Env e = *env_;
        e.writer = writer_.get();
        queued_ = std::make_shared<const am::Env>(e);
        auto api = HewHTTPAPI(queued_, notifier_, {"whitelist", "rate"});
        ASSERT_TRUE(api) << api.error().Message();
        api_ = *api;
    }
    void TearDown() override {
        if (writer_) (void)writer_->Stop();
        api_.reset();
        queued_.reset();
        writer_.reset();
        aggregation_.reset();
        other_.reset();
        ChainTest::TearDown();
    }

    // The aggregation as its own process: its own handles on the same files and its own cache.
    void OpenAggregationProcess() {
        other_ = std::make_unique<db::testing::Service>();
        auto st = other_->Init(dir_->path(), "", std::string(db::kWriteConnOptions) + vqtest::ClockVFSOption());
        ASSERT_TRUE(st) << st.error().Message();
        otherCache_ = std::make_unique<am::aggregator::AggregationCache>(clock_);
        aggregation_ = std::make_unique<am::aggregator::AggregationJobs>(other_->AM(), clock_, *otherCache_);
    }
    // The aggregation in this process: it commits the queue before every fold.
    void SameProcessAggregation() {
        aggregation_ = std::make_unique<am::aggregator::AggregationJobs>(
            service_->AM(), clock_, *aggregations_, [this](const core::Context& ctx) { return writer_->Flush(ctx); });
    }

    // One verdict of an address; what it counted is kept when it was answered.
    bool Verdict(const std::string& account, int sender, int64_t rcpt) {
        const std::string address = fmt::format("s{}@{}.test", sender, account);
        auto got = api_->Analyze(Bg(), Outgoing(address, account + ".test", account, rcpt));
        if (!got) return false;
        std::lock_guard lk(mu_);
        for (const auto& [t, name] : {std::pair{SoTypeSenderEmail, address}, std::pair{SoTypeDomain, account + ".test"},
                                      std::pair{SoTypeAccount, account}}) {
            auto& a = answered_[{t, name}];
            a.first += 1;
            a.second += rcpt;
        }
        return true;
    }

    // Messages and recipients of an object over the raw, hourly and daily tables.
    std::pair<int64_t, int64_t> Stored(SoType t, const std::string& name) {
        const std::string id = IdOf(t, name);
        EXPECT_FALSE(id.empty()) << name;
        auto sum = [&](const std::string& q) { return Int(fmt::format(fmt::runtime(q), id)); };
        int64_t messages = sum("SELECT COUNT(*) FROM so_stats WHERE so_id = '{}' AND ham_count != 0") +
                           sum("SELECT COALESCE(SUM(ham_count_by_senders), 0) FROM " + std::string(HourlyTable(t)) +
                               " WHERE id = '{}'") +
                           sum("SELECT COALESCE(SUM(ham_count_by_senders), 0) FROM " + std::string(DailyTable(t)) +
                               " WHERE id = '{}'");
        int64_t recipients = sum("SELECT COALESCE(SUM(ham_count), 0) FROM so_stats WHERE so_id = '{}'") +
                             sum("SELECT COALESCE(SUM(ham_count_by_recipients), 0) FROM " +
                                 std::string(HourlyTable(t)) + " WHERE id = '{}'") +
                             sum("SELECT COALESCE(SUM(ham_count_by_recipients), 0) FROM " +
                                 std::string(DailyTable(t)) + " WHERE id = '{}'");
        return {messages, recipients};
    }
    // Spam messages and recipients of an object over the three tables.
    std::pair<int64_t, int64_t> StoredSpam(SoType t, const std::string& name) {
        const std::string id = IdOf(t, name);
        auto sum = [&](const std::string& q) { return Int(fmt::format(fmt::runtime(q), id)); };
        int64_t messages = sum("SELECT COUNT(*) FROM so_stats WHERE so_id = '{}' AND spam_count != 0");
        int64_t recipients = sum("SELECT COALESCE(SUM(spam_count), 0) FROM so_stats WHERE so_id = '{}'");
        for (const auto table : {HourlyTable(t), DailyTable(t)}) {
            messages += sum(fmt::format("SELECT COALESCE(SUM(spam_count_by_senders), 0) FROM {} WHERE id = '{{}}'", table));
            recipients += sum(fmt::format("SELECT COALESCE(SUM(spam_count_by_recipients), 0) FROM {} WHERE id = '{{}}'", table));
        }
        return {messages, recipients};
    }
    void ExpectEveryCountStoredOnce() {
        ASSERT_TRUE(writer_->Flush(Bg()));
        ASSERT_FALSE(answered_.empty());
        for (const auto& [key, want] : answered_)
            EXPECT_EQ(Stored(key.first, key.second), want) << String(key.first) << " " << key.second;
    }

    std::unique_ptr<am::CountingWriter> writer_;
    std::shared_ptr<const am::Env> queued_;
    std::shared_ptr<API> api_;
    std::unique_ptr<db::testing::Service> other_;
    std::unique_ptr<am::aggregator::AggregationCache> otherCache_;
    std::unique_ptr<am::aggregator::AggregationJobs> aggregation_;
    std::mutex mu_;
    // (type, name) to messages and recipients answered.
    std::map<std::pair<SoType, std::string>, std::pair<int64_t, int64_t>> answered_;
};

// Counts stamped before midnight and committed after the other process's midnight fold: the
// API process holds its write connection (a compaction, a slow disk) while they are answered.
TEST_F(MidnightTest, CountsCommittedAfterTheMidnightFoldOfAnotherProcessAreKept) {
    OpenAggregationProcess();
    SetNow(kMidnight - 1800);
    for (int s = 0; s < 3; ++s) ASSERT_TRUE(Verdict("acme", s, 2));
    ASSERT_TRUE(writer_->Flush(Bg()));
    {
        auto held = W().Connect(Bg());
        ASSERT_TRUE(held);
        SetNow(kMidnight - 1);
        for (int s = 0; s < 3; ++s) ASSERT_TRUE(Verdict("acme", s, 3));
        SetNow(kMidnight + 1);
        ASSERT_TRUE(aggregation_->RunDailyAggregation(Bg()));
        held->Close();
    }
    ASSERT_TRUE(writer_->Flush(Bg()));
    SetNow(kMidnight + 1800);
    ASSERT_TRUE(Verdict("acme", 0, 1));
    SetNow(kMidnight + 3601);
    ASSERT_TRUE(aggregation_->RunHourlyAggregation(Bg()));
    ExpectEveryCountStoredOnce();
    // The late rows joined yesterday's daily rows; nothing of yesterday is left elsewhere.
    EXPECT_EQ(Int("SELECT ham_count_by_recipients FROM so_accounts_stat_daily WHERE day = '2026-05-01'"), 15);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats WHERE timestamp < " + std::to_string(kMidnight)), 0);
    // A second run of either job counts nothing again.
    ASSERT_TRUE(aggregation_->RunDailyAggregation(Bg()));
    ASSERT_TRUE(aggregation_->RunHourlyAggregation(Bg()));
    ExpectEveryCountStoredOnce();
}

// The held copy of a message counted just before midnight is saved after the midnight fold,
// which counted the message's rows as ham and kept them raw for the rate window. The copy is
// stamped after midnight (saved then) or before it (answered then, committed after another
// process's fold, as the API process held its write connection): either way the message ends in
// exactly one table, as spam, through the folds of the hours after.
class MidnightRemarkTest : public MidnightTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MidnightRemarkTest, AHeldCopySavedAfterTheMidnightFoldCountsItsMessageOnceAsSpam) {
    const bool stampedBeforeMidnight = GetParam();
    OpenAggregationProcess();
    SetNow(kMidnight - 5);
    ASSERT_TRUE(Verdict("acme", 0, 2));
    ASSERT_TRUE(writer_->Flush(Bg()));
    const auto copy = Outgoing("s0@acme.test", "acme.test", "acme", 2);
    if (stampedBeforeMidnight) {
        auto held = W().Connect(Bg());
        ASSERT_TRUE(held);
        SetNow(kMidnight - 2);
        ASSERT_TRUE(IncrSpam(WithMTAID(Bg(), "1a2b3c-0002"), queued_, copy));
        SetNow(kMidnight + 1);
        ASSERT_TRUE(aggregation_->RunDailyAggregation(Bg()));
        held->Close();
    } else {
        SetNow(kMidnight + 1);
        ASSERT_TRUE(aggregation_->RunDailyAggregation(Bg()));
        ASSERT_TRUE(IncrSpam(WithMTAID(Bg(), "1a2b3c-0002"), queued_, copy));
    }
    ASSERT_TRUE(writer_->Flush(Bg()));
    for (int64_t at : {kMidnight + 3601, kMidnight + 2 * 3600 + 1}) {
        SetNow(at);
        ASSERT_TRUE(aggregation_->RunHourlyAggregation(Bg()));
    }
    SetNow(kMidnight + kDay + 1);
    ASSERT_TRUE(aggregation_->RunDailyAggregation(Bg()));
    for (const auto& [t, name] : {std::pair{SoTypeSenderEmail, std::string("s0@acme.test")},
                                  std::pair{SoTypeDomain, std::string("acme.test")},
                                  std::pair{SoTypeAccount, std::string("acme")}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Stored(t, name), (std::pair<int64_t, int64_t>{0, 0}));
        EXPECT_EQ(StoredSpam(t, name), (std::pair<int64_t, int64_t>{1, 2}));
    }
    // The day the copy was stamped on holds it.
    EXPECT_EQ(Int("SELECT spam_count_by_recipients FROM so_accounts_stat_daily WHERE day = '" +
                  std::string(stampedBeforeMidnight ? "2026-05-01" : "2026-05-02") + "'"),
              2);
}

INSTANTIATE_TEST_SUITE_P(Copy, MidnightRemarkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StampedBeforeMidnight" : "StampedAfterIt"; });

// A full load across midnight on a stepped clock, new senders among it, with the aggregation in
// this process and in a process of its own.
class MidnightLoadTest : public MidnightTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MidnightLoadTest, EveryCountOfALoadAcrossMidnightIsInExactlyOneTable) {
    if (GetParam()) OpenAggregationProcess();
    else SameProcessAggregation();
    SetNow(kMidnight - 2 * 3600);
    // The load answers verdicts as fast as it can, a batch per step of the clock, so that a fold
    // runs while verdicts of the time before it are still being answered and committed, and the
    // writer never holds the database so long that another process's fold times out.
    constexpr int kBatch = 900;
    std::mutex quotaMu;
    std::condition_variable quotaCv;
    int quota = 0;
    bool stop = false;
    std::atomic<int> failed{0};
    std::vector<std::thread> load;
    for (int w = 0; w < 3; ++w)
        load.emplace_back([&, w] {
            for (int i = 0;; ++i) {
                {
                    std::unique_lock lk(quotaMu);
                    quotaCv.wait(lk, [&] { return stop || quota > 0; });
                    if (quota == 0) return;
                    --quota;
                }
                if (!Verdict(fmt::format("acc{}", w), i % 40, 1 + i % 3)) ++failed;
            }
        });
    auto answered = [&] {
        std::lock_guard lk(mu_);
        int64_t n = 0;
        for (const auto& [key, a] : answered_)
            if (key.first == SoTypeAccount) n += a.first;
        return n;
    };
    // The evening's hourly runs, the midnight run and the runs after it, each with part of a
    // batch answered at the clock's time before it and the rest going on beside it.
    int64_t target = 0;
    auto stepTo = [&](int64_t at, bool daily) {
        {
            std::lock_guard lk(quotaMu);
            quota += kBatch;
        }
        quotaCv.notify_all();
        target += kBatch;
        ASSERT_TRUE(vqtest::WaitUntil([&] { return answered() >= target - kBatch / 3; }, std::chrono::seconds(60)));
        SetNow(at);
        auto st = daily ? aggregation_->RunDailyAggregation(Bg()) : aggregation_->RunHourlyAggregation(Bg());
        EXPECT_TRUE(st) << st.error().Message();
    };
    stepTo(kMidnight - 3600 + 1, false);
    stepTo(kMidnight - 1, false);
    stepTo(kMidnight + 1, true);
    stepTo(kMidnight + 1800, false);
    stepTo(kMidnight + 3601, false);
    stepTo(kMidnight + 2 * 3600 + 1, false);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return answered() + failed >= target; }, std::chrono::seconds(60)));
    {
        std::lock_guard lk(quotaMu);
        stop = true;
    }
    quotaCv.notify_all();
    for (auto& t : load) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Under load, another process's last fold can run before this writer commits hour 00's last
    // rows; the next run adds them, and every count must still be stored once.
    ASSERT_TRUE(writer_->Flush(Bg()));
    ASSERT_TRUE(aggregation_->RunHourlyAggregation(Bg()));
    ExpectEveryCountStoredOnce();
    EXPECT_GT(Int("SELECT COUNT(*) FROM so_accounts_stat_daily WHERE day = '2026-05-01'"), 0);
    EXPECT_GT(Int("SELECT COUNT(*) FROM so_accounts_stat_hourly WHERE datetime = '2026-05-02 00:00:00'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Aggregation, MidnightLoadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InItsOwnProcess" : "InTheAPIProcess"; });

// The same cases with the aggregation in this process and in a process of its own.
class MidnightLayoutTest : public MidnightTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MidnightTest::SetUp();
        if (GetParam()) OpenAggregationProcess();
        else SameProcessAggregation();
    }
};

// A verdict begun before midnight whose reads come after the midnight fold finds its day as a
// daily row, its hours gone: it reads that row, as a verdict of the new day does, and neither
// loses the hours nor counts the kept raw rows of hour 23 twice.
TEST_P(MidnightLayoutTest, AVerdictBegunBeforeTheMidnightFoldReadsItsWholeDay) {
    SetNow(kMidnight - 5 * 3600);
    ASSERT_TRUE(Verdict("acme", 0, 2));
    SetNow(kMidnight - 1800);
    ASSERT_TRUE(Verdict("acme", 0, 3));
    ASSERT_TRUE(writer_->Flush(Bg()));
    SetNow(kMidnight - 3600 + 1);
    ASSERT_TRUE(aggregation_->RunHourlyAggregation(Bg()));
    for (int readsBefore = 1; readsBefore <= 4; ++readsBefore) {
        SCOPED_TRACE(fmt::format("the midnight run commits after {} readings", readsBefore));
        SetNow(kMidnight - 1);
        std::atomic<int> reads{0};
        clock_->OnRead([&] {
            if (++reads != readsBefore) return;
            clock_->OnRead({});
            clock_->Set(At(kMidnight + 1));
            auto st = aggregation_->RunDailyAggregation(Bg());
            EXPECT_TRUE(st) << st.error().Message();
        });
        auto so = am::NewSenderEmail(queued_, "s0@acme.test", "acme.test", "acme", 1);
        auto st = so->Populate(Bg(), PeriodAllTheTime);
        clock_->OnRead({});
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(so->GetHamMessages(PeriodAllTheTime), 5);
        EXPECT_EQ(so->GetParent()->GetHamMessages(PeriodAllTheTime), 5);
    }
    EXPECT_EQ(Int("SELECT ham_count_by_recipients FROM so_accounts_stat_daily WHERE day = '2026-05-01'"), 5);
}

// Verdicts at full speed across several midnights, new senders among them: every count answered
// before midnight is in the finished day's daily row when the midnight run ends, some seconds
// after midnight, also when the other process folded while this one still had them queued. The
// writer is let commit its queue at the run's first pause, as it does within milliseconds; the
// 01:00 run does not come before the check. Several days, since one fold finds rows still queued
// only in some runs.
TEST_P(MidnightLayoutTest, EveryCountAnsweredBeforeMidnightIsInTheFinishedDaysRowSecondsAfterIt) {
    constexpr int kDays = 4, kThreads = 4;
    std::atomic<bool> letCommit{false};
    clock_->OnSleep([&](core::Duration d) {
        if (d == std::chrono::seconds(2) && letCommit.exchange(false)) {
            EXPECT_TRUE(writer_->Flush(Bg()));
        }
    });
    for (int day = 0; day < kDays; ++day) {
        SCOPED_TRACE(fmt::format("midnight {}", day));
        const int64_t midnight = kMidnight + day * kDay;
        SetNow(midnight - 1);
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0}, failed{0};
        std::vector<std::thread> load;
        for (int w = 0; w < kThreads; ++w)
            load.emplace_back([&, w] {
                for (int i = 0; !stop; ++i) {
                    // New senders all the time, each account's own.
                    if (Verdict(fmt::format("d{}acc{}", day, w), i % 7 == 0 ? 1000 + i : i % 20, 1 + i % 3)) ++answered;
                    else ++failed;
                }
            });
        ASSERT_TRUE(vqtest::WaitUntil([&] { return answered >= 400; }, std::chrono::seconds(60)));
        std::map<std::string, int64_t> before;
        {
            std::lock_guard lk(mu_);
            for (const auto& [key, a] : answered_)
                if (key.first == SoTypeAccount && key.second.starts_with(fmt::format("d{}acc", day)))
                    before[key.second] = a.second;
        }
        SetNow(midnight + 1);
        letCommit = true;
        auto st = aggregation_->RunDailyAggregation(Bg());
        EXPECT_TRUE(st) << st.error().Message();
        EXPECT_LE(am::aggregator::UnixNow(*clock_), midnight + 15);
        const std::string finished = fmt::format("2026-05-{:02d}", 1 + day);
        for (const auto& [account, recipients] : before)
            EXPECT_GE(Int(fmt::format("SELECT COALESCE(SUM(ham_count_by_recipients), 0) FROM so_accounts_stat_daily "
                                      "WHERE day = '{}' AND id = '{}'",
                                      finished, IdOf(SoTypeAccount, account))),
                      recipients)
                << account;
        stop = true;
        for (auto& t : load) t.join();
        EXPECT_EQ(failed.load(), 0);
        ASSERT_TRUE(writer_->Flush(Bg()));
        SetNow(midnight + 3601);
        ASSERT_TRUE(aggregation_->RunHourlyAggregation(Bg()));
    }
    clock_->OnSleep({});
    ExpectEveryCountStoredOnce();
}

INSTANTIATE_TEST_SUITE_P(Aggregation, MidnightLayoutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InItsOwnProcess" : "InTheAPIProcess"; });

// The daily rows that another process folds at midnight are read by the next verdict of this
// one, though it cached that object's (empty) daily rows earlier on the same day.
TEST_F(MidnightTest, AVerdictReadsTheDailyRowsAnotherProcessFoldedSinceItCachedThem) {
    OpenAggregationProcess();
    SetNow(kMidnight - 1800);
    ASSERT_TRUE(Verdict("acme", 0, 4));
    ASSERT_TRUE(writer_->Flush(Bg()));
    auto allTime = [&] {
        auto so = am::NewSenderEmail(queued_, "s0@acme.test", "acme.test", "acme", 1);
        auto st = so->Populate(Bg(), PeriodAllTheTime);
        EXPECT_TRUE(st) << st.error().Message();
        return so->GetHamMessages(PeriodAllTheTime);
    };
    // Read (and cached) after midnight, before the fold: yesterday is in neither part yet.
    SetNow(kMidnight);
    EXPECT_EQ(allTime(), 0);
    SetNow(kMidnight + 2);
    ASSERT_TRUE(aggregation_->RunDailyAggregation(Bg()));
    SetNow(kMidnight + 4);
    EXPECT_EQ(allTime(), 4);
    // A fold of late rows into the daily rows by the hourly run is read too.
    Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('{}', {}, 3)",
                     IdOf(SoTypeSenderEmail, "s0@acme.test"), kMidnight - 10));
    SetNow(kMidnight + 3601);
    ASSERT_TRUE(aggregation_->RunHourlyAggregation(Bg()));
    EXPECT_EQ(allTime(), 7);
}

// Period 1 takes every part from the time it began at: the day that turns during its reads
// must not make it read today's (still empty) hours beside yesterday's last raw hours.
TEST_F(MidnightTest, APeriodBegunBeforeMidnightReadsTheHoursOfItsOwnDay) {
    SetNow(kMidnight - 1800);
    ASSERT_TRUE(Verdict("acme", 0, 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    for (SoType t : {SoTypeSenderEmail, SoTypeDomain, SoTypeAccount}) {
        const std::string name = t == SoTypeSenderEmail ? "s0@acme.test" : t == SoTypeDomain ? "acme.test" : "acme";
        Exec(fmt::format("INSERT INTO {} (id, datetime, ham_count_by_senders, ham_count_by_recipients) "
                         "VALUES ('{}', '2026-05-01 10:00:00', 5, 5)",
                         HourlyTable(t), IdOf(t, name)));
    }
    for (int readsBefore = 1; readsBefore <= 4; ++readsBefore) {
        SCOPED_TRACE(fmt::format("the day turns after {} readings", readsBefore));
        SetNow(kMidnight - 1);
        std::atomic<int> reads{0};
        clock_->OnRead([&] {
            if (++reads == readsBefore) clock_->Set(At(kMidnight + 1));
        });
        auto so = am::NewSenderEmail(queued_, "s0@acme.test", "acme.test", "acme", 1);
        auto st = so->Populate(Bg(), PeriodAllTheTime);
        clock_->OnRead({});
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(so->GetHamMessages(PeriodAllTheTime), 6);
        EXPECT_EQ(so->GetParent()->GetHamMessages(PeriodAllTheTime), 6);
    }
}

}  // namespace
}  // namespace vq::activitymonitor
