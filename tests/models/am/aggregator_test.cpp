#include "models/am/aggregator/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/am/fixture.h"

namespace vq::models::am::aggregator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::Bg;
using testing::Unix;
using namespace constants;

class AggregatorTest : public testing::AMDBTest {
protected:
    void Daily(const std::string& table, const std::string& id, const std::string& day, int a, int b, int c, int d) {
        Exec(fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, "
                         "spam_count_by_recipients) VALUES ('{}', '{}', {}, {}, {}, {})",
                         table, id, day, a, b, c, d));
    }
    void Hourly(const std::string& table, const std::string& id, const std::string& hour, int a, int b, int c, int d) {
        Exec(fmt::format("INSERT INTO {} (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                         "ham_count_by_recipients, spam_count_by_recipients) VALUES ('{}', '{}', {}, {}, {}, {})",
                         table, id, hour, a, b, c, d));
    }
};

TEST_F(AggregatorTest, DailyRowsAreReadOnceAndCachedUntilDropped) {
    Daily("so_domains_stat_daily", "d1", "2026-04-29", 1, 2, 3, 4);
    Daily("so_domains_stat_daily", "d1", "2026-04-30", 10, 20, 30, 40);
    Daily("so_domains_stat_daily", "other", "2026-04-30", 100, 0, 0, 0);
    auto got = GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "d1", SoTypeDomain);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT((*got)->PeriodStats, ElementsAre(Pair(Unix(2026, 4, 29), MessagesStatItem{1, 2, 3, 4}),
                                                 Pair(Unix(2026, 4, 30), MessagesStatItem{10, 20, 30, 40})));
    EXPECT_EQ((*got)->sum, (MessagesStatItem{11, 22, 33, 44}));

    Daily("so_domains_stat_daily", "d1", "2026-04-28", 5, 5, 5, 5);
    auto cached = GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "d1", SoTypeDomain);
    EXPECT_EQ(cached->get(), got->get());
    aggregations_->Drop();
    auto fresh = GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "d1", SoTypeDomain);
    EXPECT_EQ((*fresh)->PeriodStats.size(), 3u);
}

// An instance that never runs the daily job must not serve the counts it loaded yesterday.
TEST_F(AggregatorTest, DailyEntriesExpireWhenTheirUTCDayHasPassed) {
    auto read = [&] {
        auto got = GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "d1", SoTypeDomain);
        EXPECT_TRUE(got) << got.error().Message();
        return got ? (*got)->PeriodStats.size() : 0u;
    };
    Daily("so_domains_stat_daily", "d1", "2026-04-29", 1, 1, 1, 1);
    EXPECT_EQ(read(), 1u);
    Daily("so_domains_stat_daily", "d1", "2026-04-30", 1, 1, 1, 1);
    SetNow(Unix(2026, 5, 1, 23, 59, 59));
    EXPECT_EQ(read(), 1u);  // the same UTC day: still the cached value
    SetNow(Unix(2026, 5, 2));
    EXPECT_EQ(read(), 2u);
    Daily("so_domains_stat_daily", "d1", "2026-05-01", 1, 1, 1, 1);
    EXPECT_EQ(read(), 2u);  // cached again for the new day
    // A clock stepped back to an earlier day does not revive the entry either.
    SetNow(Unix(2026, 5, 1, 12));
    EXPECT_EQ(read(), 3u);
}

// The daily job empties the cache while a request is reading the old rows: the request keeps
// its answer, but the old rows stay out of the cache.
TEST_F(AggregatorTest, DropRacingALoadKeepsTheLoadOutOfTheCache) {
    Daily("so_domains_stat_daily", "d1", "2026-04-29", 1, 1, 1, 1);
    db::Handles racing = env_->db;
    int reads = 0;
    racing.Read = [&] {
        if (++reads == 1) aggregations_->Drop();
        return service_->AMReadDB();
    };
    auto got = GetDailyAggregationStatForSenderObject(Bg(), racing, *aggregations_, "d1", SoTypeDomain);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->PeriodStats.size(), 1u);
    EXPECT_EQ(aggregations_->get("d1"), nullptr);

    Daily("so_domains_stat_daily", "d1", "2026-04-30", 1, 1, 1, 1);
    auto next = GetDailyAggregationStatForSenderObject(Bg(), racing, *aggregations_, "d1", SoTypeDomain);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->PeriodStats.size(), 2u);
    EXPECT_EQ(reads, 4);  // each load looks the read handle up for the daily rows' version and for the rows
    EXPECT_EQ(aggregations_->get("d1"), *next);  // no drop this time: stored

    // A store that read its generation before a drop is refused; one after it is kept.
    uint64_t before = aggregations_->Generation();
    aggregations_->Drop();
    aggregations_->put("d2", std::make_shared<const MessagesStat>(), before);
    EXPECT_EQ(aggregations_->get("d2"), nullptr);
    aggregations_->put("d2", std::make_shared<const MessagesStat>(), aggregations_->Generation());
    EXPECT_NE(aggregations_->get("d2"), nullptr);
}

TEST_F(AggregatorTest, ObjectWithoutDailyRowsCachesAnEmptyStat) {
    auto got = GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "new", SoTypeAccount);
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)->PeriodStats.empty());
    EXPECT_EQ((*got)->sum, MessagesStatItem{});
    Daily("so_accounts_stat_daily", "new", "2026-04-30", 1, 1, 1, 1);
    EXPECT_TRUE((*GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "new", SoTypeAccount))
                    ->PeriodStats.empty());
}

TEST_F(AggregatorTest, FailedReadsNameTheObjectAndCacheNothing) {
    Exec("ALTER TABLE so_scripts_stat_daily RENAME TO gone");
    auto got = GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "s1", SoTypeScript);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("failed to get daily aggregation for script \"s1\": no such table"));
    Exec("ALTER TABLE gone RENAME TO so_scripts_stat_daily");
    Daily("so_scripts_stat_daily", "s1", "2026-04-30", 1, 1, 1, 1);
    got = GetDailyAggregationStatForSenderObject(Bg(), env_->db, *aggregations_, "s1", SoTypeScript);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->PeriodStats.size(), 1u);

    Exec("DROP TABLE so_sender_emails_stat_hourly");
    auto hourly = GetHourlyAggregationStatForSenderObject(Bg(), env_->db, *clock_, "e1", SoTypeSenderEmail);
    ASSERT_FALSE(hourly);
    EXPECT_THAT(hourly.error().Message(),
                HasSubstr("failed to get hourly aggregation for sender_email \"e1\": no such table"));
}

// The hourly rows are where the folds left them, whatever the clock says: those of a day with the
// object's daily row are in that row; the finished day's are read until its daily rows exist.
// The same whether the folds have recorded the first day without daily rows (the midnight fold
// before the finished day's, or after it) or not (a database upgraded before any midnight fold),
// and for hours stored in other forms that read as a time: one with a zone, whose UTC day is the
// day before its text's and has its daily row, and one with a fraction.
TEST_F(AggregatorTest, HourlyRowsThatNoDailyRowHoldsYet) {
    Daily("so_accounts_stat_daily", "a3", "2026-04-30", 5, 5, 5, 5);
    Hourly("so_accounts_stat_hourly", "a3", "2026-05-01 02:00:00+05:00", 5, 5, 5, 5);
    Hourly("so_accounts_stat_hourly", "a3", "2026-05-01 10:00:00.5", 2, 0, 2, 0);
    Daily("so_accounts_stat_daily", "a1", "2026-04-29", 8, 8, 8, 8);
    Hourly("so_accounts_stat_hourly", "a1", "2026-04-29 10:00:00", 8, 8, 8, 8);
    Hourly("so_accounts_stat_hourly", "a1", "2026-04-30 23:00:00", 9, 9, 9, 9);
    Hourly("so_accounts_stat_hourly", "a1", "2026-05-01 00:00:00", 1, 0, 2, 0);
    Hourly("so_accounts_stat_hourly", "a1", "2026-05-01T13:00Z", 3, 1, 6, 2);
    Hourly("so_accounts_stat_hourly", "a2", "2026-05-01 13:00:00", 7, 7, 7, 7);
    for (std::optional<int64_t> dailyBefore : {std::optional<int64_t>{}, std::optional(Unix(2026, 4, 30)),
                                               std::optional(Unix(2026, 5, 1))}) {
        Exec("DELETE FROM so_aggregation_marks WHERE name = 'daily_before'");
        if (dailyBefore)
            Exec(fmt::format("INSERT INTO so_aggregation_marks (name, value) VALUES ('daily_before', {})", *dailyBefore));
        for (int64_t at : {Unix(2026, 5, 1, 14, 20), Unix(2026, 5, 2, 0, 5)}) {
            SetNow(at);
            SCOPED_TRACE(fmt::format("daily_before {}, now {}", dailyBefore.value_or(0), at));
            auto got = GetHourlyAggregationStatForSenderObject(Bg(), env_->db, *clock_, "a1", SoTypeAccount);
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_THAT(got->PeriodStats, ElementsAre(Pair(Unix(2026, 4, 30, 23), MessagesStatItem{9, 9, 9, 9}),
                                                      Pair(Unix(2026, 5, 1, 0), MessagesStatItem{1, 0, 2, 0}),
                                                      Pair(Unix(2026, 5, 1, 13), MessagesStatItem{3, 1, 6, 2})));
            EXPECT_EQ(got->sum, (MessagesStatItem{13, 10, 17, 11}));
            db::ReadSession rs(env_->db);
            auto chain = GetHourlyAggregationStatsForSenderObjects(Bg(), rs, at, {{"a1", SoTypeAccount}, {"a2", SoTypeAccount}});
            ASSERT_TRUE(chain) << chain.error().Message();
            EXPECT_EQ((*chain)[0].PeriodStats, got->PeriodStats);
            EXPECT_THAT((*chain)[1].PeriodStats, ElementsAre(Pair(Unix(2026, 5, 1, 13), MessagesStatItem{7, 7, 7, 7})));
            auto other = GetHourlyAggregationStatForSenderObject(Bg(), env_->db, *clock_, "a3", SoTypeAccount);
            ASSERT_TRUE(other) << other.error().Message();
            EXPECT_THAT(other->PeriodStats, ElementsAre(Pair(Unix(2026, 5, 1, 10), MessagesStatItem{2, 0, 2, 0})));
        }
    }
}

// The hourly rows of a chain's objects in one statement are those that each object's own read
// gives, in the order asked, whatever tables they come from and whoever else has rows.
TEST_F(AggregatorTest, HourlyRowsOfSeveralObjectsAreEachObjectsOwn) {
    Hourly("so_sender_emails_stat_hourly", "e1", "2026-05-01 09:00:00", 4, 0, 8, 0);
    Hourly("so_sender_emails_stat_hourly", "e1", "2026-04-30 09:00:00", 9, 9, 9, 9);
    Hourly("so_sender_emails_stat_hourly", "a1", "2026-05-01 09:00:00", 5, 5, 5, 5);  // a1 of another table
    Hourly("so_domains_stat_hourly", "d1", "2026-05-01 10:00:00", 1, 1, 1, 1);
    Hourly("so_domains_stat_hourly", "d1", "2026-05-01 12:00:00", 2, 0, 3, 0);
    Hourly("so_accounts_stat_hourly", "a1", "2026-05-01 13:00:00", 3, 1, 6, 2);
    Hourly("so_scripts_stat_hourly", "s1", "2026-05-01 01:00:00", 1, 0, 1, 0);
    const std::vector<std::vector<std::pair<std::string, SoType>>> chains = {
        {{"e1", SoTypeSenderEmail}, {"d1", SoTypeDomain}, {"a1", SoTypeAccount}},
        {{"a1", SoTypeAccount}, {"s1", SoTypeScript}},
        {{"none", SoTypeSenderEmail}, {"d1", SoTypeDomain}, {"none", SoTypeAccount}},
        {{"a1", SoTypeAccount}, {"a1", SoTypeAccount}},
    };
    for (const auto& chain : chains) {
        db::ReadSession rs(env_->db);
        auto all = GetHourlyAggregationStatsForSenderObjects(Bg(), rs, UnixNow(*clock_), chain);
        ASSERT_TRUE(all) << all.error().Message();
        ASSERT_EQ(all->size(), chain.size());
        for (size_t i = 0; i < chain.size(); ++i) {
            auto own = GetHourlyAggregationStatForSenderObject(Bg(), env_->db, *clock_, chain[i].first, chain[i].second);
            ASSERT_TRUE(own);
            EXPECT_EQ((*all)[i].PeriodStats, own->PeriodStats) << chain[i].first;
            EXPECT_EQ((*all)[i].sum, own->sum) << chain[i].first;
        }
    }
    db::ReadSession rs(env_->db);
    EXPECT_FALSE(GetHourlyAggregationStatsForSenderObjects(Bg(), rs, UnixNow(*clock_), {{"e1", SoTypeSenderEmail}, {"x", SoType(9)}}));
}

TEST_F(AggregatorTest, CleanOldRecordsKeepsTheWindow) {
    int64_t now = Now();
    Exec(fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('keep', {}), ('old', {}), ('older', {})",
                     now - 3599, now - 3601, now - 90000));
    auto tx = W().Begin(Bg());
    ASSERT_TRUE(tx);
    auto n = CleanOldRecords(Bg(), *tx, "so_rate_limited", 3600, *clock_);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(Column("SELECT so_id FROM so_rate_limited"), std::vector<std::string>{"keep"});

    auto failing = W().Begin(Bg());
    auto bad = CleanOldRecords(Bg(), *failing, "no_such_table", 1, *clock_);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Message(), HasSubstr("failed to clean old records from no_such_table table: no such table"));
}

TEST_F(AggregatorTest, RateLimitedIdsOfTheLastHourLeaveOutTheBoundary) {
    int64_t now = Now();
    Exec(fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('in', {}), ('edge', {}), ('just', {})",
                     now - 10, now - 3600, now - 3599));
    auto tx = W().Begin(Bg());
    ASSERT_TRUE(tx);
    auto ids = GetRateLimitedSoIds(Bg(), *tx, *clock_);
    ASSERT_TRUE(ids);
    std::sort(ids->begin(), ids->end());
    EXPECT_THAT(*ids, ElementsAre("in", "just"));
    ASSERT_TRUE(tx->Rollback());
}

}  // namespace
}  // namespace vq::models::am::aggregator
