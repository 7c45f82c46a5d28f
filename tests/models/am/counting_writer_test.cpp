#include "models/am/counting_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "models/am/aggregator/jobs.h"
#include "models/am/fixture.h"
#include "support/db_faults.h"
#include "peers/peers.h"
#include "support/proc.h"

namespace vq::models::am {
namespace {

using testing::Bg;
using namespace constants;
using namespace std::chrono_literals;

CountingWriter::Options quickRetries() {
    CountingWriter::Options o;
    o.retryFirst = 2ms;
    o.retryMost = 20ms;
    return o;
}

class CountingWriterTest : public testing::AMDBTest {
protected:
    // The service's writer with quicker retries, so that a disk that recovers is seen soon.
    void SetUp() override {
        AMDBTest::SetUp();
        ASSERT_TRUE(writer_->Stop());
        writer_ = std::make_unique<CountingWriter>(service_->AM(), &recent_, clock_, quickRetries());
        Env e = *env_;
        e.writer = writer_.get();
        env_ = queued_ = std::make_shared<const Env>(e);
    }
    void TearDown() override {
        queued_.reset();
        AMDBTest::TearDown();
    }

    // One verdict's counting of `count` recipients for the sender, through the writer.
    core::Status Count(const std::string& address, int64_t count) {
        auto so = NewSenderEmail(queued_, address, "d.org", "acc", count);
        return so->IncrementHamMessages(Bg());
    }
    // The sender's last-hour ham as a new verdict sees it (recipients summed).
    int64_t Seen(const std::string& address) {
        auto so = NewSenderEmail(queued_, address, "d.org", "acc", 1);
        auto st = so->Populate(Bg(), PeriodLastHour);
        EXPECT_TRUE(st) << st.error().Message();
        return so->GetHamMessages(PeriodLastHour);
    }
    // The sender's ham rows as the table holds them, in the order they were written.
    std::vector<std::string> Rows(const std::string& address) {
        // From the read pool: the test may be holding the write connection.
        return db::testing::Column(*service_->AMReadDB(), "SELECT ham_count FROM so_stats WHERE so_id = (SELECT id FROM so_sender_emails "
                                        "WHERE sender_email = '" + address + "') ORDER BY id");
    }
    static std::vector<std::string> Sequence(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
        return out;
    }

    std::shared_ptr<const Env> queued_;
};

TEST_F(CountingWriterTest, CountsQueuedWhileTheWriteConnectionIsHeldAreSeenAtOnceAndCommittedInOrder) {
    SetServerLimits({.LimitMode = LimitModeByRecipients});
    ASSERT_TRUE(Count("a@d.org", 1));  // creates the rows
    ASSERT_TRUE(writer_->Flush(Bg()));
    {
        // A compaction or a fold holds the only write connection.
        auto held = W().Connect(Bg());
        ASSERT_TRUE(held);
        for (int i = 2; i <= 300; ++i) ASSERT_TRUE(Count("a@d.org", i)) << i;
        EXPECT_EQ(Rows("a@d.org").size(), 1u);
        EXPECT_EQ(writer_->Snapshot().counts, 299u);
        // The next verdict sees every count, and so does a series loaded afresh meanwhile.
        EXPECT_EQ(Seen("a@d.org"), 300 * 301 / 2);
        recent_.Clear();
        EXPECT_EQ(Seen("a@d.org"), 300 * 301 / 2);
    }
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Rows("a@d.org"), Sequence(1, 300));
    // Once committed, neither the series nor a series loaded from the table counts them twice.
    EXPECT_EQ(Seen("a@d.org"), 300 * 301 / 2);
    recent_.Clear();
    EXPECT_EQ(Seen("a@d.org"), 300 * 301 / 2);
    EXPECT_EQ(writer_->Snapshot().committed, 300u);
}

TEST_F(CountingWriterTest, SeriesLoadedWhileAGroupCommitsCountsEachCountOnce) {
    SetServerLimits({.LimitMode = LimitModeByRecipients});
    ASSERT_TRUE(Count("b@d.org", 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    std::atomic<bool> done{false};
    std::atomic<int64_t> counted{1};
    std::thread verdicts([&] {
        for (int i = 0; i < 3000; ++i) {
            if (!Count("b@d.org", 1)) break;
            counted.fetch_add(1);
        }
        done = true;
    });
    // Loads race the commits: each must see the table and the queue without a gap or overlap.
    int64_t last = 0;
    while (!done) {
        recent_.Clear();
        const int64_t before = counted.load();
        const int64_t seen = Seen("b@d.org");
        const int64_t after = counted.load();
        EXPECT_GE(seen, before);
        EXPECT_LE(seen, after + 1);  // the verdict in progress may be in the series already
        EXPECT_GE(seen, last);
        last = seen;
    }
    verdicts.join();
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Seen("b@d.org"), 3001);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats WHERE so_id = (SELECT id FROM so_sender_emails WHERE sender_email = 'b@d.org')"),
              3001);
}

TEST_F(CountingWriterTest, AFoldCommitsTheQueueFirstSoItsHourHoldsEveryCount) {
    ASSERT_TRUE(Count("c@d.org", 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    aggregator::AggregationJobs jobs(service_->AM(), clock_, *aggregations_,
                                     [this](const core::Context& ctx) { return writer_->Flush(ctx); });
    {
        auto held = W().Connect(Bg());
        ASSERT_TRUE(held);
        for (int i = 0; i < 49; ++i) ASSERT_TRUE(Count("c@d.org", 1));
        // Two hours on: the hour of these counts is due. The fold waits for its connection and
        // for the queue, which is committed before it.
        SetNow(Now() + 2 * 3600);
        std::thread release([&] {
            std::this_thread::sleep_for(50ms);
            held->Close();
        });
        ASSERT_TRUE(jobs.RunHourlyAggregation(Bg()));
        release.join();
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats"), 0);
    EXPECT_EQ(Int("SELECT SUM(ham_count_by_senders) FROM so_sender_emails_stat_hourly"), 50);
    EXPECT_EQ(Int("SELECT SUM(ham_count_by_senders) FROM so_accounts_stat_hourly"), 50);
}

TEST_F(CountingWriterTest, AFailingCommitFailsNewVerdictsUntilItRecoversAndLosesNothingQueued) {
    SetServerLimits({.LimitMode = LimitModeByRecipients});
    ASSERT_TRUE(Count("e@d.org", 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    {
        vqtest::RefuseOn full(W(), "INSERT", "so_stats", "database or disk is full");
        // Answered before the disk refused it: it stays queued.
        ASSERT_TRUE(Count("e@d.org", 2));
        ASSERT_TRUE(vqtest::WaitUntil([&] { return writer_->Snapshot().failing; }, 5s));
        // Later verdicts fail as a failed count does, and nothing of theirs is counted.
        for (int i = 0; i < 3; ++i) {
            auto st = Count("e@d.org", 100);
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().Message().find("database or disk is full"), std::string::npos) << st.error().Message();
        }
        EXPECT_EQ(Seen("e@d.org"), 3);
        EXPECT_EQ(writer_->Snapshot().counts, 1u);
        EXPECT_GE(writer_->Snapshot().failedAttempts, 1u);
    }
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_FALSE(writer_->Snapshot().failing);
    ASSERT_TRUE(Count("e@d.org", 4));
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Rows("e@d.org"), (std::vector<std::string>{"1", "2", "4"}));
    recent_.Clear();
    EXPECT_EQ(Seen("e@d.org"), 7);
}

// The stop's limit runs on the writer's clock: a disk that never recovers keeps the stop
// retrying until that clock has passed it, and what is left is given up and said so.
TEST_F(CountingWriterTest, AStopOnADiskThatNeverRecoversGivesUpOnceItsClockPassesTheLimit) {
    ASSERT_TRUE(Count("e@d.org", 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    vqtest::RefuseOn full(W(), "INSERT", "so_stats", "database or disk is full");
    ASSERT_TRUE(Count("e@d.org", 2));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return writer_->Snapshot().failing; }, 5s));
    auto stopped = std::async(std::launch::async, [&] { return writer_->Stop(); });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    // Until the stop has taken its deadline a step changes nothing; after it, one is enough.
    while (stopped.wait_for(10ms) == std::future_status::timeout) clock_->Advance(CountingWriter::Options{}.stopLimit);
    auto st = stopped.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "1 counts were not committed");
    EXPECT_EQ(writer_->Snapshot().counts, 0u);
}

TEST_F(CountingWriterTest, AFullQueueMakesVerdictsWaitForRoomAndDropsNothing) {
    CountingWriter::Options small = quickRetries();
    small.maxCounts = 10;
    small.maxGroup = 4;
    CountingWriter tiny(service_->AM(), &recent_, clock_, small);
    Env e = *env_;
    e.writer = &tiny;
    auto env = std::make_shared<const Env>(e);
    auto count = [&] { return NewSenderEmail(env, "f@d.org", "d.org", "acc", 1)->IncrementHamMessages(Bg()); };
    ASSERT_TRUE(count());
    ASSERT_TRUE(tiny.Flush(Bg()));
    auto held = W().Connect(Bg());
    ASSERT_TRUE(held);
    std::atomic<int> answered{0};
    std::thread verdicts([&] {
        for (int i = 0; i < 40; ++i)
            if (count()) answered.fetch_add(1);
    });
    ASSERT_TRUE(vqtest::WaitUntil([&] { return answered.load() == 10; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answered.load(), 10);  // the eleventh waits for room
    EXPECT_EQ(tiny.Snapshot().counts, 10u);
    held->Close();
    verdicts.join();
    ASSERT_TRUE(tiny.Flush(Bg()));
    EXPECT_EQ(answered.load(), 40);
    EXPECT_EQ(Rows("f@d.org").size(), 41u);
    EXPECT_LE(tiny.Snapshot().peakCounts, 10u);
    ASSERT_TRUE(tiny.Stop());
}

TEST_F(CountingWriterTest, StopUnderLoadCommitsEveryAnsweredCount) {
    ASSERT_TRUE(Count("g@d.org", 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    std::atomic<int> answered{1};
    std::vector<std::thread> verdicts;
    auto held = W().Connect(Bg());
    ASSERT_TRUE(held);
    for (int t = 0; t < 4; ++t)
        verdicts.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (Count("g@d.org", 1)) answered.fetch_add(1);
        });
    for (auto& t : verdicts) t.join();
    EXPECT_EQ(answered.load(), 2001);
    std::thread release([&] {
        std::this_thread::sleep_for(30ms);
        held->Close();
    });
    ASSERT_TRUE(writer_->Stop());
    release.join();
    EXPECT_EQ(Rows("g@d.org").size(), 2001u);
    EXPECT_EQ(writer_->Snapshot().counts, 0u);
    // The database closes after the stop: a count that comes later fails instead of starting a
    // writer that nothing stops, and nothing of it is counted.
    auto late = Count("g@d.org", 1);
    ASSERT_FALSE(late);
    EXPECT_TRUE(core::Is(late.error(), ErrCountingStopped)) << late.error().Message();
    EXPECT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Rows("g@d.org").size(), 2001u);
    EXPECT_EQ(Seen("g@d.org"), 2001);
}

// A verdict waiting for room when the stop comes fails at once rather than after the stop.
TEST_F(CountingWriterTest, AStopFailsTheVerdictsWaitingForRoom) {
    CountingWriter::Options small = quickRetries();
    small.maxCounts = 2;
    CountingWriter tiny(service_->AM(), &recent_, clock_, small);
    Env e = *env_;
    e.writer = &tiny;
    auto env = std::make_shared<const Env>(e);
    auto count = [&] { return NewSenderEmail(env, "s@d.org", "d.org", "acc", 1)->IncrementHamMessages(Bg()); };
    ASSERT_TRUE(count());
    ASSERT_TRUE(tiny.Flush(Bg()));
    auto held = W().Connect(Bg());
    ASSERT_TRUE(held);
    ASSERT_TRUE(count());
    ASSERT_TRUE(count());
    auto waiting = std::async(std::launch::async, count);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        held->Close();
    });
    ASSERT_TRUE(tiny.Stop());
    release.join();
    auto st = waiting.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrCountingStopped)) << st.error().Message();
    EXPECT_EQ(Rows("s@d.org").size(), 3u);
}

// A window that the turn of the hour falls into while the verdict reads it is summed with the
// counts still queued, wherever in the verdict's clock readings the hour turns.
TEST_F(CountingWriterTest, AWindowAcrossTheTurnOfTheHourSeesTheQueuedCounts) {
    SetServerLimits({.LimitMode = LimitModeByRecipients});
    const int64_t hour = testing::Unix(2026, 5, 2, 10, 0);
    auto address = [](int early) { return fmt::format("turn{}@d.org", early); };
    constexpr int kLatest = 6;
    SetNow(hour - 1800);
    for (int early = 0; early <= kLatest; ++early) ASSERT_TRUE(Count(address(early), 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    auto held = W().Connect(Bg());
    ASSERT_TRUE(held);
    for (int early = 0; early <= kLatest; ++early) {
        SetNow(hour - 10);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(Count(address(early), 1));
        // Each reading of the clock moves it on a second; the hour turns `early` readings in.
        SetNow(hour - early);
        clock_->OnRead([this] { clock_->Advance(std::chrono::seconds(1)); });
        auto so = NewSenderEmail(queued_, address(early), "d.org", "acc", 1);
        auto st = so->Populate(Bg(), PeriodAllTheTime);
        clock_->OnRead({});
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(so->GetHamMessages(PeriodAllTheTime), 4) << "the hour turns " << early << " readings in";
    }
    held->Close();
}

// Raising a limit clears the object's rate-limited mark; a mark that an earlier verdict queued is
// committed first, so it cannot land after the clearing and bring the mark back.
TEST_F(CountingWriterTest, RaisingALimitClearsAMarkStillQueued) {
    SetServerLimits({.LimitMode = LimitModeBySender, .SenderEmail = 5});
    ASSERT_TRUE(Count("m@d.org", 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    auto so = NewSenderEmail(queued_, "m@d.org", "d.org", "acc", 1);
    ASSERT_TRUE(so->Populate(Bg(), PeriodNone));
    std::optional<vqtest::RefuseOn> refuse;
    refuse.emplace(W(), "INSERT", "so_rate_limited", "database or disk is full");
    Counting mark;
    mark.rateLimited = so->Id;
    ASSERT_TRUE(writer_->Enqueue(Bg(), std::move(mark)));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return writer_->Snapshot().failing; }, 5s));
    auto raised = std::async(std::launch::async, [&] { return so->UpdateLimit(Bg(), 777); });
    std::this_thread::sleep_for(50ms);
    refuse.reset();  // the disk has room again: the mark commits
    ASSERT_TRUE(raised.get());
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_rate_limited"), 0);
    EXPECT_EQ(Int("SELECT limits FROM so_sender_emails WHERE sender_email = 'm@d.org'"), 777);
}

// A verdict decides, and its counts go in later (after the rest of its chain, or after waiting
// for room): a limit changed in between has decided about the mark, which is then not
// committed. Committed at once or through the writer alike.
TEST_F(CountingWriterTest, AMarkDecidedUnderAnOlderLimitIsNotCommitted) {
    SetServerLimits({.LimitMode = LimitModeBySender, .SenderEmail = 1});
    struct Case {
        const char* name;
        std::shared_ptr<const Env> env;
        int64_t limit;  // set between the decision and the commit; -1: left as it was
        bool marked;
    } cases[] = {
        {"queued, raised", queued_, 5, false},
        {"queued, lowered", queued_, 0, false},
        {"queued, unchanged", queued_, -1, true},
        {"committed at once, raised", direct_, 5, false},
        {"committed at once, unchanged", direct_, -1, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string address = fmt::format("l{}@d.org", n++);
        cacheOn_ = false;
        ASSERT_TRUE(NewSenderEmail(c.env, address, "d.org", "acc", 1)->IncrementHamMessages(Bg()));
        auto so = NewSenderEmail(c.env, address, "d.org", "acc", 1);
        CountingBatch batch;
        so->CollectCounts(&batch);
        auto got = so->RateLimited(Bg(), PeriodLastHour);
        ASSERT_TRUE(got && got->RateLimited) << c.name;
        if (c.limit >= 0) {
            auto updater = NewTypedSenderObject(c.env, "sender_email", so->Id);
            ASSERT_TRUE(updater);
            ASSERT_TRUE((*updater)->UpdateLimit(Bg(), c.limit)) << c.name;
        }
        ASSERT_TRUE(SubmitCounts(Bg(), *c.env, batch.Take())) << c.name;
        EXPECT_EQ(Int(fmt::format("SELECT COUNT(*) FROM so_rate_limited WHERE so_id = '{}'", so->Id)), c.marked ? 1 : 0)
            << c.name;
    }
}

// What a verdict queues keeps the verdict's time, however late it commits: a script's new
// tracking row (its hour is the hour of its so_stats rows) and the rate-limited mark, which
// starts at the oldest count of the hour before the verdict.
TEST_F(CountingWriterTest, QueuedCountsKeepTheTimeOfTheirVerdict) {
    SetServerLimits({.LimitMode = LimitModeBySender, .Script = 1});
    const int64_t t = testing::Unix(2026, 5, 2, 10, 59, 59);
    SetNow(t - 3590);
    ASSERT_TRUE(NewScript(queued_, "cron.php", "acc", 1)->IncrementHamMessages(WithMTAID(Bg(), "m0")));
    ASSERT_TRUE(writer_->Flush(Bg()));
    SetNow(t);
    {
        auto held = W().Connect(Bg());
        ASSERT_TRUE(held);
        auto s = NewScript(queued_, "cron.php", "acc", 1);
        auto got = s->RateLimited(Bg(), PeriodLastHour);
        ASSERT_TRUE(got && got->RateLimited);
        ASSERT_TRUE(s->IncrementHamMessages(WithMTAID(Bg(), "m1")));
        ASSERT_TRUE(NewScript(queued_, "cron.php", "acc", 1)->IncrementSpamMessages(WithMTAID(Bg(), "m2")));
        SetNow(t + 20);  // past the hour, and the first count out of the last 3600 s
    }
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Column("SELECT mta_id || ' ' || created_at FROM script_message_tracking ORDER BY mta_id"),
              (std::vector<std::string>{"m0 2026-05-02 10:00:09", "m1 2026-05-02 10:59:59", "m2 2026-05-02 10:59:59"}));
    EXPECT_EQ(Int("SELECT timestamp FROM so_rate_limited"), t - 3590);
}

// A statement of a group holds rows of several verdicts; while it fails, each verdict refused
// meanwhile answers with its own description of the failure, not with another verdict's.
TEST_F(CountingWriterTest, VerdictsRefusedWhileTheQueueFailsEachAnswerWithTheirOwnText) {
    for (const char* address : {"a@d.org", "z@d.org"}) ASSERT_TRUE(Count(address, 1));
    ASSERT_TRUE(NewScript(queued_, "cron.php", "acc", 1)->IncrementHamMessages(WithMTAID(Bg(), "m0")));
    ASSERT_TRUE(writer_->Flush(Bg()));
    std::optional<vqtest::RefuseOn> full;
    full.emplace(W(), "INSERT", "so_stats", "no room");
    {
        auto held = W().Connect(Bg());
        ASSERT_TRUE(held);
        ASSERT_TRUE(Count("a@d.org", 1));
        ASSERT_TRUE(NewScript(queued_, "cron.php", "acc", 1)->IncrementHamMessages(WithMTAID(Bg(), "m1")));
        ASSERT_TRUE(Count("z@d.org", 1));
    }
    ASSERT_TRUE(vqtest::WaitUntil([&] { return writer_->Snapshot().failing; }, 5s));
    auto sender = Count("a@d.org", 1);
    ASSERT_FALSE(sender);
    EXPECT_EQ(sender.error().Message(), "no room");
    auto script = NewScript(queued_, "cron.php", "acc", 1)->IncrementHamMessages(WithMTAID(Bg(), "m2"));
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().Message(), "failed to increase ham messages for the script: no room");
    full.reset();
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats"), 4 * 3 + 2 * 2);
}

TEST_F(CountingWriterTest, SpamRemarksRunInTheWritersOrderAndReachTheSeries) {
    SetServerLimits({.LimitMode = LimitModeByRecipients});
    ASSERT_TRUE(Count("h@d.org", 1));
    ASSERT_TRUE(writer_->Flush(Bg()));
    {
        auto held = W().Connect(Bg());
        ASSERT_TRUE(held);
        ASSERT_TRUE(Count("h@d.org", 5));
        // The copy that the filter quarantined: its newest ham row is the one still queued.
        auto so = NewSenderEmail(queued_, "h@d.org", "d.org", "acc", 5);
        ASSERT_TRUE(so->IncrementSpamMessages(Bg()));
    }
    ASSERT_TRUE(writer_->Flush(Bg()));
    EXPECT_EQ(Rows("h@d.org"), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(Seen("h@d.org"), 1);
    recent_.Clear();
    EXPECT_EQ(Seen("h@d.org"), 1);
}

// The re-mark of a row the midnight fold counted and kept takes the count out of that day's daily
// row in the same transaction: while that write fails, neither the row nor the daily row moves,
// and once the disk recovers the copy is counted once, as spam.
TEST_F(CountingWriterTest, ARemarkOfACountedRowThatCannotLeaveItsDailyRowChangesNothingUntilItCan) {
    SetServerLimits({.LimitMode = LimitModeByRecipients});
    const int64_t midnight = testing::Unix(2026, 5, 2);
    SetNow(midnight - 5);
    ASSERT_TRUE(Count("k@d.org", 2));
    aggregator::AggregationJobs jobs(service_->AM(), clock_, *aggregations_, FoldFlush());
    SetNow(midnight + 1);
    ASSERT_TRUE(jobs.RunDailyAggregation(Bg()));
    // The daily run stays a few seconds for late counts; the copy comes after it.
    SetNow(midnight + 20);
    auto daily = [&](const std::string& table) {
        return db::testing::Text(*service_->AMReadDB(), "SELECT ham_count_by_recipients || '/' || spam_count_by_recipients FROM " +
                                                            table + " WHERE day = '2026-05-01'");
    };
    const std::string version = "SELECT value FROM so_aggregation_marks WHERE name = 'daily_version'";
    const int64_t versionBefore = Int(version);
    {
        vqtest::RefuseOn full(W(), "UPDATE", "so_accounts_stat_daily", "database or disk is full");
        auto so = NewSenderEmail(queued_, "k@d.org", "d.org", "acc", 2);
        ASSERT_TRUE(so->IncrementSpamMessages(Bg()));
        ASSERT_TRUE(vqtest::WaitUntil([&] { return writer_->Snapshot().failing; }, 5s));
        EXPECT_EQ(daily("so_sender_emails_stat_daily"), "2/0");
        EXPECT_EQ(Rows("k@d.org"), (std::vector<std::string>{"2"}));
    }
    ASSERT_TRUE(writer_->Flush(Bg()));
    for (const char* table : {"so_sender_emails_stat_daily", "so_domains_stat_daily", "so_accounts_stat_daily"})
        EXPECT_EQ(daily(table), "0/0") << table;
    EXPECT_EQ(Rows("k@d.org"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats WHERE spam_count = 2 AND timestamp = " + std::to_string(midnight + 20)), 3);
    // The other processes' cached daily rows are read again.
    EXPECT_GT(Int(version), versionBefore);
}

// The crash test's child: counts through a writer of its own as fast as it can, and keeps a
// note of how many it has queued and how many are committed, until it is killed.
TEST(CountingWriterCrash, Child) {
    const char* root = std::getenv("VQ_COUNTING_CHILD_ROOT");
    if (!root) GTEST_SKIP() << "runs only as the crash test's child";
    db::testing::Service service;
    ASSERT_TRUE(service.Init(root));
    RecentCounts recent;
    SoCache cache([] { return true; }, core::SystemClock());
    aggregator::AggregationCache aggregations(core::SystemClock());
    CountingWriter writer(service.AM(), &recent, core::SystemClock());
    auto limits = serverlimits::Load(service.AM(), core::SystemClock());
    Env env{service.AM(), core::SystemClock(), limits.get(), &cache, &aggregations, &recent, &writer};
    auto shared = std::make_shared<const Env>(env);
    const std::string note = std::string(root) + "/progress";
    int fd = ::open(note.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The note comes from the writer's own figures, also while a count waits for room.
    std::thread reporter([&] {
        for (;;) {
            auto s = writer.Snapshot();
            char line[64];
            int n = std::snprintf(line, sizeof line, "%llu %llu\n",
                                  static_cast<unsigned long long>(s.committed + s.counts),
                                  static_cast<unsigned long long>(s.committed));
            if (::pwrite(fd, line, n, 0) != n) std::abort();
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int64_t i = 1;; ++i) {
        if (auto st = NewSenderEmail(shared, "k@d.org", "d.org", "acc", i)->IncrementHamMessages(Bg()); !st) {
            if (i == 1) ADD_FAILURE() << st.error().Message();
            std::this_thread::sleep_for(1ms);
            --i;
            continue;
        }
        // About 40,000 counts a second: below what the writer commits, so that the queue has
        // room when the test holds the database.
        if (i % 40 == 0) std::this_thread::sleep_for(1ms);
    }
}

TEST(CountingWriterCrash, AKilledProcessLosesOnlyWhatWasQueuedAndKeepsItsOrder) {
    struct Moment {
        const char* name;
        bool holdTheDatabase;  // another process holds the write lock when the child is killed
    } moments[] = {{"while committing", false}, {"while the writer is held back", true}};
    for (const auto& m : moments) {
        vqtest::ScratchDir dir;
        {
            // Migrated before the child starts, so that the child only counts.
            db::testing::Service service;
            ASSERT_TRUE(service.Init(dir.path()));
        }
        vqtest::Proc child({"/proc/self/exe", "--gtest_filter=CountingWriterCrash.Child"},
                           {{"VQ_COUNTING_CHILD_ROOT", dir.path()}});
        auto progress = [&]() -> std::pair<int64_t, int64_t> {
            std::ifstream in(dir.path() + "/progress");
            int64_t queued = 0, committed = 0;
            in >> queued >> committed;
            return {queued, committed};
        };
        ASSERT_TRUE(vqtest::WaitUntil([&] { return progress().second >= 2000; }, 20s)) << m.name;
        std::shared_ptr<db::sql::DB> other;
        std::optional<db::sql::Tx> lock;
        int64_t committedWhenHeld = 0;
        if (m.holdTheDatabase) {
            // The child's writer lets go of the lock only between its transactions, which a slow
            // build makes long: the wait for it may be long too.
            auto opened = db::sql::DB::Open("file:" + dir.path() + "/am.db?_busy_timeout=60000&_txlock=immediate");
            ASSERT_TRUE(opened);
            other = *opened;
            auto tx = other->Begin(Bg(), db::sql::TxLock::Immediate);
            ASSERT_TRUE(tx);
            lock.emplace(std::move(*tx));
            // What the child's writer has committed cannot grow from here on; its note shows the
            // queue growing once the writer's books are up to date.
            const int64_t queuedThen = progress().first;
            ASSERT_TRUE(vqtest::WaitUntil([&] { return progress().first >= queuedThen + 500; }, 20s)) << m.name;
        }
        const auto [queued, committed] = progress();
        committedWhenHeld = committed;
        child.Signal(SIGKILL);
        child.Wait();
        if (lock) (void)lock->Rollback();
        auto db = db::sql::DB::Open("file:" + dir.path() + "/am.db?mode=ro");
        ASSERT_TRUE(db);
        auto rows = db::testing::Column(**db, "SELECT ham_count FROM so_stats WHERE so_id = (SELECT id FROM "
                                              "so_sender_emails WHERE sender_email = 'k@d.org') ORDER BY id");
        const int64_t kept = static_cast<int64_t>(rows.size());
        // Everything committed is there, in the order it was counted: the first `kept` counts.
        EXPECT_GE(kept, committed) << m.name;
        EXPECT_LE(kept, queued + 1000) << m.name;  // the note lags a little behind the child
        for (int64_t i = 0; i < kept; ++i)
            if (rows[i] != std::to_string(i + 1)) {
                ADD_FAILURE() << m.name << ": row " << i << " holds " << rows[i];
                break;
            }
        if (m.holdTheDatabase) {
            // Nothing committed while held: what was lost is exactly what was queued.
            EXPECT_EQ(kept, committedWhenHeld) << m.name;
            EXPECT_GT(queued - kept, 400) << m.name;
        }
    }
}

}  // namespace
}  // namespace vq::models::am
