/*
 * Checks the job that folds raw script_message_tracking rows into one hourly row per account and
 * script. A run takes its position from the newest hourly row, or from the earliest raw row when
 * there is none, and folds the complete hours after it, at most 72 at a time. If they are all
 * empty it writes a gap marker to move the position forward, then trims old rows behind it. Tests
 * seed both tables, set the clock through RunAt, and compare tables and logs; several run the job
 * twice, because the second run shows where the first left the position.
 */
#include "models/am/aggregator/script_tracking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/am/fixture.h"
#include "support/log_capture.h"

namespace vq::models::am::aggregator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::Bg;
using testing::Unix;

// Unix seconds of 2026-05-01 plus days and a time of day.
int64_t Day(int days, int h, int mi = 0) { return Unix(2026, 5, 1, h, mi) + days * 86400; }

class ScriptTrackingTest : public testing::AMDBTest {
protected:
    void SetUp() override {
        AMDBTest::SetUp();
        // The job's logger keeps the outputs current when it is built.
        logs_ = std::make_unique<vqtest::LogCapture>(scratch_);
        job_ = std::make_unique<ScriptTrackingAggregation>(service_->AM(), clock_, FoldFlush());
    }
    // The job goes first because its logger writes to the outputs that logs_ captures; the base
    // fixture is taken down last.
    void TearDown() override {
        job_.reset();
        logs_.reset();
        AMDBTest::TearDown();
    }

    void Track(const std::string& script, int64_t at, int ham, int spam, const std::string& mta = "") {
        Exec(fmt::format("INSERT INTO script_message_tracking (mta_id, script_name, account_name, ham, spam, created_at) "
                         "VALUES ('{}', '{}', 'acme', {}, {}, datetime({}, 'unixepoch'))",
                         mta.empty() ? fmt::format("m{}", at) : mta, script, ham, spam, at));
    }
    // Seeds an hourly row. The newest one is the job's position, so a call here also decides which
    // hour the next run starts with.
    void Hour(const std::string& hour, const std::string& script, int pushed, const std::string& account = "acme") {
        Exec(fmt::format("INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name, ham_count, "
                         "spam_count, pushed) VALUES ('{}', '{}', '{}', 1, 0, {})",
                         hour, account, script, pushed));
    }
    // "datetime account script ham spam pushed", in time order.
    std::vector<std::string> Hours() {
        // Within an hour a gap marker sorts before acme, since an underscore comes before
        // lower-case letters in SQLite's default byte order.
        return Column("SELECT datetime || ' ' || account_name || ' ' || script_name || ' ' || "
                                        "ham_count || ' ' || spam_count || ' ' || pushed "
                                        "FROM script_message_tracking_hourly ORDER BY datetime, account_name, script_name");
    }
    std::vector<std::string> RawTimes() {
        return Column("SELECT created_at FROM script_message_tracking ORDER BY created_at");
    }
    core::Status RunAt(int64_t at) {
        SetNow(at);
        return job_->RunScriptTrackingAggregation(Bg());
    }
    // The capture lasts for the whole test, so a count includes the lines of earlier runs.
    std::vector<std::string> Logged(const std::string& msg) { return logs_->WithMessage(msg); }

    vqtest::ScratchDir scratch_;
    std::unique_ptr<vqtest::LogCapture> logs_;
    std::unique_ptr<ScriptTrackingAggregation> job_;
};

TEST_F(ScriptTrackingTest, EmptyTablesWriteNothing) {
    ASSERT_TRUE(RunAt(Day(0, 10, 5)));
    EXPECT_THAT(Hours(), IsEmpty());
    EXPECT_THAT(Logged("no data in script_message_tracking table"), SizeIs(1));
}

// The rows come from the counting code, stamped by SQLite's own clock.
TEST_F(ScriptTrackingTest, FirstRunFoldsFromTheEarliestRowIntoOneUnpushedHour) {
    auto count = [&](int64_t at, const char* mta, bool spam) {
        SetNow(at);
        auto s = NewScript(env_, "cron.php", "acme", 1);
        auto st = spam ? s->IncrementSpamMessages(WithMTAID(Bg(), mta)) : s->IncrementHamMessages(WithMTAID(Bg(), mta));
        ASSERT_TRUE(st) << st.error().Message();
    };
    count(Day(0, 8, 10), "m1", false);
    count(Day(0, 8, 20), "m2", false);
    // This spam lands on the m2 row that the ham call made, so the hour adds up to 2 ham and 1
    // spam.
    count(Day(0, 8, 25), "m2", true);
    Track("idle.php", Day(0, 8, 30), 0, 0);  // nothing to report: no row

    ASSERT_TRUE(RunAt(Day(0, 10, 5)));
    EXPECT_THAT(Hours(), ElementsAre("2026-05-01 08:00:00 acme cron.php 2 1 0"));
    auto from = Logged("starting script tracking aggregation from earliest record");
    ASSERT_THAT(from, SizeIs(1));
    EXPECT_THAT(from[0], HasSubstr("\"component\": \"ScriptTrackingAggregation\""));
    EXPECT_THAT(from[0], HasSubstr("\"earliest_record\": \"2026-05-01T08:10:00"));
    // The start is one hour before the hour of the earliest row, as if 07:00 were already folded.
    // The run then covers 08:00 and 09:00, of which the first has data; 10:00 is not complete at
    // 10:05.
    EXPECT_THAT(from[0], HasSubstr("\"starting_from\": \"2026-05-01T07:00:00"));
    auto done = Logged("script tracking aggregation completed");
    ASSERT_THAT(done, SizeIs(1));
    EXPECT_THAT(done[0], HasSubstr("\"hours_processed\": 2, \"hours_with_data\": 1"));
    EXPECT_THAT(Logged("successfully aggregated script tracking hour"), SizeIs(1));
    EXPECT_THAT(Logged("no script tracking data found for hour"), SizeIs(1));
}

TEST_F(ScriptTrackingTest, NothingToDoBeforeTheNextHourIsComplete) {
    // The hour after 09:00 ends at 11:00, so a run at 10:05 has nothing to fold. The raw row of
    // 09:30 belongs to an hour already done and must not be added to it.
    Hour("2026-05-01 09:00:00", "cron.php", 0);
    Track("cron.php", Day(0, 9, 30), 1, 0);
    ASSERT_TRUE(RunAt(Day(0, 10, 5)));
    EXPECT_THAT(Hours(), ElementsAre("2026-05-01 09:00:00 acme cron.php 1 0 0"));
    EXPECT_THAT(Logged("no new hours to aggregate for script tracking"), SizeIs(1));
}

// The service was stopped for a week: the first run covers 72 empty hours and leaves a marker
// an hour before the resumed data, where the next run picks up.
TEST_F(ScriptTrackingTest, AQuietWeekLeavesAGapMarkerBeforeTheResumedData) {
    Track("cron.php", Day(0, 8, 10), 1, 0);
    ASSERT_TRUE(RunAt(Day(0, 10, 5)));
    Track("cron.php", Day(7, 12, 30), 2, 1);

    // From 09:00 on the first day, 72 hours end on 2026-05-04 at 09:00, short of the new data. The
    // marker goes to 11:00 because a run begins with the hour after the position; a marker at
    // 12:00 would make the next run miss the 12:30 row.
    ASSERT_TRUE(RunAt(Day(7, 14, 5)));
    EXPECT_THAT(Hours(), ElementsAre("2026-05-01 08:00:00 acme cron.php 1 0 0",
                                     "2026-05-08 11:00:00 __gap_marker__ __gap_marker__ 0 0 1"));
    auto limit = Logged("limiting aggregation to prevent long processing");
    ASSERT_THAT(limit, SizeIs(1));
    EXPECT_THAT(limit[0], HasSubstr("\"max_hours\": 72, \"adjusted_end_time\": \"2026-05-04T09:00:00"));
    EXPECT_THAT(Logged("script tracking aggregation progress"), SizeIs(3));
    auto gap = Logged("data gap detected, skipping to next available data");
    ASSERT_THAT(gap, SizeIs(1));
    EXPECT_THAT(gap[0], HasSubstr("\"gap_ends_at\": \"2026-05-08T12:30:00"));
    EXPECT_THAT(gap[0], HasSubstr("\"skip_to\": \"2026-05-08T11:00:00"));
    // The week-old raw row lies more than 72 hours behind the marker.
    EXPECT_THAT(RawTimes(), ElementsAre("2026-05-08 12:30:00"));

    ASSERT_TRUE(RunAt(Day(7, 14, 15)));
    EXPECT_THAT(Hours(), ElementsAre("2026-05-01 08:00:00 acme cron.php 1 0 0",
                                     "2026-05-08 11:00:00 __gap_marker__ __gap_marker__ 0 0 1",
                                     "2026-05-08 12:00:00 acme cron.php 2 1 0"));
}

TEST_F(ScriptTrackingTest, WithoutLaterDataTheMarkerGoesToTwoHoursBeforeNow) {
    Hour("2026-05-01 02:00:00", "cron.php", 1);
    ASSERT_TRUE(RunAt(Day(0, 10, 5)));
    EXPECT_THAT(Hours(), ElementsAre("2026-05-01 02:00:00 acme cron.php 1 0 1",
                                     "2026-05-01 08:00:00 __gap_marker__ __gap_marker__ 0 0 1"));
    auto skip = Logged("no more raw data found, skipping to current time");
    ASSERT_THAT(skip, SizeIs(1));
    EXPECT_THAT(skip[0], HasSubstr("\"skip_to\": \"2026-05-01T08:00:00"));

    // The next run covers the last complete hour alone.
    Track("cron.php", Day(0, 9, 40), 3, 0);
    // The row of 09:40 was added after the first run had found that hour empty. It is still folded
    // because the marker stopped at 08:00, not 09:00.
    ASSERT_TRUE(RunAt(Day(0, 10, 15)));
    EXPECT_THAT(Hours(), SizeIs(3));
    EXPECT_EQ(Hours().back(), "2026-05-01 09:00:00 acme cron.php 3 0 0");
}

TEST_F(ScriptTrackingTest, TrimsRawRowsBehindThePositionAndOldPushedHours) {
    // Pushed hours are dropped after 30 days, while an unpushed one stays although it is just as
    // old. Raw rows are measured from the position instead: 72 hours before 08:00 is 08:00 on
    // 2026-04-28, so the 07:00 row goes and the 09:00 row stays.
    Hour("2026-03-31 09:00:00", "pushed-31-days.php", 1);
    Hour("2026-03-31 09:00:00", "unpushed-31-days.php", 0);
    Hour("2026-04-02 10:00:00", "pushed-29-days.php", 1);
    Hour("2026-05-01 08:00:00", "cron.php", 1);
    Track("cron.php", Day(-3, 7), 1, 0);   // 73 hours behind 08:00
    Track("cron.php", Day(-3, 9), 1, 0);   // 71 hours behind
    ASSERT_TRUE(RunAt(Day(0, 10, 5)));
    EXPECT_THAT(Hours(), ElementsAre("2026-03-31 09:00:00 acme unpushed-31-days.php 1 0 0",
                                     "2026-04-02 10:00:00 acme pushed-29-days.php 1 0 1",
                                     "2026-05-01 08:00:00 __gap_marker__ __gap_marker__ 0 0 1",
                                     "2026-05-01 08:00:00 acme cron.php 1 0 1"));
    EXPECT_THAT(RawTimes(), ElementsAre("2026-04-28 09:00:00"));
}

// After a stop of forty days the position itself is older than the pushed rows' 30 days; it
// must stay, or the next run would start over from an old hour.
TEST_F(ScriptTrackingTest, TheRowThatHoldsThePositionIsNeverTrimmed) {
    Hour("2026-05-01 07:00:00", "other.php", 0);
    Hour("2026-05-01 08:00:00", "cron.php", 1);
    Track("cron.php", Day(0, 8, 10), 1, 0);
    Track("cron.php", Day(4, 4, 30), 5, 0);

    ASSERT_TRUE(RunAt(Day(40, 10, 5)));
    // The marker is itself pushed and more than 30 days old, but it now holds the position and
    // stays. The 08:00 row has lost that role and goes; the 07:00 row is unpushed and remains.
    EXPECT_THAT(Hours(), ElementsAre("2026-05-01 07:00:00 acme other.php 1 0 0",
                                     "2026-05-05 03:00:00 __gap_marker__ __gap_marker__ 0 0 1"));
    EXPECT_THAT(RawTimes(), ElementsAre("2026-05-05 04:30:00"));

    // Once the position has moved on, the old marker goes like any old pushed row.
    ASSERT_TRUE(RunAt(Day(40, 10, 15)));
    // The run starts at 04:00 and folds the 04:30 row there. Having found data, it writes no new
    // marker.
    EXPECT_THAT(Hours(), ElementsAre("2026-05-01 07:00:00 acme other.php 1 0 0",
                                     "2026-05-05 04:00:00 acme cron.php 5 0 0"));
}

TEST_F(ScriptTrackingTest, FailuresRollTheRunBack) {
    Track("cron.php", Day(0, 8, 10), 1, 0);
    Exec("CREATE TRIGGER boom BEFORE INSERT ON script_message_tracking_hourly BEGIN SELECT RAISE(ABORT, 'boom'); END");
    auto st = RunAt(Day(0, 10, 5));
    ASSERT_FALSE(st);
    // Searching backwards from index 0 finds the text at the very start or not at all, so this is
    // a prefix check that leaves SQLite's own ending open.
    EXPECT_EQ(st.error().Message().rfind("failed to aggregate script tracking hour 2026-05-01 08:00:00 +0000 UTC: "
                                         "failed to insert script tracking hourly records: "
                                         "failed to insert script tracking record for acme/cron.php: ",
                                         0),
              0u)
        << st.error().Message();
    EXPECT_THAT(Hours(), IsEmpty());
    // The raw row must still be there for a later run to fold.
    EXPECT_THAT(RawTimes(), SizeIs(1));
}

}  // namespace
}  // namespace vq::models::am::aggregator
