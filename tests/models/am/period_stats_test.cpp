#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "helpers/timeutil.h"
#include "models/am/aggregator/jobs.h"
#include "models/am/fixture.h"
#include "models/am/sender_object.h"
#include "models/am/view/view.h"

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

// The folds take the rows stamped before the start of an hour, so the raw part reads from that
// start on, the row stamped on it included.
TEST_F(PeriodStatsTest, SincePreviousHourStartsAtTheFullHourBeforeAndHoldsIt) {
    struct Case {
        int hour, minute, second;
        int64_t start;
    } cases[] = {
        {14, 20, 0, Unix(2026, 5, 1, 13)}, {0, 20, 0, Unix(2026, 5, 1, 0)}, {1, 0, 0, Unix(2026, 5, 1, 0)},
        {14, 0, 0, Unix(2026, 5, 1, 13)},  {0, 0, 0, Unix(2026, 5, 1, 0)},  {23, 59, 59, Unix(2026, 5, 1, 22)},
    };
    for (const auto& c : cases) {
        SetNow(Unix(2026, 5, 1, c.hour, c.minute, c.second));
        Exec("DELETE FROM so_stats");
        auto se = Sender();
        Raw(se->Id, c.start, 1);  // exactly at the start: counted
        Raw(se->Id, c.start + 1, 1);
        Raw(se->Id, c.start - 1, 1);  // the fold's
        Raw(se->Id, Now(), 1);
        ASSERT_TRUE(se->Populate(Bg(), PeriodAllTheTime));
        ASSERT_NE(se->GetStat(PeriodSincePreviousHour), nullptr);
        EXPECT_EQ(se->GetHamMessages(PeriodSincePreviousHour), 3) << c.hour << ":" << c.minute << ":" << c.second;
        EXPECT_EQ(se->domain().GetHamMessages(PeriodSincePreviousHour), 0);
        // Today's entry of the whole history is keyed by the clock's UTC date at 00:00.
        EXPECT_THAT(se->GetStat(PeriodAllTheTime)->PeriodStats,
                    ElementsAre(Pair(Unix(2026, 5, 1), MessagesStatItem{3, 0, 0, 0})))
            << c.hour << ":" << c.minute << ":" << c.second;
    }
}

// Messages counted through the service's writer on the seconds at the edges of hours and of the
// day, the folds run by the clock as the scheduler runs them: after every fold and within every
// hour, the whole history of the sender, its domain and its account holds each message once.
TEST_F(PeriodStatsTest, EveryMessageAtTheEdgesOfHoursIsInOnePartOfTheWholeHistory) {
    aggregator::AggregationJobs jobs(service_->AM(), clock_, *aggregations_, FoldFlush());
    const int64_t day = Unix(2026, 5, 1), next = Unix(2026, 5, 2);
    const std::vector<int64_t> sent = {
        day + 10 * 3600 - 1, day + 11 * 3600, day + 11 * 3600 + 1, day + 12 * 3600 - 1, day + 12 * 3600,
        day + 23 * 3600,     next - 1,        next,                next + 1,            next + 3600,
    };
    struct Step {
        int64_t at;
        enum { Read, Hourly, Daily } what;
    };
    std::vector<Step> steps;
    for (int64_t h = day + 11 * 3600; h <= next + 3 * 3600; h += 3600) {
        steps.push_back({h + 1, h == next ? Step::Daily : Step::Hourly});
        for (int64_t r : {h + 1, h + 1800, h + 3599}) steps.push_back({r, Step::Read});
    }
    size_t counted = 0;
    for (const auto& step : steps) {
        for (; counted < sent.size() && sent[counted] <= step.at; ++counted) {
            SetNow(sent[counted]);
            ASSERT_TRUE(NewSenderEmail(env_, "a@shop", "shop", "acme", 1)->IncrementHamMessages(Bg()));
        }
        SetNow(step.at);
        if (step.what != Step::Read) {
            auto st = step.what == Step::Daily ? jobs.RunDailyAggregation(Bg()) : jobs.RunHourlyAggregation(Bg());
            ASSERT_TRUE(st) << st.error().Message();
            continue;
        }
        auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
        ASSERT_TRUE(se->Populate(Bg(), PeriodAllTheTime));
        const std::string when = helpers::FormatStoredDateTime(testing::At(step.at));
        EXPECT_EQ(se->GetHamMessages(PeriodAllTheTime), static_cast<int64_t>(counted)) << when;
        EXPECT_EQ(se->domain().GetHamMessages(PeriodAllTheTime), static_cast<int64_t>(counted)) << when;
        EXPECT_EQ(se->domain().account().GetHamMessages(PeriodAllTheTime), static_cast<int64_t>(counted)) << when;
    }
    EXPECT_EQ(counted, sent.size());
}

// Two senders counted through the service's writer, the folds run as the scheduler runs them,
// and a table of moments around the turn of an hour and of the day: before each turn, after it
// while its fold has not committed, part-way through a fold (between its hour steps, and between
// the midnight fold's hours and its daily rows), after it, and after late rows of the finished
// day (one of a sender that has its daily row, one of a sender new to that day) have committed
// and been folded. At each moment period 1 of every object, and the statistics view since two
// days before, hold exactly the messages counted so far.
TEST_F(PeriodStatsTest, PeriodOneAndTheViewHoldEveryCountOnceAtEveryMomentOfTheFolds) {
    aggregator::AggregationJobs jobs(service_->AM(), clock_, *aggregations_, FoldFlush());
    const int64_t day = Unix(2026, 5, 1), next = Unix(2026, 5, 2);
    auto h = [&](int hour, int minute = 0, int second = 0) { return day + hour * 3600 + minute * 60 + second; };
    struct Sender {
        const char *address, *domain, *account;
    };
    const Sender known{"k@shop", "shop", "acme"}, fresh{"n@other", "other", "beta"}, late{"l@other", "other", "beta"};
    std::map<std::string, int64_t> counted;  // messages by account, domain and address
    auto send = [&](const Sender& s, int64_t at) {
        SetNow(at);
        auto st = NewSenderEmail(env_, s.address, s.domain, s.account, 1)->IncrementHamMessages(Bg());
        ASSERT_TRUE(st) << st.error().Message();
        for (const char* name : {s.address, s.domain, s.account}) ++counted[name];
    };
    auto check = [&](const std::string& moment) {
        SCOPED_TRACE(moment);
        Committed();
        for (const Sender& s : {known, fresh, late}) {
            if (!counted.contains(s.address)) continue;
            auto se = NewSenderEmail(env_, s.address, s.domain, s.account, 1);
            auto st = se->Populate(Bg(), PeriodAllTheTime);
            ASSERT_TRUE(st) << st.error().Message();
            EXPECT_EQ(se->GetHamMessages(PeriodAllTheTime), counted[s.address]) << s.address;
            EXPECT_EQ(se->domain().GetHamMessages(PeriodAllTheTime), counted[s.domain]) << s.domain;
            EXPECT_EQ(se->domain().account().GetHamMessages(PeriodAllTheTime), counted[s.account]) << s.account;
        }
        view::AggregatedView v;
        v.Since = day - 86400;
        auto page = v.Select(Bg(), *env_);
        ASSERT_TRUE(page) << page.error().Message();
        std::map<std::string, int64_t> seen;
        for (const auto& a : *page) {
            seen[a.Name] = a.Messages;
            for (const auto& d : a.Domains.value_or(std::vector<view::v1::DomainSO>{})) {
                seen[d.Name] = d.Messages;
                for (const auto& e : d.SenderEmails.value_or(std::vector<view::v1::SenderEmailSO>{})) seen[e.Name] = e.Messages;
            }
        }
        EXPECT_EQ(seen, counted) << "the view";
        // The hourly read takes the hours from the daily_before mark on without a look at the
        // daily rows: no fold may have made one of those days.
        for (const char* t : {"so_accounts_stat_daily", "so_domains_stat_daily", "so_sender_emails_stat_daily"})
            EXPECT_EQ(Int(fmt::format("SELECT COUNT(*) FROM {} WHERE day >= (SELECT date(value, 'unixepoch') FROM "
                                      "so_aggregation_marks WHERE name = 'daily_before')",
                                      t)),
                      0)
                << t << ": a daily row of a day from the daily_before mark on";
    };
    auto hourly = [&](int64_t at) {
        SetNow(at);
        auto st = jobs.RunHourlyAggregation(Bg());
        ASSERT_TRUE(st) << st.error().Message();
    };
    // A fold that stops where a statement fails keeps the steps it committed, as a long fold
    // has committed some of its steps and not the others.
    auto holdInserts = [&](const std::string& table, const std::string& key) {
        Exec(fmt::format("CREATE TRIGGER held BEFORE INSERT ON {} WHEN NEW.{} BEGIN SELECT RAISE(ABORT, 'held'); END",
                         table, key));
    };

    // A backlog: the aggregation stood still from 19:00 on, and the sender sent every hour.
    SetNow(h(18, 0, 1));
    for (int hour : {18, 19, 20, 21, 22}) send(known, h(hour, 30));
    hourly(h(19, 0, 1));
    send(known, h(22, 59, 59));
    check("22:59:59, hours 18 to 22 raw, the last fold at 19:00:01");
    SetNow(h(23));
    check("23:00:00, the hour turned and its fold has not run");
    holdInserts("so_accounts_stat_hourly", "datetime = '2026-05-01 21:00:00'");
    SetNow(h(23, 0, 1));
    EXPECT_FALSE(jobs.RunHourlyAggregation(Bg()));
    SetNow(h(23, 0, 4));
    check("23:00:04, the fold has committed the hours up to 20 and not hour 21");
    Exec("DROP TRIGGER held");
    hourly(h(23, 0, 9));
    check("23:00:09, after the fold");
    send(known, h(23, 30));
    send(known, next - 1);
    send(fresh, h(23, 40));  // fresh's account, domain and address exist from here on, with a count of the day
    check("23:59:59");
    SetNow(next);
    check("00:00:00, the day turned and the midnight fold has not run");
    holdInserts("so_accounts_stat_daily", "id IS NOT NULL");
    SetNow(next + 1);
    EXPECT_FALSE(jobs.RunDailyAggregation(Bg()));
    check("00:00:01, the midnight fold has committed the finished day's hours and not its daily rows");
    Exec("DROP TRIGGER held");
    // The first pause of the midnight run: verdicts answered before midnight whose counts
    // commit only now, one of a sender with a daily row of the finished day, one of a sender
    // new to it (its rows are from an earlier day).
    SetNow(day - 86400);
    ASSERT_TRUE(NewSenderEmail(env_, late.address, late.domain, late.account, 1)->Populate(Bg(), PeriodNone));
    int pauses = 0;
    clock_->OnSleep([&](core::Duration) {
        if (++pauses != 1) return;
        const auto at = clock_->Now();
        send(known, next - 1);
        send(late, next - 1);
        clock_->Set(at);
        check("00:00:02, late counts of the finished day committed after the midnight fold, not folded yet");
    });
    SetNow(next + 2);
    auto st = jobs.RunDailyAggregation(Bg());
    clock_->OnSleep(nullptr);
    ASSERT_TRUE(st) << st.error().Message();
    check("00:00:15, after the midnight run and its late folds");
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_sender_emails_stat_daily d JOIN so_sender_emails e ON e.id = d.id "
                  "WHERE e.sender_email = 'l@other' AND d.day = '2026-05-01' AND d.ham_count_by_senders = 1"),
              1)
        << "the late sender's daily row of the finished day";
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_sender_emails_stat_hourly"), 0) << "no hourly row of the finished day";
    send(known, next + 1800);
    check("00:30:00");
    hourly(next + 3600 + 1);
    check("01:00:01, after the hourly fold that deletes the kept rows");
    send(known, next + 2 * 3600 - 1);
    SetNow(next + 2 * 3600);
    check("02:00:00, the hour turned and its fold has not run");
    hourly(next + 2 * 3600 + 1);
    check("02:00:01, after the fold");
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

// Raw rows of any size an older build stored (it took any recipient count) fail no verdict read,
// from the recent counts or from the table: the object's sums stop at the top of the range, and
// another object's rows read exactly.
TEST_F(PeriodStatsTest, HugeRawCountsOfAnOlderBuildSaturateTheirObjectsReads) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    auto fromTable =
        std::make_shared<const Env>(Env{service_->AM(), clock_, limits_.get(), cache_.get(), aggregations_.get(), nullptr, nullptr});
    struct Case {
        const char* name;
        std::shared_ptr<const Env> env;
        LimitMode mode;
        int64_t hugeHam, normalHam;
    } cases[] = {
        {"recent counts, by recipients", env_, LimitModeByRecipients, kMax, 3},
        {"recent counts, by senders", env_, LimitModeBySender, 2, 1},
        {"table, by recipients", fromTable, LimitModeByRecipients, kMax, 3},
        {"table, by senders", fromTable, LimitModeBySender, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetServerLimits({c.mode, 0, 0, 0, 0});
        Exec("DELETE FROM so_stats");
        auto huge = NewSenderEmail(c.env, "a@shop", "shop", "acme", 1);
        auto normal = NewSenderEmail(c.env, "b@shop", "shop", "acme", 1);
        ASSERT_TRUE(huge->Populate(Bg(), PeriodNone));
        ASSERT_TRUE(normal->Populate(Bg(), PeriodNone));
        // Two rows of one second: the recent counts sum each second's rows in the table.
        Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('{0}', {1}, {2}, 0), "
                         "('{0}', {1}, 5, 0), ('{0}', {3}, 0, 4)",
                         huge->Id, Now() - 10, kMax, Now() - 5));
        Raw(normal->Id, Now() - 10, 3);
        Raw(normal->Id, Now() - 5, 0, 2);
        for (TimePeriod p : {PeriodLastHour, PeriodAllTheTime}) {
            SCOPED_TRACE(p);
            auto h = NewSenderEmail(c.env, "a@shop", "shop", "acme", 1);
            auto n = NewSenderEmail(c.env, "b@shop", "shop", "acme", 1);
            auto st = h->Populate(Bg(), p);
            ASSERT_TRUE(st) << st.error().Message();
            st = n->Populate(Bg(), p);
            ASSERT_TRUE(st) << st.error().Message();
            EXPECT_EQ(h->GetHamMessages(p), c.hugeHam);
            EXPECT_EQ(h->GetSpamMessages(p), c.mode == LimitModeByRecipients ? 4 : 1);
            EXPECT_EQ(n->GetHamMessages(p), c.normalHam);
            EXPECT_EQ(n->GetSpamMessages(p), c.mode == LimitModeByRecipients ? 2 : 1);
        }
    }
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
