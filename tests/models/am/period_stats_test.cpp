#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "models/am/fixture.h"
#include "models/am/sender_object.h"

namespace vq::models::am {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::Bg;
using testing::Unix;
using namespace constants;

class PeriodStatsTest : public testing::AMDBTest {
protected:
    void SetUp() override {
        AMDBTest::SetUp();
        cacheOn_ = false;
    }
    std::unique_ptr<SenderEmail> Sender() {
        auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
        auto st = se->Populate(Bg(), PeriodNone);
        EXPECT_TRUE(st) << st.error().Message();
        return se;
    }
    void Raw(const std::string& id, int64_t ts, int ham, int spam = 0) {
        Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('{}', {}, {}, {})", id,
                         ts, ham, spam));
    }
};

// A verdict's recipient count is the client's number: sums past the range stay at its end, above
// every limit, instead of wrapping round to a negative count.
TEST(MessagesStatItemTest, SumsStopAtTheEndsOfTheRange) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    const int64_t big = int64_t{1} << 62;
    struct Case {
        const char* name;
        MessagesStatItem a, b, sum, difference;
    } cases[] = {
        {"in range", {1, 2, 3, 4}, {10, 20, 30, 40}, {11, 22, 33, 44}, {-9, -18, -27, -36}},
        {"past the top", {1, big, kMax, 0}, {1, big, 1, kMax}, {2, kMax, kMax, kMax}, {0, 0, kMax - 1, -kMax}},
        {"past the bottom", {-big, kMin, 0, -1}, {big, 1, kMax, kMax}, {0, kMin + 1, kMax, kMax - 1}, {kMin, kMin, -kMax, kMin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessagesStatItem sum = c.a;
        sum += c.b;
        EXPECT_EQ(sum, c.sum);
        MessagesStatItem difference = c.a;
        difference -= c.b;
        EXPECT_EQ(difference, c.difference);
    }
}

TEST_F(PeriodStatsTest, SincePreviousHourStartsAtTheFullHourBeforeAndExcludesIt) {
    struct Case {
        int hour, minute, second;
        int64_t start;
        int want;  // of the rows below: one past the start and one now, unless now is the start
    } cases[] = {
        {14, 20, 0, Unix(2026, 5, 1, 13), 2}, {0, 20, 0, Unix(2026, 5, 1, 0), 2}, {1, 0, 0, Unix(2026, 5, 1, 0), 2},
        {14, 0, 0, Unix(2026, 5, 1, 13), 2},  {0, 0, 0, Unix(2026, 5, 1, 0), 1},  {23, 59, 59, Unix(2026, 5, 1, 22), 2},
    };
    for (const auto& c : cases) {
        SetNow(Unix(2026, 5, 1, c.hour, c.minute, c.second));
        Exec("DELETE FROM so_stats");
        auto se = Sender();
        Raw(se->Id, c.start, 1);  // exactly at the start: not counted
        Raw(se->Id, c.start + 1, 1);
        Raw(se->Id, c.start - 1, 1);
        Raw(se->Id, Now(), 1);
        ASSERT_TRUE(se->Populate(Bg(), PeriodAllTheTime));
        ASSERT_NE(se->GetStat(PeriodSincePreviousHour), nullptr);
        EXPECT_EQ(se->GetHamMessages(PeriodSincePreviousHour), c.want) << c.hour << ":" << c.minute << ":" << c.second;
        EXPECT_EQ(se->domain().GetHamMessages(PeriodSincePreviousHour), 0);
        // Today's entry of the whole history is keyed by the clock's UTC date at 00:00.
        EXPECT_THAT(se->GetStat(PeriodAllTheTime)->PeriodStats,
                    ElementsAre(Pair(Unix(2026, 5, 1), MessagesStatItem{c.want, 0, 0, 0})))
            << c.hour << ":" << c.minute << ":" << c.second;
    }
}

TEST_F(PeriodStatsTest, LastHourIsTheLast3600SecondsStrictly) {
    auto se = Sender();
    int64_t now = Now();
    Raw(se->Id, now - 3600, 1);
    Raw(se->Id, now - 3599, 1, 0);
    Raw(se->Id, now, 0, 2);
    ASSERT_TRUE(se->Populate(Bg(), PeriodLastHour));
    EXPECT_EQ(se->GetHamMessages(PeriodLastHour), 1);
    EXPECT_EQ(se->GetSpamMessages(PeriodLastHour), 1);
    Raw(se->Id, now, 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodLastHour));  // loaded once per object
    EXPECT_EQ(se->GetHamMessages(PeriodLastHour), 1);
}

TEST_F(PeriodStatsTest, RawLoadFillsOnlyTheCountsOfTheMode) {
    struct Case {
        LimitMode mode;
        MessagesStatItem want;
    } cases[] = {{LimitModeBySender, {2, 1, 0, 0}}, {LimitModeByRecipients, {0, 0, 8, 4}}};
    for (const auto& c : cases) {
        SetServerLimits({c.mode, 0, 0, 0, 0});
        auto se = Sender();
        Exec("DELETE FROM so_stats");
        Raw(se->Id, Now() - 5, 5);
        Raw(se->Id, Now() - 4, 3);
        Raw(se->Id, Now() - 3, 0, 4);
        ASSERT_TRUE(se->Populate(Bg(), PeriodLastHour));
        EXPECT_EQ(se->GetStat(PeriodLastHour)->sum, c.want) << c.mode;
        EXPECT_EQ(se->GetHamMessages(PeriodLastHour), c.mode == LimitModeBySender ? 2 : 8);
    }
    // A mode change between loading and reading finds nothing in the other pair.
    SetServerLimits({LimitModeBySender, 0, 0, 0, 0});
    auto se = Sender();
    ASSERT_TRUE(se->Populate(Bg(), PeriodLastHour));
    SetServerLimits({LimitModeByRecipients, 0, 0, 0, 0});
    EXPECT_EQ(se->GetHamMessages(PeriodLastHour), 0);
}

TEST_F(PeriodStatsTest, AllTheTimeJoinsDailyHourlyAndRawUnderToday) {
    auto se = Sender();
    Exec(fmt::format("INSERT INTO so_sender_emails_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, "
                     "ham_count_by_recipients, spam_count_by_recipients) VALUES ('{0}', '2026-04-20', 1, 0, 2, 0), "
                     "('{0}', '2026-04-30', 3, 1, 6, 2)",
                     se->Id));
    Exec(fmt::format("INSERT INTO so_sender_emails_stat_hourly (id, datetime, ham_count_by_senders, "
                     "spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients) VALUES "
                     "('{0}', '2026-05-01 09:00:00', 4, 0, 8, 0), ('{0}', '2026-05-01 12:00:00', 1, 1, 1, 1)",
                     se->Id));
    Raw(se->Id, Unix(2026, 5, 1, 13, 5), 2);
    Raw(se->Id, Unix(2026, 5, 1, 14, 1), 1, 0);
    ASSERT_TRUE(se->Populate(Bg(), PeriodAllTheTime));
    const auto* all = se->GetStat(PeriodAllTheTime);
    ASSERT_NE(all, nullptr);
    EXPECT_THAT(all->PeriodStats, ElementsAre(Pair(Unix(2026, 4, 20), MessagesStatItem{1, 0, 2, 0}),
                                              Pair(Unix(2026, 4, 30), MessagesStatItem{3, 1, 6, 2}),
                                              Pair(Unix(2026, 5, 1), MessagesStatItem{7, 1, 9, 1})));
    EXPECT_EQ(se->GetHamMessages(PeriodAllTheTime), 11);  // 1 + 3 + (4 + 1) + 2 raw rows
    EXPECT_EQ(se->GetSpamMessages(PeriodAllTheTime), 2);
    EXPECT_EQ(se->GetHamMessages(PeriodDaily), 4);
    EXPECT_EQ(se->GetHamMessages(PeriodHourlyToday), 5);

    ASSERT_TRUE(se->populateInfo(Bg(), PeriodMinTimestamp));
    EXPECT_EQ(se->GetMinTimestamp(), Unix(2026, 4, 20));
    EXPECT_EQ(se->GetStat(PeriodMinTimestamp), nullptr);
}

TEST_F(PeriodStatsTest, ObjectWithoutHistoryHasOnlyToday) {
    auto se = Sender();
    ASSERT_TRUE(se->Populate(Bg(), PeriodAllTheTime));
    EXPECT_THAT(se->domain().account().GetStat(PeriodAllTheTime)->PeriodStats,
                ElementsAre(Pair(Unix(2026, 5, 1), MessagesStatItem{})));
    ASSERT_TRUE(se->populateInfo(Bg(), PeriodMinTimestamp));
    EXPECT_EQ(se->GetMinTimestamp(), 0);
}

TEST_F(PeriodStatsTest, PartsAskedForDirectlyLoadNothing) {
    auto se = Sender();
    Raw(se->Id, Now(), 1);
    for (auto p : {PeriodNone, PeriodDaily, PeriodHourlyToday, PeriodSincePreviousHour}) {
        ASSERT_TRUE(se->Populate(Bg(), p));
        EXPECT_EQ(se->GetStat(p), nullptr) << p;
        EXPECT_EQ(se->GetHamMessages(p), 0) << p;
    }
}

TEST_F(PeriodStatsTest, FailedPartKeepsTheEarlierPartsAndStopsTheChain) {
    auto se = Sender();
    Exec(fmt::format("INSERT INTO so_sender_emails_stat_daily (id, day, ham_count_by_senders) VALUES ('{}', "
                     "'2026-04-30', 6)",
                     se->Id));
    Exec("DROP TABLE so_sender_emails_stat_hourly");
    auto st = se->Populate(Bg(), PeriodAllTheTime);
    ASSERT_FALSE(st);
    EXPECT_EQ(se->GetStat(PeriodAllTheTime), nullptr);
    EXPECT_NE(se->GetStat(PeriodDaily), nullptr);
    EXPECT_EQ(se->GetHamMessages(PeriodAllTheTime), 6);  // the parts that were loaded
    EXPECT_EQ(se->domain().GetStat(PeriodDaily), nullptr);
}

}  // namespace
}  // namespace vq::models::am
