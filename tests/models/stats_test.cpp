/*
 * Exercises the release limits and the daily mail statistics against a test database. Helpers put
 * rows in with plain SQL, the calls under test go through the stats object, and the outcome is
 * checked both in the returned values and by counting rows. The first two fixtures use the shared
 * SystemStats() and place rows relative to SQLite's 'now'. The last one builds its own Stats on a
 * fake clock, so there fixed dates can be used and time moves when the test sets it.
 */
#include "models/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/sql/errors.h"
#include "helpers/json.h"
#include "models/defaults.h"
#include "models/fixture.h"
#include "support/fake_clock.h"

namespace vq::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::QuarantineDBTest;

// Two tables matter here: al holds one settings row per account, releases_stats one row per
// release with its time in Unix seconds. The helpers write them directly, so a test can set up
// states without the code under test.
class ReleasesStatTest : public QuarantineDBTest {
protected:
    void Account(const std::string& name, int64_t releasesLimit) {
        // Just two columns are given, so the others take the defaults of the schema. The name is
        // pasted into the SQL text and must not contain a single quote.
        Exec("INSERT INTO al (account_name, releases_limit) VALUES ('" + name + "', " + std::to_string(releasesLimit) +
             ")");
    }
    // One release record `minutesAgo` minutes back.
    void Released(const std::string& name, int minutesAgo) {
        // SQLite applies the modifier first and '%s' then gives Unix seconds: minutesAgo 61
        // becomes '-61 minutes', a moment just outside the hour.
        Exec("INSERT INTO releases_stats (account_name, release_time) VALUES ('" + name + "', strftime('%s', 'now', '-" +
             std::to_string(minutesAgo) + " minutes'))");
    }
    // Counts rows of any age, whereas the Count from Stat() covers the last hour. The difference
    // shows whether an old row was deleted or merely ignored.
    int64_t Records(const std::string& name) {
        return Int("SELECT count(*) FROM releases_stats WHERE account_name = '" + name + "'");
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed lookup is
    // recorded with EXPECT and an empty stat is returned, which keeps the dereference away from an
    // error.
    ReleasesStat Stat(const std::string& name) {
        auto s = SystemStats().GetReleasesStatForAccount(name);
        EXPECT_TRUE(s) << s.error().Message();
        return s ? *s : ReleasesStat{};
    }
};

TEST_F(ReleasesStatTest, CountsTheLastHourAgainstTheEffectiveLimit) {
    Account("follows", -1);
    // The releases lie 0 to 4 minutes back, all inside the hour, which gives the count of 5
    // expected below.
    for (int i = 0; i < 5; ++i) Released("follows", i);
    Account("own", 2);
    Released("own", 10);
    Released("own", 61);  // outside the hour
    // Zero is a limit of its own and is reported as 0; it does not fall back to the default as -1
    // does.
    Account("zero", 0);

    struct Case {
        std::string account;
        int64_t count;
        int64_t limit;
    };
    // "missing" has no al row, yet the lookup succeeds with a count of 0 and the default limit of
    // 5. "own" has two records, but the one from 61 minutes ago drops out, leaving 1.
    for (const auto& c : std::vector<Case>{{"follows", 5, 5}, {"own", 1, 2}, {"zero", 0, 0}, {"missing", 0, 5}}) {
        auto s = Stat(c.account);
        EXPECT_EQ(s.AccountName, c.account);
        EXPECT_EQ(s.Count, c.count) << c.account;
        EXPECT_EQ(s.HourlyLimit, c.limit) << c.account;
    }

    // -1 and a missing row follow the cached default as it changes; an own limit does not.
    SetDefaultReleasesLimit(3);
    EXPECT_EQ(Stat("follows").HourlyLimit, 3);
    EXPECT_EQ(Stat("missing").HourlyLimit, 3);
    EXPECT_EQ(Stat("own").HourlyLimit, 2);
}

TEST_F(ReleasesStatTest, InsertCountsAlsoAnAccountWithoutRow) {
    ReleasesStat s{"newcomer", 0, 5};
    // The first call has to create the al row, the second finds it there. Both must add a record,
    // hence the count of 2.
    ASSERT_TRUE(SystemStats().InsertRelease(s.AccountName));
    ASSERT_TRUE(SystemStats().InsertRelease(s.AccountName));
    EXPECT_EQ(Stat("newcomer").Count, 2);
    // The row the account sync would have created: every setting follows the defaults.
    EXPECT_EQ(Int("SELECT limit_bytes = -1 AND releases_limit = -1 AND incoming_filtration_enabled = -1 AND "
                  "used_bytes_out = 0 FROM al WHERE account_name = 'newcomer'"),
              1);

    // An existing row keeps its settings.
    Account("kept", 9);
    // Inserting for an account that already has a row must not reset it: the limit of 9 would turn
    // into the default if the row were replaced.
    ASSERT_TRUE((SystemStats().InsertRelease("kept")));
    EXPECT_EQ(Stat("kept").Count, 1);
    EXPECT_EQ(Stat("kept").HourlyLimit, 9);
}

TEST_F(ReleasesStatTest, PurgeDeletesRecordsOlderThanAnHour) {
    Account("a", -1);
    // 61 and 59 minutes lie a full minute on either side of the boundary, so the moment that
    // passes between insert and purge cannot move a row across it.
    Released("a", 61);
    Released("a", 59);
    Released("a", 0);
    ASSERT_TRUE(SystemStats().CleanExpiredReleasesStatsRecords(testing::Bg()));
    // Records() has no time filter, so 2 proves that the oldest row is really gone. Stat() alone
    // would report 2 even without a purge.
    EXPECT_EQ(Records("a"), 2);
    EXPECT_EQ(Stat("a").Count, 2);

    // The context is cancelled before the call. The purge must then fail, and the cause must still
    // be recognisable through core::Is.
    auto [ctx, cancel] = core::Context::WithCancel(testing::Bg());
    cancel();
    auto st = SystemStats().CleanExpiredReleasesStatsRecords(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), core::ErrCanceled));
}

TEST_F(ReleasesStatTest, ReserveRecordsOnlyUnderTheLimit) {
    Account("a", 3);
    Released("a", 61);  // does not count
    // Stat describes the state before the reservation itself: with a limit of 3 the counts seen
    // are 0, 1 and 2, and the call that sees 3 is refused. The record from 61 minutes ago takes up
    // none of the three places.
    for (int64_t i = 0; i < 3; ++i) {
        auto r = SystemStats().ReserveRelease("a");
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_TRUE(r->Allowed);
        EXPECT_EQ(r->Stat.Count, i);
        EXPECT_EQ(r->Stat.HourlyLimit, 3);
        EXPECT_GT(r->RecordId, 0);
    }
    auto refused = SystemStats().ReserveRelease("a");
    // A refusal is a successful result with Allowed false. An error is kept for a query that could
    // not be carried out.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->Allowed);
    EXPECT_EQ(refused->Stat.Count, 3);
    // Granted reservations carry an id above 0, so 0 tells that no record was written.
    EXPECT_EQ(refused->RecordId, 0);
    // One expired record plus three granted ones make 4; the refused call added nothing.
    EXPECT_EQ(Records("a"), 4);

    // A limit of 0 forbids every release, and a refusal leaves no trace, not even the al row.
    SetDefaultReleasesLimit(0);
    auto none = SystemStats().ReserveRelease("nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->Allowed);
    EXPECT_EQ(Int("SELECT count(*) FROM al WHERE account_name = 'nobody'"), 0);
}

TEST_F(ReleasesStatTest, CancelGivesTheReleaseBack) {
    Account("a", 1);
    auto r = SystemStats().ReserveRelease("a");
    ASSERT_TRUE(r && r->Allowed);
    // The limit of 1 is used up by the reservation still held in r, so a second one is refused
    // until r is cancelled.
    EXPECT_FALSE(SystemStats().ReserveRelease("a")->Allowed);
    ASSERT_TRUE(SystemStats().CancelReservedRelease(*r));
    EXPECT_EQ(Records("a"), 0);
    EXPECT_TRUE(SystemStats().ReserveRelease("a")->Allowed);
    // A refused reservation has nothing to give back.
    ASSERT_TRUE(SystemStats().CancelReservedRelease(ReleaseReservation{}));
    // The record left is the one reserved just before; cancelling an empty reservation must not
    // remove it.
    EXPECT_EQ(Records("a"), 1);
}

// 24 threads make 6 calls each, 144 in all, split evenly into 72 per account, far more than either
// limit. If counting and recording were not one atomic step, two threads could see the same free
// place and both take it.
TEST_F(ReleasesStatTest, ParallelReservationsNeverExceedTheLimit) {
    Account("own", 7);  // and "fresh" has no row: it follows the default of 5
    std::atomic<int> allowedOwn{0}, allowedFresh{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t) {
        // t is captured by value because the loop changes it while the threads run; the counters
        // are shared by reference and therefore atomic.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const char* account = (t + i) % 2 ? "own" : "fresh";
                auto r = SystemStats().ReserveRelease(account);
                if (!r) {
                    // Errors are counted apart from refusals, since a database error under load
                    // would otherwise look like a limit doing its work.
                    ++failures;
                    continue;
                }
                if (r->Allowed) ++(account[0] == 'o' ? allowedOwn : allowedFresh);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allowedOwn, 7);
    EXPECT_EQ(allowedFresh, 5);
    // The rows must match the grants: a surplus would mean that a refused call left its record
    // behind.
    EXPECT_EQ(Records("own"), 7);
    EXPECT_EQ(Records("fresh"), 5);
}

TEST_F(ReleasesStatTest, ReservationFailureNamesTheAccount) {
    // Without the table, both the reservation and the plain lookup must fail, each with its own
    // prefix in front of the SQLite message. The reservation's prefix also names the account.
    Exec("DROP TABLE releases_stats");
    auto r = SystemStats().ReserveRelease("a");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("failed to reserve release for account a: no such table"));
    auto s = SystemStats().GetReleasesStatForAccount("a");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr("failed to get releases stats: no such table"));
}

// Each row of incoming_statistics carries reject and no_action counters for an account and domain;
// several rows may fall on the same day and are then summed.
class IncomingStatsTest : public QuarantineDBTest {
protected:
    // createdAt is an SQL expression and goes in unquoted, so that callers can pass a
    // datetime(...) call. A literal date would need its own quotes.
    void Add(const std::string& account, const std::string& domain, int reject, int noAction,
             const std::string& createdAt) {
        Exec("INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) VALUES ('" +
             account + "', '" + domain + "', " + std::to_string(reject) + ", " + std::to_string(noAction) + ", " +
             createdAt + ")");
    }
    // created_at `days` days back, at the current time of day.
    static std::string DaysAgo(int days) { return "datetime('now', '-" + std::to_string(days) + " days')"; }
    // date() cuts the time of day off, so the result is midnight UTC in Unix seconds. strftime
    // returns text, hence the cast.
    int64_t DayStart(int daysAgo) {
        return Int("SELECT CAST(strftime('%s', date('now', '-" + std::to_string(daysAgo) + " days')) AS INTEGER)");
    }
    // Today has two rows for a/d1, which must be merged. The row 8 days back lies outside a 7-day
    // window, and its counts of 100 would stand out in any total they leaked into.
    void Fill() {
        Add("a", "d1", 1, 2, DaysAgo(0));
        Add("a", "d1", 3, 4, DaysAgo(0));
        Add("a", "d2", 1, 0, DaysAgo(0));
        Add("b", "d1", 0, 5, DaysAgo(0));
        Add("b", "d3", 2, 2, DaysAgo(1));
        Add("a", "d1", 1, 1, DaysAgo(7));
        Add("a", "d1", 100, 100, DaysAgo(8));
    }
};

// An expected day: spam is the reject sum, ham the no_action sum. The entities are written as
// name, total, ham, spam, so a/d1 today is 10, 6, 4 from rejects 1+3 and no_action 2+4.
struct Day {
    int64_t date, spam, ham, total;
    std::vector<Entity> accounts, domains;
};

void ExpectDays(const std::vector<DailyStats>& got, const std::vector<Day>& want) {
    // Stops this function before the loop could index past the shorter list; the calling test
    // itself goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].Date, want[i].date);
        EXPECT_EQ(got[i].RejectCount, want[i].spam);
        EXPECT_EQ(got[i].NoActionCount, want[i].ham);
        EXPECT_EQ(got[i].Total, want[i].total);
        EXPECT_EQ(got[i].Accounts, want[i].accounts);
        EXPECT_EQ(got[i].Domains, want[i].domains);
    }
}

TEST_F(IncomingStatsTest, DailyTotalsNewestFirstWithRequestedEntities) {
    Fill();
    const int64_t today = DayStart(0), yesterday = DayStart(1), weekAgo = DayStart(7);
    // Unix days are 86400 seconds long, so a remainder of 0 confirms that the helper returns
    // midnight UTC.
    ASSERT_EQ(today % 86400, 0);

    // The server route: every account, account entries, one per account and domain.
    auto all = SystemStats().GetDailyStats(7, false, true, std::nullopt);
    ASSERT_TRUE(all) << all.error().Message();
    ExpectDays(*all, {
                         {today, 5, 11, 16, {{"a", 10, 6, 4}, {"a", 1, 0, 1}, {"b", 5, 5, 0}}, {}},
                         {yesterday, 2, 2, 4, {{"b", 4, 2, 2}}, {}},
                         {weekAgo, 1, 1, 2, {{"a", 2, 1, 1}}, {}},
                     });

    // The account route: one account, domain entries.
    auto one = SystemStats().GetDailyStats(7, true, false, std::string("a"));
    ASSERT_TRUE(one) << one.error().Message();
    ExpectDays(*one, {
                         {today, 5, 6, 11, {}, {{"d1", 10, 6, 4}, {"d2", 1, 0, 1}}},
                         {weekAgo, 1, 1, 2, {}, {{"d1", 2, 1, 1}}},
                     });

    // A range of 0 days still covers today. The three domain entries are a/d1, a/d2 and b/d1, so
    // d1 appears once per account.
    auto onlyToday = SystemStats().GetDailyStats(0, true, true, std::nullopt);
    ASSERT_TRUE(onlyToday);
    ASSERT_EQ(onlyToday->size(), 1u);
    EXPECT_EQ((*onlyToday)[0].Date, today);
    EXPECT_EQ((*onlyToday)[0].Domains.size(), 3u);

    auto nobody = SystemStats().GetDailyStats(7, true, true, std::string("nobody"));
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->empty());
}

TEST_F(IncomingStatsTest, JsonShapeKeepsEmptyLists) {
    Add("a", "d1", 1, 2, DaysAgo(0));
    auto days = SystemStats().GetDailyStats(7, true, false, std::nullopt);
    ASSERT_TRUE(days);
    ASSERT_EQ(days->size(), 1u);
    // AsStored keeps the keys in the order they were put in, so the comparison fixes that order
    // too, with total last. The accounts were not requested and must still appear as an empty
    // list.
    auto text = helpers::Encode(boost::json::value_from(*days), 0, helpers::KeyOrder::AsStored);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[{\"date\":" + std::to_string(DayStart(0)) +
                         ",\"spam\":1,\"ham\":2,\"accounts\":[],\"domains\":[{\"name\":\"d1\",\"total\":3,\"ham\":2,"
                         "\"spam\":1}],\"total\":3}]");

    // With no rows at all the result must encode as an empty array, not as null.
    Exec("DELETE FROM incoming_statistics");
    auto none = SystemStats().GetDailyStats(7, true, true, std::nullopt);
    ASSERT_TRUE(none);
    auto empty = helpers::Encode(boost::json::value_from(*none), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "[]");
}

TEST_F(IncomingStatsTest, QueryFailures) {
    Exec("DROP TABLE incoming_statistics");
    auto gone = SystemStats().GetDailyStats(7, true, true, std::nullopt);
    ASSERT_FALSE(gone);
    // A pooled connection whose copy of the schema still holds the table finds out only when it steps.
    EXPECT_THAT(gone.error().Message(),
                ::testing::MatchesRegex("(query execution|rows iteration) error: no such table.*"));
    auto clean = SystemStats().CleanIncomingStats();
    ASSERT_FALSE(clean);
    EXPECT_THAT(clean.error().Message(), HasSubstr("error clearing old statistics: no such table"));
}

TEST_F(IncomingStatsTest, PurgeKeepsThirtyDays) {
    Add("old", "d", 1, 1, DaysAgo(31));
    // One second before midnight at the start of the day 30 days back: the newest row that must
    // go. The next row, on that midnight, must stay, so the cut-off is a day boundary and not 30
    // times 24 hours before now.
    Add("edge-before", "d", 1, 1, "datetime(date('now', '-30 days'), '-1 second')");
    Add("edge-start", "d", 1, 1, "date('now', '-30 days') || ' 00:00:00'");
    Add("recent", "d", 1, 1, DaysAgo(29));
    Add("today", "d", 1, 1, DaysAgo(0));
    ASSERT_TRUE(SystemStats().CleanIncomingStats());
    EXPECT_EQ(db::testing::Column(W(), "SELECT account_name FROM incoming_statistics ORDER BY account_name"),
              (std::vector<std::string>{"edge-start", "recent", "today"}));
}

}  // namespace
}  // namespace vq::models

namespace vq::models {
namespace {

// The hour and the days are the clock's: the same rows count or not as the fake clock moves.
class StatsClockTest : public testing::QuarantineDBTest {
protected:
    core::SysTime At(int y, unsigned mo, unsigned d, int h, int mi) {
        using namespace std::chrono;
        // sys_days is midnight UTC, so the result does not depend on the time zone of the machine.
        return sys_days(year{y} / mo / d) + hours(h) + minutes(mi);
    }
    int64_t Unix(core::SysTime t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }
    // Must stay declared before stats, which receives this pointer in its initialiser: members are
    // initialised in order of declaration. Sharing the clock lets a test move time after stats is
    // built.
    std::shared_ptr<vqtest::FakeClock> clock = std::make_shared<vqtest::FakeClock>();
    // Built before SetUp opens the database: its handles look the test's up at each use.
    Stats stats{db::Handles{[this] { return Handles().Write(); }, [this] { return Handles().Read(); }}, clock,
                [] { return int64_t{2}; }};
};

TEST_F(StatsClockTest, TheLastHourIsTheClocksHour) {
    using namespace std::chrono_literals;
    const auto t0 = At(2024, 5, 1, 10, 0);
    clock->Set(t0);
    // The default limit here is 2. One reservation and one plain insert use it up, so the third
    // attempt below is refused.
    ASSERT_TRUE(stats.ReserveRelease("a")->Allowed);
    ASSERT_TRUE(stats.InsertRelease("a"));
    // Both ways of recording must stamp the row with the fake clock's time to the second; a row
    // stamped by the database's own 'now' would not match.
    EXPECT_EQ(Int("SELECT count(*) FROM releases_stats WHERE release_time = " + std::to_string(Unix(t0))), 2);
    EXPECT_FALSE(stats.ReserveRelease("a")->Allowed);

    // At 59 minutes the rows still count and the purge must keep them; at 61 minutes both change
    // together, so counting and purging agree about the hour.
    clock->Set(t0 + 59min);
    EXPECT_EQ(stats.GetReleasesStatForAccount("a")->Count, 2);
    ASSERT_TRUE(stats.CleanExpiredReleasesStatsRecords(testing::Bg()));
    EXPECT_EQ(Int("SELECT count(*) FROM releases_stats"), 2);

    clock->Set(t0 + 61min);
    EXPECT_EQ(stats.GetReleasesStatForAccount("a")->Count, 0);
    ASSERT_TRUE(stats.CleanExpiredReleasesStatsRecords(testing::Bg()));
    EXPECT_EQ(Int("SELECT count(*) FROM releases_stats"), 0);
    auto r = stats.ReserveRelease("a");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Allowed);
    EXPECT_EQ(r->Stat.HourlyLimit, 2);
}

TEST_F(StatsClockTest, TodayAndTheThirtyDaysKeptAreTheClocksDays) {
    for (const char* created : {"2024-04-01 23:59:59", "2024-04-02 00:00:00", "2024-05-02 08:00:00",
                                "2024-05-03 00:00:00"})
        Exec(std::string("INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) "
                         "VALUES ('a', 'd', 1, 0, '") +
             created + "')");
    // One day back from 3 May covers 2 and 3 May, so two days are expected, newest first, and the
    // April rows fall outside.
    clock->Set(At(2024, 5, 3, 12, 0));
    auto days = stats.GetDailyStats(1, false, false, std::nullopt);
    ASSERT_TRUE(days) << days.error().Message();
    ASSERT_EQ(days->size(), 2u);
    EXPECT_EQ((*days)[0].Date, Unix(At(2024, 5, 3, 0, 0)));
    EXPECT_EQ((*days)[1].Date, Unix(At(2024, 5, 2, 0, 0)));

    // Thirty days before 2 May is 2 April, so the row of 1 April 23:59:59 goes and the one a
    // second later stays. The row of 3 May is ahead of the clock now and is kept as well, since it
    // is not older than the cut-off.
    clock->Set(At(2024, 5, 2, 23, 0));
    ASSERT_TRUE(stats.CleanIncomingStats());
    EXPECT_EQ(db::testing::Column(W(), "SELECT created_at FROM incoming_statistics ORDER BY created_at"),
              (std::vector<std::string>{"2024-04-02 00:00:00", "2024-05-02 08:00:00", "2024-05-03 00:00:00"}));
}

}  // namespace
}  // namespace vq::models
