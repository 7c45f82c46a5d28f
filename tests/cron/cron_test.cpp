/*
 * Drives the cron manager on a fake clock and checks when jobs run, how long they wait and what is
 * logged. The alignment table calls getWaitDurationByJobName directly, while the manager tests
 * pass NewManager job bodies that record what they see. Most of these go through runUntil, which
 * starts Run on a thread, waits for an expected number of sleeps, ends the context and joins.
 * Recorded runs and log lines are read only after Run has returned.
 */
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cron/cron.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scratch.h"

using namespace vq;
using namespace std::chrono;

namespace {

// The result is in UTC and does not depend on the time zone of the host.
core::SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

// Each job's thread keeps its own virtual time: a sleep moves that thread's time forward at
// once, and a thread's sleeps past the first `sleepsPerThread` last until the context ends, which
// is where a test stops the schedule.
vqtest::FakeClock::Options perThread(size_t sleepsPerThread) {
    return {.perThread = true, .holdAfter = sleepsPerThread};
}

// Runs the manager until every job thread has made `sleepsPerThread` + 1 sleeps, then ends
// the context and waits for Run to return.
void runUntil(cron::Manager& m, vqtest::FakeClock& clock, size_t jobs, size_t sleepsPerThread) {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    // The init-capture gives the lambda a ctx of its own, because ctx is a structured binding and
    // C++17 does not let a lambda capture one directly.
    std::thread t([&, ctx = ctx] { m.Run(ctx); });
    // The extra sleep is the one the clock holds: with one job and three sleeps let through, this
    // waits for the fourth, so all expected runs are over before the context ends. EXPECT is
    // needed rather than ASSERT, which would return with the thread still joinable and so
    // terminate the program.
    EXPECT_TRUE(clock.WaitForSleeps(jobs * (sleepsPerThread + 1)));
    cancel();
    t.join();
}

// Finds only values written in quotes and returns an empty string for a missing key or an unquoted
// value such as a number. The value ends at the next quote, so it must not contain one.
std::string field(const std::string& line, const std::string& key) {
    auto k = "\"" + key + "\": \"";
    auto p = line.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    return line.substr(p, line.find('"', p) - p);
}

}  // namespace

TEST(CronNewManager, OnlyTheThreeNamesSpelledExactly) {
    auto noop = [](const core::Context&) { return core::Ok(); };
    for (std::string bad : {"weeklyAggregation", "DailyAggregation", "hourlyaggregation", ""}) {
        // A valid job stands first, so the check has to go on to the second entry to find the bad
        // name.
        auto m = cron::NewManager({{"hourlyAggregation", noop}, {bad, noop}}, vq::core::SystemClock());
        ASSERT_FALSE(m) << bad;
        EXPECT_EQ(m.error().Message(), "unsupported job: \"" + bad + "\"");
    }
    EXPECT_TRUE(cron::NewManager({}, vq::core::SystemClock()));
    // The same name may be given twice.
    EXPECT_TRUE(cron::NewManager({{"dailyAggregation", noop},
                                  {"hourlyAggregation", noop},
                                  {"scriptTrackingAggregation", noop},
                                  {"dailyAggregation", noop}},
                                 vq::core::SystemClock()));
}

TEST(CronWait, AlignmentTable) {
    struct Case {
        const char* name;
        core::SysTime from;
        nanoseconds want;
    };
    // A time exactly on a slot waits for the next one, so a daily job at 00:00:01 waits the full
    // 24 hours. Script tracking aims at second 1 of the minute ten minutes on: 10:15:42 leads to
    // 10:25:01, which is 9m19s. Waits come out in whole seconds: from 22:59:59.500 to 23:00:01 is
    // 1.5 s and gives 2 s.
    const Case cases[] = {
        // 00:00:01 next day; 1.4 s rounds down, so the run starts at 00:00:00.600.
        {"dailyAggregation", utc(2024, 5, 1, 23, 59, 59, 600), seconds(1)},
        {"dailyAggregation", utc(2024, 5, 1, 0, 0, 1), hours(24)},
        {"dailyAggregation", utc(2024, 12, 31, 12, 0, 0), hours(12) + seconds(1)},
        {"dailyAggregation", utc(2024, 2, 28, 23, 0, 0, 500), hours(1) + seconds(1)},  // 0.5 s rounds up
        {"hourlyAggregation", utc(2024, 5, 1, 10, 15, 0), minutes(45) + seconds(1)},
        {"hourlyAggregation", utc(2024, 5, 1, 10, 59, 59, 999), seconds(1)},
        // Ended during hour 23: skip midnight, run at 01:00:01 of the next day.
        {"hourlyAggregation", utc(2024, 5, 1, 23, 20, 0), hours(1) + minutes(40) + seconds(1)},
        {"hourlyAggregation", utc(2024, 2, 29, 23, 59, 59), hours(1) + seconds(2)},
        {"hourlyAggregation", utc(2024, 5, 1, 22, 59, 59, 500), seconds(2)},
        {"hourlyAggregation", utc(2024, 5, 2, 0, 0, 1), hours(1)},
        {"scriptTrackingAggregation", utc(2024, 5, 1, 10, 15, 42), minutes(9) + seconds(19)},
        {"scriptTrackingAggregation", utc(2024, 5, 1, 10, 15, 0, 400), minutes(10) + seconds(1)},
        {"scriptTrackingAggregation", utc(2024, 12, 31, 23, 55, 30), minutes(9) + seconds(31)},  // 2025-01-01 00:05:01
    };
    for (const auto& c : cases)
        EXPECT_EQ(cron::getWaitDurationByJobName(c.name, c.from), c.want)
            << c.name << " from " << core::GoTimeString(c.from, true);
}

TEST(CronWait, UnknownNameFallsBackToAnHourAndReports) {
    vqtest::ScratchDir dir;
    // The capture works on dir, so it is declared after it and destroyed before it.
    vqtest::LogCapture log(dir);
    EXPECT_EQ(cron::getWaitDurationByJobName("weekly", utc(2024, 5, 1, 10, 15, 42)), hours(1));
    auto lines = log.WithMessage("unexpected interval for job");
    ASSERT_EQ(lines.size(), 1u);
    // The next time in the text is still the zero time of year 1, as no slot was worked out for
    // this name.
    EXPECT_EQ(field(lines[0], "error"),
              "weekly: fromTime: 2024-05-01 10:15:42 +0000 UTC, nextTime: 0001-01-01 00:00:00 +0000 UTC");
}

TEST(CronManager, HourlyJobRunsAtAlignedTimesAfterTheSlotItRanIn) {
    vqtest::ScratchDir dir;
    vqtest::LogCapture log(dir);
    // The first run comes ten seconds after the start, at 23:00:00. Three sleeps pass and the
    // fourth is held, which allows exactly three runs.
    vqtest::FakeClock clock(utc(2024, 5, 1, 22, 59, 50), perThread(3));
    std::vector<core::SysTime> runs;
    // The clock lives on the stack, so the shared_ptr gets a deleter that does nothing. Being
    // declared before the manager, the clock also outlives it.
    auto m = cron::NewManager({{"hourlyAggregation",
                                [&](const core::Context&) {
                                    runs.push_back(clock.Now());
                                    // The next wait counts from the end of the body: the first run
                                    // ends at 23:05:00, midnight is skipped, and 01:00:01 is
                                    // 1h55m1s away. The second ends at 01:05:01, which leaves 55
                                    // minutes.
                                    clock.Advance(minutes(5));  // the body's own run time
                                    return core::Ok();
                                }}},
                              std::shared_ptr<core::Clock>(&clock, [](core::Clock*) {}));
    ASSERT_TRUE(m);
    runUntil(*m, clock, 1, 3);

    EXPECT_EQ(runs, (std::vector<core::SysTime>{utc(2024, 5, 1, 23, 0, 0), utc(2024, 5, 2, 1, 0, 1),
                                                utc(2024, 5, 2, 2, 0, 1)}));
    auto sleeps = clock.SleepsByThread();
    ASSERT_EQ(sleeps.size(), 1u);
    // The held fourth sleep is recorded as well, although no run follows it.
    EXPECT_EQ(sleeps[0], (std::vector<nanoseconds>{seconds(10), hours(1) + minutes(55) + seconds(1), minutes(55),
                                                   minutes(55)}));

    auto scheduled = log.WithMessage("next run scheduled");
    // One line for each run; the ten seconds before the first run are not logged this way.
    ASSERT_EQ(scheduled.size(), 3u);
    EXPECT_EQ(field(scheduled[0], "after"), "1h55m1s");
    EXPECT_EQ(field(scheduled[1], "after"), "55m0s");
    EXPECT_EQ(field(scheduled[0], "component"), "cron.Manager");
    EXPECT_EQ(field(scheduled[0], "jobName"), "hourlyAggregation");
    EXPECT_EQ(log.WithMessage("job started").size(), 1u);
    auto stopped = log.WithMessage("context is done, stopping the job");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_NE(stopped[0].find("\tINFO\t"), std::string::npos);
    EXPECT_EQ(field(stopped[0], "jobName"), "hourlyAggregation");
}

// A run that is still under way when its next aligned time comes is followed at once by the run
// of that slot: the daily body folds by the hour it started in, so a first run begun before
// midnight and ended after it must not leave the new day without its midnight pass.
TEST(CronManager, ASlotThatBeginsWhileARunIsUnderWayRunsAtOnce) {
    struct Case {
        const char* name;
        const char* job;
        core::SysTime start;                 // the clock when Run starts; the first run is 10 s later
        // Needs one entry for each expected run, as the job body uses the number of the run as
        // index.
        std::vector<milliseconds> lasting;   // each run's own length
        std::vector<core::SysTime> runs;
    };
    // In the first case the run from 23:59:56.700 ends at 00:00:06.200, past the slot at 00:00:01,
    // so the next starts right there. That one ends at 00:00:08.200, and the 23:59:52.8 to the
    // next slot round to 23:59:53, hence 00:00:01.200 a day later. In the last case the slots at
    // 10:20:01 and 10:30:01 both pass during the run, but only one run makes up for them, at
    // 10:31:00; the next is due at 10:41:01.
    const Case cases[] = {
        {"daily begun before midnight, ended after its run second", "dailyAggregation",
         utc(2026, 12, 17, 23, 59, 46, 700), {milliseconds(9500), seconds(2), seconds(2)},
         {utc(2026, 12, 17, 23, 59, 56, 700), utc(2026, 12, 18, 0, 0, 6, 200), utc(2026, 12, 19, 0, 0, 1, 200)}},
        {"daily ended between midnight and its run second", "dailyAggregation", utc(2026, 12, 17, 23, 59, 49, 500),
         {seconds(1), seconds(1), seconds(1)},
         {utc(2026, 12, 17, 23, 59, 59, 500), utc(2026, 12, 18, 0, 0, 1, 500), utc(2026, 12, 19, 0, 0, 1, 500)}},
        {"hourly begun before the hour", "hourlyAggregation", utc(2026, 12, 17, 21, 59, 48),
         {seconds(7), seconds(1), seconds(1)},
         {utc(2026, 12, 17, 21, 59, 58), utc(2026, 12, 17, 22, 0, 5), utc(2026, 12, 17, 23, 0, 1)}},
        {"hourly begun in hour 23 and ended after midnight", "hourlyAggregation", utc(2026, 12, 17, 23, 59, 48),
         {seconds(7), seconds(1)}, {utc(2026, 12, 17, 23, 59, 58), utc(2026, 12, 18, 1, 0, 1)}},
        {"script tracking that overstays two slots", "scriptTrackingAggregation", utc(2026, 12, 17, 10, 9, 50),
         {minutes(21), seconds(1), seconds(1)},
         {utc(2026, 12, 17, 10, 10, 0), utc(2026, 12, 17, 10, 31, 0), utc(2026, 12, 17, 10, 41, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts on one sleep before each run, including a run that starts at once. Without that
        // sleep the clock would hold the job too late, and a further run would index past the end
        // of lasting.
        vqtest::FakeClock clock(c.start, perThread(c.runs.size()));
        std::vector<core::SysTime> runs;
        auto m = cron::NewManager({{c.job,
                                    [&](const core::Context&) {
                                        // The start has to be read before Advance moves the time.
                                        const auto at = clock.Now();
                                        // runs.size() is the index of the current run only until
                                        // the push_back below.
                                        clock.Advance(c.lasting[runs.size()]);
                                        runs.push_back(at);
                                        return core::Ok();
                                    }}},
                                  std::shared_ptr<core::Clock>(&clock, [](core::Clock*) {}));
        ASSERT_TRUE(m);
        runUntil(*m, clock, 1, c.runs.size());
        EXPECT_EQ(runs, c.runs);
    }
}

TEST(CronManager, FailingJobIsLoggedEachRunAndKeepsItsSchedule) {
    vqtest::ScratchDir dir;
    vqtest::LogCapture log(dir);
    // Two sleeps pass: ten seconds to 12:00:10, then the wait for 00:00:01 on New Year's Day.
    vqtest::FakeClock clock(utc(2024, 12, 31, 12, 0, 0), perThread(2));
    std::vector<core::SysTime> runs;
    auto m = cron::NewManager({{"dailyAggregation",
                                [&](const core::Context&) -> core::Status {
                                    runs.push_back(clock.Now());
                                    return core::Fail("failed to aggregate: database is locked");
                                }}},
                              std::shared_ptr<core::Clock>(&clock, [](core::Clock*) {}));
    ASSERT_TRUE(m);
    runUntil(*m, clock, 1, 2);
    EXPECT_EQ(runs, (std::vector<core::SysTime>{utc(2024, 12, 31, 12, 0, 10), utc(2025, 1, 1, 0, 0, 1)}));
    auto errors = log.WithMessage("job dailyAggregation finished with error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(field(errors[0], "error"), "failed to aggregate: database is locked");
    EXPECT_NE(errors[0].find("\tERROR\t"), std::string::npos);
    // A wait is scheduled after each failure, just as after a success.
    EXPECT_EQ(log.WithMessage("next run scheduled").size(), 2u);
}

TEST(CronManager, ContextEndedDuringARunLetsItFinishAndStartsNoOther) {
    vqtest::ScratchDir dir;
    vqtest::LogCapture log(dir);
    // With a hundred sleeps let through, the clock does not hold the job here; only the ended
    // context can keep a second run from starting.
    vqtest::FakeClock clock(utc(2024, 5, 1, 10, 0, 0), perThread(100));
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    int runs = 0;
    bool finished = false;
    auto m = cron::NewManager({{"scriptTrackingAggregation",
                                [&, cancel = cancel](const core::Context& c) {
                                    ++runs;
                                    cancel();
                                    finished = c.Done();  // same context, seen ended, body still completes
                                    return core::Ok();
                                }}},
                              std::shared_ptr<core::Clock>(&clock, [](core::Clock*) {}));
    ASSERT_TRUE(m);
    // Run is called on the test's own thread, since the job itself ends the context and no one
    // else has to stop it.
    m->Run(ctx);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(finished);
    // The job's own lines end with the stop; "jobs have been scheduled" may come anywhere.
    std::vector<std::string> jobLines;
    for (const auto& l : log.Lines())
        if (!field(l, "jobName").empty()) jobLines.push_back(l);
    // The first line is the job's start. The next run is still worked out and logged after the
    // context has ended; the stop is noticed only after that.
    ASSERT_EQ(jobLines.size(), 3u);
    EXPECT_NE(jobLines[1].find("next run scheduled"), std::string::npos) << jobLines[1];
    EXPECT_NE(jobLines[2].find("context is done, stopping the job"), std::string::npos) << jobLines[2];
}

TEST(CronManager, EveryJobInItsOwnThreadFirstAfterTenSeconds) {
    vqtest::ScratchDir dir;
    vqtest::LogCapture log(dir);
    const auto start = utc(2024, 5, 1, 10, 15, 42);
    vqtest::FakeClock clock(start, perThread(1));
    // The three jobs write to ranAt from threads of their own, so the map needs the lock.
    std::mutex mu;
    std::map<std::string, core::SysTime> ranAt;
    auto job = [&](std::string name) {
        return cron::JobSpec{name, [&, name](const core::Context&) {
                                 std::lock_guard lk(mu);
                                 ranAt[name] = clock.Now();
                                 return core::Ok();
                             }};
    };
    auto m = cron::NewManager({job("dailyAggregation"), job("hourlyAggregation"), job("scriptTrackingAggregation")},
                              std::shared_ptr<core::Clock>(&clock, [](core::Clock*) {}));
    ASSERT_TRUE(m);
    runUntil(*m, clock, 3, 1);

    ASSERT_EQ(ranAt.size(), 3u);
    // Each thread has its own virtual time, so the first sleep of one job does not delay the
    // others.
    for (const auto& [name, t] : ranAt) EXPECT_EQ(t, start + seconds(10)) << name;
    std::multiset<std::string> waits;
    for (const auto& s : clock.SleepsByThread()) {
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0], seconds(10));
        waits.insert(core::FormatDuration(s[1]));
    }
    // All three run at 10:15:52. From there it is 13h44m9s to 00:00:01, 44m9s to 11:00:01 and 9m9s
    // to 10:25:01. A multiset is used because the order of the threads is not fixed.
    EXPECT_EQ(waits, (std::multiset<std::string>{"13h44m9s", "44m9s", "9m9s"}));
    auto scheduled = log.WithMessage("jobs have been scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    // The count is logged without quotes, so field cannot read it and the line is searched
    // directly.
    EXPECT_NE(scheduled[0].find(R"("count": 3)"), std::string::npos) << scheduled[0];
    EXPECT_EQ(log.WithMessage("context is done, stopping the job").size(), 3u);
}
