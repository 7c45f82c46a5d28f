#include "models/am/aggregator/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "models/am/fixture.h"

namespace vq::models::am::aggregator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Bg;
using testing::Unix;

// 2026-05-01, the day the scenarios start on.
int64_t D(int h, int mi = 0, int s = 0) { return Unix(2026, 5, 1, h, mi, s); }
int64_t D1(int h, int mi = 0, int s = 0) { return Unix(2026, 5, 2, h, mi, s); }

class AggregationJobsTest : public testing::AMDBTest {
protected:
    void SetUp() override {
        AMDBTest::SetUp();
        jobs_ = std::make_unique<AggregationJobs>(service_->AM(), clock_, *aggregations_, FoldFlush());
        Exec("INSERT INTO so_accounts (id, account_name) VALUES ('a1', 'acme')");
        Exec("INSERT INTO so_domains (id, account_id, domain_name) VALUES ('d1', 'a1', 'acme.test')");
    }

    void Raw(const std::string& id, int64_t at, int ham, int spam = 0) {
        Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('{}', {}, {}, {})", id,
                         at, ham, spam));
    }
    // "id datetime senders-ham/senders-spam/recipients-ham/recipients-spam", in key order.
    std::vector<std::string> Hourly(const std::string& table = "so_accounts_stat_hourly") {
        return Column("SELECT id || ' ' || datetime || ' ' || ham_count_by_senders || '/' || "
                                        "spam_count_by_senders || '/' || ham_count_by_recipients || '/' || "
                                        "spam_count_by_recipients FROM " + table + " ORDER BY id, datetime");
    }
    std::vector<std::string> Daily(const std::string& table = "so_accounts_stat_daily") {
        return Column("SELECT id || ' ' || day || ' ' || ham_count_by_senders || '/' || "
                                        "spam_count_by_senders || '/' || ham_count_by_recipients || '/' || "
                                        "spam_count_by_recipients FROM " + table + " ORDER BY id, day");
    }
    std::vector<std::string> RawTimes() {
        return Column("SELECT datetime(timestamp, 'unixepoch') FROM so_stats ORDER BY timestamp");
    }
    core::Status HourlyAt(int64_t at) {
        SetNow(at);
        return jobs_->RunHourlyAggregation(Bg());
    }
    core::Status DailyAt(int64_t at) {
        SetNow(at);
        return jobs_->RunDailyAggregation(Bg());
    }
    // A cached daily entry, to see whether a run drops the cache.
    void CacheSomething() {
        aggregations_->put("cached", std::make_shared<const MessagesStat>(), aggregations_->Generation());
        ASSERT_NE(aggregations_->get("cached"), nullptr);
    }
    // ABORT fails the statement; ROLLBACK also ends the transaction, as a full disk would.
    void FailOn(const std::string& event, const std::string& table, const std::string& how = "ABORT") {
        Exec(fmt::format("CREATE TRIGGER fail_{0}_{1} BEFORE {0} ON {1} BEGIN SELECT RAISE({2}, 'boom {1}'); END",
                         event, table, how));
    }

    std::unique_ptr<AggregationJobs> jobs_;
};

TEST_F(AggregationJobsTest, SQLiteReadsTheFakeClock) {
    SetNow(D(10, 0, 1));
    EXPECT_EQ(Text("SELECT datetime('now')"), "2026-05-01 10:00:01");
}

TEST_F(AggregationJobsTest, HourlyRunFoldsTheHourBeforeThePreviousOneAndLeavesTheRest) {
    Raw("a1", D(8, 10), 3);     // one message to 3 recipients
    Raw("a1", D(8, 40), 0, 1);  // one spam
    Raw("d1", D(8, 15), 1);
    Raw("a1", D(9, 59), 1);
    Raw("nobody", D(8, 5), 7);  // no sender object: never folded

    ASSERT_TRUE(HourlyAt(D(10, 0, 1)));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-01 08:00:00 1/1/3/1"));
    EXPECT_THAT(Hourly("so_domains_stat_hourly"), ElementsAre("d1 2026-05-01 08:00:00 1/0/1/0"));
    EXPECT_THAT(RawTimes(), ElementsAre("2026-05-01 09:59:00"));

    ASSERT_TRUE(HourlyAt(D(11, 0, 1)));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-01 08:00:00 1/1/3/1", "a1 2026-05-01 09:00:00 1/0/1/0"));
    EXPECT_THAT(RawTimes(), IsEmpty());

    Raw("a1", D(8, 50), 5);  // committed after its hour was folded: the next run adds it there
    ASSERT_TRUE(HourlyAt(D(11, 30)));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-01 08:00:00 2/1/8/1", "a1 2026-05-01 09:00:00 1/0/1/0"));
    EXPECT_THAT(RawTimes(), IsEmpty());
}

// The counting code's own rows reach the hourly table of each of the four kinds.
TEST_F(AggregationJobsTest, CountedMessagesReachEveryKindsHourlyTable) {
    SetNow(D(8, 10));
    ASSERT_TRUE(NewSenderEmail(env_, "bob@acme.test", "acme.test", "acme", 2)->IncrementHamMessages(Bg()));
    ASSERT_TRUE(NewScript(env_, "cron.php", "acme", 1)->IncrementHamMessages(Bg()));
    ASSERT_TRUE(HourlyAt(D(10, 0, 1)));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-01 08:00:00 2/0/3/0"));
    EXPECT_THAT(Hourly("so_domains_stat_hourly"), ElementsAre("d1 2026-05-01 08:00:00 1/0/2/0"));
    EXPECT_EQ(Hourly("so_sender_emails_stat_hourly").size(), 1u);
    EXPECT_EQ(Hourly("so_scripts_stat_hourly").size(), 1u);
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats"), 0);
}

// A day under the scheduler: hourly runs, the daily run at 00:00:01, the hourly run at 01:00:01
// and a second daily run; yesterday is counted once, in its daily row.
TEST_F(AggregationJobsTest, ADayFoldsIntoOneDailyRowOnce) {
    Raw("a1", D(9, 59), 1);
    Raw("a1", D(10, 30), 2);
    Raw("a1", D(23, 0, 0), 1);
    Raw("a1", D(23, 30), 0, 1);
    for (int h = 10; h <= 23; ++h) ASSERT_TRUE(HourlyAt(D(h, 0, 1)));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-01 09:00:00 1/0/1/0", "a1 2026-05-01 10:00:00 1/0/2/0"));

    CacheSomething();
    ASSERT_TRUE(DailyAt(D1(0, 0, 1)));
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-05-01 3/1/4/1"));
    EXPECT_THAT(Hourly(), IsEmpty());
    // Hour 23 stays raw for the rate window, except the row of 23:00:00 itself.
    EXPECT_THAT(RawTimes(), ElementsAre("2026-05-01 23:30:00"));
    EXPECT_EQ(aggregations_->get("cached"), nullptr);

    Raw("a1", D1(0, 30), 4);
    ASSERT_TRUE(HourlyAt(D1(1, 0, 1)));
    EXPECT_THAT(Hourly(), IsEmpty()) << "yesterday's last hour came back beside its daily row";
    EXPECT_THAT(RawTimes(), ElementsAre("2026-05-02 00:30:00"));

    ASSERT_TRUE(DailyAt(D1(1, 0, 30)));
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-05-01 3/1/4/1"));

    ASSERT_TRUE(HourlyAt(D1(2, 0, 1)));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-02 00:00:00 1/0/4/0"));
}

// A service that was down over midnight catches up at start-up, whatever the hour.
TEST_F(AggregationJobsTest, DailyRunAtStartUpFoldsEverythingBeforeThePreviousHour) {
    Raw("a1", D(22, 10), 1);
    Raw("a1", D(23, 50), 1);
    Raw("a1", D1(2, 10), 1);
    Raw("a1", D1(3, 10), 1);
    Raw("a1", D1(4, 10), 1);
    ASSERT_TRUE(DailyAt(D1(4, 30)));
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-05-01 2/0/2/0"));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-02 02:00:00 1/0/1/0"));
    EXPECT_THAT(RawTimes(), ElementsAre("2026-05-02 03:10:00", "2026-05-02 04:10:00"));
}

// Counts of any size an older build stored (it took any recipient count) stop no fold, of their
// object or of any other: the sums stop at the top of the range instead of failing the statement.
TEST_F(AggregationJobsTest, HugeCountsOfAnOlderBuildStopNoFold) {
    const std::string kMax = std::to_string(std::numeric_limits<int64_t>::max());
    Exec("INSERT INTO so_accounts_stat_hourly (id, datetime, ham_count_by_senders, ham_count_by_recipients) VALUES "
         "('a1', '2026-05-01 08:00:00', 1, " + kMax + "), ('a1', '2026-05-01 09:00:00', 1, 5)");
    Exec("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('a1', " + std::to_string(D(22, 10)) + ", " + kMax + ")");
    Raw("a1", D(22, 20), 3);
    Raw("d1", D(22, 30), 2);
    auto st = DailyAt(D1(0, 0, 1));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-05-01 4/0/" + kMax + "/0"));
    EXPECT_THAT(Daily("so_domains_stat_daily"), ElementsAre("d1 2026-05-01 1/0/2/0"));
    // A late row added to a daily row at the top of the range leaves it there, an integer.
    Raw("a1", D(22, 40), 7);
    st = HourlyAt(D1(1, 0, 1));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-05-01 5/0/" + kMax + "/0"));
    EXPECT_EQ(Text("SELECT typeof(ham_count_by_recipients) FROM so_accounts_stat_daily"), "integer");
    EXPECT_THAT(RawTimes(), IsEmpty());
}

TEST_F(AggregationJobsTest, DailyRowsAreKeptTwentyNineDays) {
    for (const char* day : {"2026-04-01", "2026-04-02", "2026-04-03"})
        Exec(fmt::format("INSERT INTO so_accounts_stat_daily (id, day) VALUES ('a1', '{}')", day));
    ASSERT_TRUE(DailyAt(D(0, 0, 1)));  // today minus 29 days is 2026-04-02
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-04-02 0/0/0/0", "a1 2026-04-03 0/0/0/0"));
}

TEST_F(AggregationJobsTest, FailedHourlyInsertRollsThePassBack) {
    Raw("a1", D(8, 10), 1);
    Raw("d1", D(8, 10), 1);
    FailOn("INSERT", "so_domains_stat_hourly");
    CacheSomething();
    auto st = DailyAt(D(10, 0, 1));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                StartsWith("failed to aggregate stat by hour for so_domains/so_domains_stat_hourly: "));
    EXPECT_THAT(st.error().Message(), HasSubstr("boom so_domains_stat_hourly"));
    EXPECT_THAT(Hourly(), IsEmpty());
    EXPECT_EQ(RawTimes().size(), 2u);
    EXPECT_EQ(aggregations_->get("cached"), nullptr) << "a failed daily run keeps the cache";
}

// A fold adds to the hours it finds, so a fold kept without the delete of its raw rows would
// count them again at the next run: the step is rolled back, and the next run folds them once.
TEST_F(AggregationJobsTest, FailedHourlyDeleteRollsTheFoldBack) {
    Raw("a1", D(8, 10), 1);
    FailOn("DELETE", "so_stats");
    auto st = HourlyAt(D(10, 0, 1));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith("hourly aggregation failed, errors: "
                                                 "failed to clean so_stats after hourly aggregation: "));
    EXPECT_THAT(st.error().Message(), HasSubstr("boom so_stats"));
    EXPECT_THAT(Hourly(), IsEmpty());
    Exec("DROP TRIGGER fail_DELETE_so_stats");
    ASSERT_TRUE(HourlyAt(D(10, 0, 2)));
    ASSERT_TRUE(HourlyAt(D(10, 0, 3)));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-01 08:00:00 1/0/1/0"));
}

TEST_F(AggregationJobsTest, DailyDeleteFailuresAreJoinedAndTheDailyRowsStay) {
    Exec("INSERT INTO so_accounts_stat_hourly (id, datetime, ham_count_by_senders) VALUES ('a1', '2026-05-01 08:00:00', 2)");
    Exec("INSERT INTO so_scripts_stat_hourly (id, datetime) VALUES ('s1', '2026-05-01 08:00:00')");
    Exec("INSERT INTO so_accounts_stat_daily (id, day) VALUES ('a1', '2026-03-01')");
    FailOn("DELETE", "so_accounts_stat_daily");
    FailOn("DELETE", "so_scripts_stat_hourly");
    CacheSomething();
    auto st = DailyAt(D1(0, 0, 1));
    ASSERT_FALSE(st);
    const std::string& msg = st.error().Message();
    EXPECT_THAT(msg, StartsWith("daily aggregation failed, errors: failed to clean so_accounts_stat_daily: "));
    EXPECT_THAT(msg, HasSubstr(";failed to clean so_scripts_stat_hourly after daily aggregation: "));
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-03-01 0/0/0/0", "a1 2026-05-01 2/0/0/0"));
    EXPECT_THAT(Hourly(), IsEmpty());
    EXPECT_EQ(aggregations_->get("cached"), nullptr);
}

// Once SQLite has ended the transaction, the later deletes must not run on their own: they
// would remove yesterday's hours whose daily rows were just rolled back.
TEST_F(AggregationJobsTest, DailyStepEndedBySQLiteDeletesNothingMore) {
    Exec("INSERT INTO so_accounts_stat_hourly (id, datetime, ham_count_by_senders) VALUES ('a1', '2026-05-01 08:00:00', 2)");
    Exec("INSERT INTO so_accounts_stat_daily (id, day) VALUES ('a1', '2026-03-01')");
    FailOn("DELETE", "so_accounts_stat_daily", "ROLLBACK");
    auto st = DailyAt(D1(0, 0, 1));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(db::sql::ErrTxDone)) << st.error().Message();
    // The delete that ended the transaction is the cause, not the insert that found it ended.
    EXPECT_THAT(st.error().Message(), StartsWith("daily aggregation failed, errors: failed to clean "
                                                 "so_accounts_stat_daily: boom so_accounts_stat_daily;"));
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-03-01 0/0/0/0"));
    EXPECT_THAT(Hourly(), ElementsAre("a1 2026-05-01 08:00:00 2/0/0/0"));

    Exec("DROP TRIGGER fail_DELETE_so_accounts_stat_daily");
    ASSERT_TRUE(DailyAt(D1(0, 10)));
    EXPECT_THAT(Daily(), ElementsAre("a1 2026-05-01 2/0/0/0"));
    EXPECT_THAT(Hourly(), IsEmpty());
}

TEST_F(AggregationJobsTest, FailedDailyInsertRollsTheDailyStepBack) {
    Exec("INSERT INTO so_accounts_stat_hourly (id, datetime) VALUES ('a1', '2026-05-01 08:00:00')");
    Exec("INSERT INTO so_domains_stat_hourly (id, datetime) VALUES ('d1', '2026-05-01 08:00:00')");
    FailOn("INSERT", "so_domains_stat_daily");
    auto st = DailyAt(D1(0, 0, 1));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                StartsWith("failed to aggregate stat by day for so_domains_stat_hourly/so_domains_stat_daily: "));
    EXPECT_THAT(Daily(), IsEmpty());
    EXPECT_EQ(Hourly().size(), 1u);
}

}  // namespace
}  // namespace vq::models::am::aggregator
