#include "models/am/recent_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "models/am/aggregator/jobs.h"
#include "models/am/fixture.h"
#include "models/am/sender_object.h"
#include "models/am/wbl.h"

namespace vq::models::am {
namespace {

using testing::Bg;
using testing::Unix;
using namespace constants;

const int kHandle = 0;
const void* const H = &kHandle;

RawChange Row(int64_t ts, int64_t ham, int64_t spam = 0, int sign = 1) { return {"x", ts, ham, spam, sign}; }
// Recipients summed, then rows counted.
MessagesStatItem Sums(int64_t ham, int64_t spam, int64_t hamRows, int64_t spamRows) {
    return {hamRows, spamRows, ham, spam};
}

TEST(RecentCountsTest, WindowsCutStrictlyAfterTheirStartAndFollowOutOfOrderChanges) {
    const int64_t now = 100000;
    RecentCounts rc;
    EXPECT_EQ(rc.After("x", now - 3600, now), std::nullopt);  // nothing loaded
    RawBucket loaded[] = {{now - 7000, Sums(5, 0, 1, 0)}, {now - 3600, Sums(2, 0, 1, 0)}, {now - 10, Sums(3, 4, 2, 1)}};
    rc.Install(H, "x", now - RecentCounts::kHorizon, loaded, now);
    RawChange more[] = {Row(now, 1), Row(now - 3599, 7), Row(now - 3600, 1)};
    rc.Apply(H, more, now);
    // A re-mark: the newest ham row of second now-10 moves to now as a spam row of 2.
    RawChange remark[] = {Row(now - 10, 3, 0, -1), Row(now, 0, 2)};
    rc.Apply(H, remark, now);

    struct Case {
        int64_t after;
        MessagesStatItem want;
    } cases[] = {
        {now - 3600, Sums(8, 6, 3, 2)},  // the rows stamped exactly now-3600 are out
        {now - 3601, Sums(11, 6, 5, 2)},
        {now - 7200, Sums(16, 6, 6, 2)},
        {now, Sums(0, 0, 0, 0)},
        {now - 1, Sums(1, 2, 1, 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(rc.After("x", c.after, now), c.want) << c.after;
    // Further back than the series reaches: the table must answer.
    EXPECT_EQ(rc.After("x", now - RecentCounts::kHorizon - 1, now), std::nullopt);

    // Time passes: what ages out of the horizon is forgotten, the rest still adds up.
    const int64_t later = now + 4000;
    EXPECT_EQ(rc.After("x", later - 7200, later), Sums(1, 6, 2, 2));
    EXPECT_EQ(rc.After("x", now - 7000, later), std::nullopt);
    // A change older than what the series answers for is ignored.
    RawChange stale[] = {Row(now - 7000, 5, 0, -1)};
    rc.Apply(H, stale, later);
    EXPECT_EQ(rc.After("x", later - 7200, later), Sums(1, 6, 2, 2));
}

TEST(RecentCountsTest, ObjectsWithoutASeriesAndAnotherDatabaseStartOver) {
    const int64_t now = 100000;
    RecentCounts rc;
    RawChange ham[] = {Row(now, 1)};
    rc.Apply(H, ham, now);  // not loaded: nothing to follow
    EXPECT_EQ(rc.Size(), 0u);
    rc.Install(H, "x", now - RecentCounts::kHorizon, {}, now);
    rc.Apply(H, ham, now);
    EXPECT_TRUE(rc.Covers("x", now - 3600));
    EXPECT_EQ(rc.After("x", now - 3600, now), Sums(1, 0, 1, 0));
    const int other = 0;
    rc.Apply(&other, ham, now);
    EXPECT_EQ(rc.After("x", now - 3600, now), std::nullopt);
    // An object nobody asked about for longer than the horizon is dropped at the next sweep.
    rc.Install(&other, "x", now - RecentCounts::kHorizon, {}, now);
    rc.After("y", 0, now + RecentCounts::kHorizon + 61);
    EXPECT_EQ(rc.Size(), 0u);
}

// The counts through the recent series against the same counts summed from the table, while
// verdicts count ham, stored mail re-marks spam, the clock crosses hours and the jobs of the
// other processes fold and clean rows.
class RecentCountsDBTest : public testing::AMDBTest {
protected:
    void SetUp() override {
        AMDBTest::SetUp();
        cacheOn_ = false;
        Env plain = *env_;
        plain.recent = nullptr;
        plainEnv_ = std::make_shared<const Env>(plain);
    }
    struct Counts {
        int64_t sinceHour, lastHour, sinceHourSpam, lastHourSpam;
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    std::vector<Counts> Read(std::shared_ptr<const Env> env, const std::string& address) {
        auto se = NewSenderEmail(env, address, "shop", "acme", 1);
        auto st = se->Populate(Bg(), PeriodAllTheTime);
        EXPECT_TRUE(st) << st.error().Message();
        st = se->Populate(Bg(), PeriodLastHour);
        EXPECT_TRUE(st) << st.error().Message();
        std::vector<Counts> out;
        for (const BaseSenderObjectAPI* so : {static_cast<const BaseSenderObjectAPI*>(se.get()), se->GetParent(),
                                              se->GetParent()->GetParent()})
            out.push_back({so->GetHamMessages(PeriodSincePreviousHour), so->GetHamMessages(PeriodLastHour),
                           so->GetSpamMessages(PeriodSincePreviousHour), so->GetSpamMessages(PeriodLastHour)});
        return out;
    }
    // A re-mark reaches the series when it commits (which row it moves is known only then), so
    // both read what is committed.
    void ExpectSame(const std::string& address, const std::string& when, std::shared_ptr<const Env> env = nullptr) {
        Committed();
        EXPECT_EQ(Read(env ? env : env_, address), Read(plainEnv_, address)) << address << " " << when;
    }
    std::shared_ptr<const Env> plainEnv_;
};

TEST_F(RecentCountsDBTest, FollowsHamSpamFoldsAndCleanUpsExactly) {
    const std::vector<std::string> senders = {"a@shop", "b@shop", "c@shop"};
    aggregator::AggregationJobs jobs(service_->AM(), clock_, *aggregations_, FoldFlush());
    std::mt19937 rnd(7);
    for (const auto& [path, env] : {std::pair{"queued", env_}, std::pair{"committed at once", direct_}})
    for (LimitMode mode : {LimitModeBySender, LimitModeByRecipients}) {
        SCOPED_TRACE(path);
        SetServerLimits({mode, 0, 0, 0, 0});
        for (int step = 0; step < 400; ++step) {
            const auto& who = senders[rnd() % senders.size()];
            int64_t rcpt = 1 + rnd() % 4;
            switch (rnd() % 10) {
                case 0: ASSERT_TRUE(NewSenderEmail(env, who, "shop", "acme", rcpt)->IncrementSpamMessages(Bg())); break;
                case 1: SetNow(Now() + 1 + rnd() % 900); break;
                case 2: ASSERT_TRUE(jobs.RunHourlyAggregation(Bg())); break;
                case 3: ASSERT_TRUE(CleanActivityMonitorTables(Bg(), *env)); break;
                default: ASSERT_TRUE(NewSenderEmail(env, who, "shop", "acme", rcpt)->IncrementHamMessages(Bg()));
            }
            if (step % 7 == 0) ExpectSame(who, fmt::format("mode {} step {}", int(mode), step), env);
        }
        for (const auto& s : senders) ExpectSame(s, "end", env);
    }
}

// Series loaded on one thread while others commit ham rows: a load sees each commit either in
// the table or as a change, never both and never neither.
TEST_F(RecentCountsDBTest, LoadsRacingCommitsCountEveryRowOnce) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 150; ++i)
                EXPECT_TRUE(NewSenderEmail(env_, fmt::format("w{}@shop", w), "shop", "acme", 1)->IncrementHamMessages(Bg()));
        });
    std::thread loader([&] {
        while (!stop) {
            recent_.Clear();
            Read(env_, "w0@shop");
        }
    });
    for (auto& t : writers) t.join();
    stop = true;
    loader.join();
    auto counts = Read(env_, "w0@shop");
    Committed();
    EXPECT_EQ(counts, Read(plainEnv_, "w0@shop"));
    EXPECT_EQ(counts[2].lastHour, 450);
}

// A fake clock, set in Unix seconds, whose k-th reading after FoldAt lets a fold of the other
// process commit before it answers; later readings are the time after the fold.
class FoldingClock : public vqtest::FakeClock {
public:
    void Set(int64_t secs) {
        OnRead({});
        FakeClock::Set(testing::At(secs));
    }
    void FoldAt(int k, std::function<void()> fold, int64_t afterFold) {
        auto reads = std::make_shared<std::atomic<int>>(0);
        OnRead([this, k, reads, fold = std::move(fold), after = testing::At(afterFold)] {
            if (++*reads != k) return;
            FakeClock::Set(after);
            fold();
        });
    }
};

// A populate that straddles the hour while the hourly fold commits counts each of the sender's
// messages of today once, as its one read snapshot does: the fold moves hour 08 from raw rows
// into the hourly table, and the hourly part and the raw part must agree on which side it is.
// The windows are taken at a clock reading made before the snapshot begins, so whichever reading
// the fold commits at, both messages are counted, with the recent counts as from the table.
TEST_F(RecentCountsDBTest, APopulateAcrossTheHourlyFoldCountsEachMessageOnce) {
    auto clock = std::make_shared<FoldingClock>();
    int day = 2;
    std::map<std::pair<bool, int>, int64_t> table;
    for (bool withRecent : {false, true}) {
        for (bool preloaded : {false, true}) {
            for (int k = 1; k <= 2; ++k) {
                Env e = *env_;
                e.clock = clock;
                if (!withRecent) e.recent = nullptr;
                auto env = std::make_shared<const Env>(e);
                ++day;
                const std::string acct = fmt::format("acme{}", day), dom = fmt::format("shop{}", day);
                const std::string addr = "a@" + dom;
                clock->Set(Unix(2026, 5, day, 8, 30));
                ASSERT_TRUE(NewSenderEmail(env, addr, dom, acct, 1)->IncrementHamMessages(Bg()));
                clock->Set(Unix(2026, 5, day, 9, 30));
                ASSERT_TRUE(NewSenderEmail(env, addr, dom, acct, 1)->IncrementHamMessages(Bg()));
                Committed();  // what the other process's fold finds in the table
                recent_.Clear();
                clock->Set(Unix(2026, 5, day, 9, 50));
                if (preloaded) {
                    ASSERT_TRUE(NewSenderEmail(env, addr, dom, acct, 1)->Populate(Bg(), PeriodLastHour));
                }

                clock->Set(Unix(2026, 5, day, 9, 59, 59));
                auto jobClock = std::make_shared<vqtest::FakeClock>(testing::At(Unix(2026, 5, day, 10, 0, 1)));
                aggregator::AggregationJobs jobs(service_->AM(), jobClock, *aggregations_);
                bool folded = false;
                clock->FoldAt(k, [&] {
                    auto [ctx, cancel] = core::Context::WithTimeout(Bg(), std::chrono::seconds(5));
                    folded = static_cast<bool>(jobs.RunHourlyAggregation(ctx));
                    cancel();
                }, Unix(2026, 5, day, 10, 0, 2));
                auto se = NewSenderEmail(env, addr, dom, acct, 1);
                ASSERT_TRUE(se->Populate(Bg(), PeriodAllTheTime));
                const std::string what = fmt::format("{}{}, fold at clock reading {}", withRecent ? "recent counts" : "table",
                                                     preloaded ? ", series loaded before" : ", cold", k);
                // Summed from the table, a populate reads the clock once, for the time of every
                // part: there is no later reading for the fold to commit at.
                if (!folded) {
                    EXPECT_GT(k, 1) << what;
                    EXPECT_FALSE(withRecent) << what;
                    continue;
                }
                const int64_t got = se->GetHamMessages(PeriodAllTheTime);
                const auto key = std::make_pair(preloaded, k);
                if (!withRecent) {
                    table[key] = got;
                } else if (table.contains(key)) {
                    EXPECT_EQ(got, table[key]) << what;
                }
                EXPECT_EQ(got, 2) << what;
            }
        }
    }
}

}  // namespace
}  // namespace vq::models::am
