// The cleaner's settings, timers and size arithmetic, over doubles (no database, fake clock).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cleaner/cleaner.h"
#include "cleaner/fixture.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using cleanertest::DoubleDeps;
using cleanertest::Mails;
using vq::core::Context;
using vq::models::Account;

namespace {

// The name is fixed, and the search test expects it back as AccountName, so tests that need
// several accounts must overwrite Name after the call.
Account account(int64_t used, int64_t limit) {
    Account a;
    a.Name = "acc@example.com";
    a.UsedBytesOut = used;
    a.LimitBytes = limit;
    return a;
}

}  // namespace

// The checks cover both edges of each range: zero and negative for the interval, and zero,
// negative, NaN and infinity for the factor. NaN needs its own row because comparisons such as
// factor <= 0 are false for it.
TEST(NewCleaner, RefusesIntervalsAndFactorsThatWouldNotWork) {
    struct Case {
        std::chrono::nanoseconds interval;
        double factor;
        std::string error;
    } cases[] = {
        {0s, 0.9, "cleaner interval must be above zero, got 0s"},
        {-5s, 0.9, "cleaner interval must be above zero, got -5s"},
        {1h, 0, "cleaner factor must be a number above zero, got 0"},
        {1h, -0.5, "cleaner factor must be a number above zero, got -0.5"},
        {1h, std::nan(""), "cleaner factor must be a number above zero, got nan"},
        {1h, std::numeric_limits<double>::infinity(), "cleaner factor must be a number above zero, got inf"},
    };
    for (const auto& c : cases) {
        DoubleDeps d;
        // The zeros and the 24 are settings that the constructor accepts, as the next test shows,
        // so only the interval or the factor can cause the refusal.
        auto r = vq::cleaner::NewCleaner("/q", c.interval, 0, 24, 0, 0s, c.factor, d.Make());
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().Message(), c.error);
    }
}

// The expected n is 24 hours divided by the interval with the remainder dropped: 86400 s / 5 s =
// 17280, 24 h / 7 h = 3, and 24 h / 25 h = 0.
TEST(NewCleaner, AppliesDefaultsAndComputesTheFolderPassCycle) {
    struct Case {
        std::chrono::nanoseconds interval;
        int64_t n;
    } cases[] = {{1h, 24}, {5s, 17280}, {7h, 3}, {24h, 1}, {25h, 0}};
    for (const auto& c : cases) {
        DoubleDeps d;
        // The 0, the -3 and the 0s are replaced by defaults rather than refused, so zero and
        // negative values both mean "not set" here.
        auto r = vq::cleaner::NewCleaner("/q", c.interval, 0, 24, -3, 0s, 0.9, d.Make());
        ASSERT_TRUE(r) << r.error().Message();
        const auto& s = (*r)->settings();
        EXPECT_EQ(s.cleanFoldersOnIteration, c.n);
        EXPECT_EQ(s.avgMailSize, 51200);
        EXPECT_EQ(s.batchSize, 100);
        EXPECT_EQ(s.optimizeDBInterval, 4h);
    }
}

// ---- Run's timers ----------------------------------------------------------------------------

namespace {

// When (steady time since the start) each cleaning cycle and each optimisation began, and which
// cycles had the folder pass, for a run stopped after `cycles` cycles. Each cycle may be made
// to take some time.
struct Schedule {
    std::vector<vq::core::Duration> cycles, optimizations;
    // Parallel to cycles: folders[i] tells whether the cycle that began at cycles[i] had the
    // folder pass.
    std::vector<bool> folders;
};

// Run is called on the test's own thread and returns only because the hook installed below cancels
// the context in the last cycle. All times come from the fake clock, so hours of schedule cost no
// waiting.
Schedule runFor(std::chrono::nanoseconds interval, std::chrono::nanoseconds optimizeInterval, int cycles,
                vq::core::Duration cycleTakes = 0s) {
    DoubleDeps d;
    vqtest::ScratchDir root;
    Schedule out;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    const auto start = d.clock->Steady();
    // The folder pass begins by listing the root (the orphan sweep); nothing else lists it.
    auto rootReads = [&] {
        // The comparison adds 1 for a listing of the root itself and 0 for a listing of any other
        // directory.
        size_t n = 0;
        for (const auto& c : d.fs->Calls(vqtest::FaultFs::Op::ReadDir)) n += c.path == root.path();
        return n;
    };
    std::vector<size_t> readsAtStart;
    auto deps = d.Make(root.path());
    // This step comes before the folder pass within a cycle, so the count taken here excludes the
    // current cycle's own listing. The init capture copies cancel out of the structured binding,
    // which a C++17 lambda cannot capture directly.
    deps.cleanActivityMonitorTables = [&, cancel = cancel](const Context&) {
        out.cycles.push_back(d.clock->Steady() - start);
        readsAtStart.push_back(rootReads());
        // Time moves only after the start has been recorded, so cycles holds beginnings and not
        // ends.
        d.clock->Advance(cycleTakes);
        // Cancelling in the middle of the last cycle does not cut it short: its folder pass still
        // runs, as the 25-hour case in the folder test expects.
        if (static_cast<int>(out.cycles.size()) == cycles) cancel();
        return vq::core::Ok();
    };
    // A request for the write handle marks the beginning of an optimisation.
    deps.quarantineDB.Write = [&] {
        out.optimizations.push_back(d.clock->Steady() - start);
        return nullptr;
    };
    auto c = vq::cleaner::NewCleaner(root.path(), interval, 0, 24, 0, optimizeInterval, 0.9, deps);
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // Schedule. The check is therefore an EXPECT followed by an explicit return, which keeps the
    // dereference below from running on an error.
    EXPECT_TRUE(c);
    if (!c) return out;
    (*c)->Run(ctx);
    // One more reading closes the last cycle, so n cycles give n + 1 readings and n differences.
    // Readings 0, 0, 1 mean that the first cycle had no folder pass and the second had one.
    readsAtStart.push_back(rootReads());
    for (size_t i = 0; i + 1 < readsAtStart.size(); ++i) out.folders.push_back(readsAtStart[i + 1] > readsAtStart[i]);
    return out;
}

}  // namespace

TEST(Run, FirstCycleAfterTheIntervalOrTenSecondsThenIntervalsFromTheEndOfEach) {
    // The first wait is the shorter of the interval and ten seconds: 5 s here, but 10 s for the 20
    // s and 3 h runs below.
    auto fast = runFor(5s, 0s, 3);
    EXPECT_EQ(fast.cycles, (std::vector<vq::core::Duration>{5s, 10s, 15s}));
    // Optimisation 1 s after the start, then every 4 h (the default for 0).
    auto slow = runFor(20s, 0s, 2);
    EXPECT_EQ(slow.cycles, (std::vector<vq::core::Duration>{10s, 30s}));
    ASSERT_FALSE(slow.optimizations.empty());
    EXPECT_EQ(slow.optimizations[0], 1s);

    auto hours = runFor(3h, 0s, 3);
    EXPECT_EQ(hours.cycles, (std::vector<vq::core::Duration>{10s, 10s + 3h, 10s + 6h}));
    // The run ends at 10 s + 6 h, before the third optimisation would fall due at 1 s + 8 h, so
    // the list can be compared whole.
    EXPECT_EQ(hours.optimizations, (std::vector<vq::core::Duration>{1s, 1s + 4h}));
}

TEST(Run, WorkLongerThanAPeriodDropsItsOwnTicksAndServesTheOtherTimerNext) {
    // Each cycle takes 90 min; optimisations are due every hour. The optimisation that fell due
    // during a cycle runs once, right after it; the next cycle comes one interval after the end
    // of the last one.
    auto s = runFor(2h, 1h, 3, 90min);
    // The first cycle lasts from 10 s to 10 s + 1 h 30 min, so the second begins at 10 s + 3 h 30
    // min and the third at 10 s + 7 h.
    EXPECT_EQ(s.cycles, (std::vector<vq::core::Duration>{10s, 10s + 90min + 2h, 10s + 2 * (90min + 2h)}));
    // This has to be an ASSERT, because begin() + 5 on a shorter vector is undefined behaviour.
    ASSERT_GE(s.optimizations.size(), 5u);
    const std::vector<vq::core::Duration> first5(s.optimizations.begin(), s.optimizations.begin() + 5);
    // The tick due at 1 s + 1 h falls inside the first cycle and is served when that ends, at 10 s
    // + 90 min; the hourly period then counts from there. At 10 s + 3 h 30 min both timers are due
    // and the optimisation goes first, since its time lacks the 90 minutes of the second cycle.
    // The fifth waits for that cycle's end.
    EXPECT_EQ(first5, (std::vector<vq::core::Duration>{1s, 10s + 90min, 10s + 90min + 1h, 10s + 90min + 2h,
                                                        10s + 2 * 90min + 2h}));
}

TEST(Run, TheFolderPassRunsInThe25thHourlyCycleAndEvery25thAfter) {
    // An hourly interval gives a setting of 24, which means 24 cycles without the pass and then
    // one with it: indexes 24 and 49. The 51st cycle shows that the count starts again after the
    // second pass.
    auto s = runFor(1h, 0s, 51);
    ASSERT_EQ(s.folders.size(), 51u);
    for (size_t i = 0; i < s.folders.size(); ++i) EXPECT_EQ(s.folders[i], i == 24 || i == 49) << "cycle " << i + 1;
    // Above 24 hours every cycle has it.
    auto daily = runFor(25h, 0s, 3);
    EXPECT_EQ(daily.folders, (std::vector<bool>{true, true, true}));
}

TEST(Run, LogsItsStartAndItsStop) {
    auto& logs = vqtest::LogCapture::Get();
    // The capture is shared by the whole process, so the mark limits the search to what this run
    // writes.
    auto mark = logs.Mark();
    runFor(1h, 0s, 1);
    auto text = logs.Since(mark);
    // The line is checked in two pieces because the scratch directory's path, which is not known
    // beforehand, stands between them.
    EXPECT_NE(text.find("\tstart cleaner\t{\"component\": \"Cleaner\", \"rootDir\": "), std::string::npos) << text;
    EXPECT_NE(text.find("\"ttlHours\": 24, \"batchSize\": 100, \"interval\": \"1h0m0s\", \"optimizeDBInterval\": \"4h0m0s\"}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tcontext is done, stop cleaning\t{\"component\": \"Cleaner\", \"method\": \"Run\"}"),
              std::string::npos)
        << text;
}

// ---- size trim -------------------------------------------------------------------------------

TEST(CleanAccount, AsksForNoMoreMailThanDeltaOverTheAverageSuggests) {
    DoubleDeps d;
    auto c = cleanertest::MustCleaner("/q", d.Make(), 0.9, 5000);
    // Nothing is found, so the account fails (its 60 MiB stay); the searches are what counts.
    (void)c->cleanAccount(Context::Background(), account(157286400, 104857600));
    ASSERT_FALSE(d.repo->searches.empty());
    const auto& p = d.repo->searches[0];
    // The target is 0.9 * 104857600 = 94371840 bytes, which leaves 157286400 - 94371840 = 62914560
    // to free. The division drops its remainder (1228.8), and the batch size of 5000 is too high
    // to matter.
    EXPECT_EQ(p.Limit, 1228);  // 62914560 / 51200
    EXPECT_TRUE(p.ForceLimit);
    EXPECT_EQ(p.AccountName, "acc@example.com");
    EXPECT_EQ(p.OrderBy, "received_date+");  // oldest first

    DoubleDeps small;
    auto c2 = cleanertest::MustCleaner("/q", small.Make(), 0.9, 100);
    (void)c2->cleanAccount(Context::Background(), account(157286400, 104857600));
    ASSERT_FALSE(small.repo->searches.empty());
    // The same delta still suggests 1228 e-mails, but the batch size of 100 is lower and caps the
    // search.
    EXPECT_EQ(small.repo->searches[0].Limit, 100);
}

TEST(CleanAccount, TheAverageComesFromTheFirstCountAndNeverBecomesZero) {
    // 50 used bytes over 100 e-mails would make the average 0; the configured one (10) stays.
    DoubleDeps d;
    // A page is the e-mails found plus the total count. The four e-mails free 4 bytes, which takes
    // delta from 40 to 36 for the second search.
    d.repo->pages.push_back({Mails({1, 1, 1, 1}), 100});
    auto c = cleanertest::MustCleaner("/q", d.Make(), 1.0, 100, 10);
    auto r = c->cleanAccount(Context::Background(), account(50, 10));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_GE(d.repo->searches.size(), 2u);
    EXPECT_EQ(d.repo->searches[0].Limit, 4);  // delta 40 / 10
    EXPECT_EQ(d.repo->searches[1].Limit, 3);  // delta 36 / 10

    // A real count fixes the average once: 1000 bytes over 10 e-mails is 100.
    DoubleDeps f;
    f.repo->pages.push_back({Mails({100}), 10});
    f.repo->pages.push_back({Mails({100}), 1});
    // With a factor of 0.5 the target is 500 bytes, so delta starts at 500. The first search has
    // no count yet and uses the configured average of 40; the 100 bytes it frees leave 400.
    auto c2 = cleanertest::MustCleaner("/q", f.Make(), 0.5, 100, 40);
    ASSERT_TRUE(c2->cleanAccount(Context::Background(), account(1000, 1000)));
    ASSERT_GE(f.repo->searches.size(), 2u);
    EXPECT_EQ(f.repo->searches[0].Limit, 12);  // 500 / 40
    EXPECT_EQ(f.repo->searches[1].Limit, 4);   // 400 / 100, not 400 / 1000
}

TEST(CleanAccount, FailsWhenTenPassesLeaveMoreThanHalfOfALargeDelta) {
    const int64_t MiB = 1048576;
    // 60 MiB to free, 2.5 MiB per pass: 35 MiB are left after ten passes.
    DoubleDeps d;
    // Multiplying before dividing keeps the half: 5 * MiB / 2 is 2621440 bytes, while 5 / 2 * MiB
    // would be only 2 MiB.
    for (int i = 0; i < 10; ++i) d.repo->pages.push_back({Mails({5 * MiB / 2}), 40});
    auto c = cleanertest::MustCleaner("/q", d.Make(), 1.0);
    auto r = c->cleanAccount(Context::Background(), account(100 * MiB, 40 * MiB));
    ASSERT_FALSE(r);
    // Ten passes free 25 of the 60 MiB. The 35 MiB left exceed half of delta (30 MiB), and that
    // half is above 20 MiB, so the account fails; 35 * 1024 = 35840 KB.
    EXPECT_EQ(r.error().Message(), "after 10 iterations 35840 KB still hasn't been cleared");
    EXPECT_EQ(d.repo->deletes.size(), 10u);

    // With 40 MiB to free, half of it is not above 20 MiB: never a failure.
    DoubleDeps small;
    // No pages are queued, so nothing is freed and the whole 40 MiB remain, yet the call succeeds
    // because half of delta is exactly 20 MiB and the comparison is strict.
    auto c2 = cleanertest::MustCleaner("/q", small.Make(), 1.0);
    EXPECT_TRUE(c2->cleanAccount(Context::Background(), account(80 * MiB, 40 * MiB)));
}

TEST(CleanAccount, AccountsWithoutALimitOrBelowOneAverageMailAreLeftAlone) {
    for (int64_t limit : {int64_t{0}, int64_t{-1}}) {
        DoubleDeps d;
        auto c = cleanertest::MustCleaner("/q", d.Make(), 0.9);
        // Usage is 1 GiB, so the missing search can only come from the limit and not from a small
        // delta.
        auto r = c->cleanAccount(Context::Background(), account(1 << 30, limit));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{0, 0}));
        EXPECT_TRUE(d.repo->searches.empty()) << limit;
    }
    DoubleDeps d;
    auto c = cleanertest::MustCleaner("/q", d.Make(), 1.0, 100, 51200);
    // Delta is exactly one average e-mail, 51200 bytes, and still no search is made: the account
    // must be over by more than that.
    ASSERT_TRUE(c->cleanAccount(Context::Background(), account(1000 + 51200, 1000)));
    EXPECT_TRUE(d.repo->searches.empty());
}

TEST(CleanAccount, SearchAndDeleteFailuresEndTheAccountWithTheirWrapping) {
    DoubleDeps d;
    d.repo->searchError = "no pool";
    auto c = cleanertest::MustCleaner("/q", d.Make(), 0.5);
    auto r = c->cleanAccount(Context::Background(), account(10 << 20, 10 << 20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "error getting object to delete: no pool");

    DoubleDeps del;
    // The page must hold an e-mail, otherwise there would be nothing to delete and the injected
    // delete error would not be reached.
    del.repo->pages.push_back({Mails({100000}), 50});
    del.repo->deleteError = "disk on fire";
    auto c2 = cleanertest::MustCleaner("/q", del.Make(), 0.5);
    auto r2 = c2->cleanAccount(Context::Background(), account(10 << 20, 10 << 20));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Message(), "error deleting object(s): disk on fire");
    EXPECT_EQ(del.stat->Payload()->size(), 0u);
}

TEST(RealClean, TakesMailFromTheFrontUntilTheSizesReachDelta) {
    struct Case {
        std::vector<int64_t> sizes;
        int64_t delta;
        int64_t count, bytes;
    } cases[] = {
        {{10, 20, 30}, 100, 3, 60},  // all of them: their sum stays below delta
        {{10, 20, 30}, 30, 2, 30},   // the e-mail that reaches delta is taken, the next is not
        {{10, 20, 30}, 25, 2, 30},
        {{50, 1}, 10, 1, 50},
        {{}, 10, 0, 0},
        {{10}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        DoubleDeps d;
        auto cl = cleanertest::MustCleaner("/q", d.Make());
        std::vector<vq::models::repo::email::LightEmail> mails;
        for (size_t i = 0; i < c.sizes.size(); ++i) mails.push_back({"id-" + std::to_string(i), "a", c.sizes[i]});
        auto r = cl->realClean(Context::Background(), mails, c.delta);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{c.count, c.bytes})) << c.delta;
        // The chosen e-mails go out in a single delete call, and no call is made when none is
        // chosen.
        EXPECT_EQ(d.repo->deletes.size(), c.count ? 1u : 0u);
        if (c.count) {
            EXPECT_EQ(static_cast<int64_t>(d.repo->deletes[0].size()), c.count);
        }
    }
}

// ---- one cycle over failing steps -----------------------------------------------------------

TEST(Iteration, EveryStepFailsOnItsOwnAndTheCycleIsAlwaysFinished) {
    auto& logs = vqtest::LogCapture::Get();
    DoubleDeps d;
    vqtest::ScratchDir root;
    auto deps = d.Make(root.path());
    // The returned lambda keeps only the pointer, which stays valid because the callers pass
    // string literals.
    auto fail = [](const char* m) { return [m](const Context&) -> vq::core::Status { return vq::core::Fail(m); }; };
    deps.cleanActivityMonitorTables = fail("am down");
    deps.cleanExpiredWhiteBlackListRecords = fail("wbl down");
    deps.cleanExpiredReleasesStatsRecords = fail("releases down");
    deps.cleanIncomingStats = [] { return vq::core::Status(vq::core::Fail("incoming down")); };
    deps.syncAccounts = fail("sync down");
    deps.accountsToClean = [](double) -> vq::core::Result<std::vector<Account>> { return vq::core::Fail("al down"); };
    d.repo->searchError = "index down";
    // Directory listing fails for both the orphan sweep and the folder walk, which accounts for
    // the two folder errors expected below.
    d.fs->Inject(vqtest::FaultFs::Op::ReadDir, EACCES);
    auto mark = logs.Mark();
    auto c = cleanertest::MustCleaner(root.path(), deps);
    // The true asks for the folder pass, without which the last two failures would not appear.
    c->iteration(Context::Background(), true);

    const std::string text = logs.Since(mark);
    const char* expected[] = {
        "\tcleaning started\t",
        "\tcleanOldQuarantineEntries finished with error(s)\t{\"component\": \"Cleaner\", \"error\": \"failed to select email_ids to clean: index down\"}",
        "\tfailed to clean activity monitor statistic\t{\"component\": \"Cleaner\", \"error\": \"am down\"}",
        "\tfailed to clean white/black list records\t{\"component\": \"Cleaner\", \"error\": \"wbl down\"}",
        "\tfailed to clean releases stats records\t{\"component\": \"Cleaner\", \"error\": \"releases down\"}",
        "\tfailed to clean incoming stats\t{\"component\": \"Cleaner\", \"error\": \"incoming down\"}",
        "\tfailed to sync account\t{\"component\": \"Cleaner\", \"error\": \"sync down\"}",
        "\tclean finished with error\t{\"component\": \"Cleaner\", \"error\": \"failed to get accounts for clean: al down\"}",
        "\tfailed to sweep orphan message files\t",
        "\tcleanFolderErr finished with error\t{\"component\": \"Cleaner\", \"error\": \"first walk through rootDir failed: open ",
        "\tcleaning finished\t{\"component\": \"Cleaner\", \"durationSec\": 0}",
    };
    // Each search starts from the previous hit, so the messages must appear in this order and not
    // merely be present. A new step in the cycle needs its message placed at the matching
    // position.
    size_t at = 0;
    for (const char* e : expected) {
        size_t found = text.find(e, at);
        ASSERT_NE(found, std::string::npos) << e << "\n" << text;
        at = found;
    }
    auto payload = d.stat->Payload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 1u);  // the metric's cycle was closed
}

TEST(Clean, OneAccountsFailureDoesNotStopTheOthers) {
    auto& logs = vqtest::LogCapture::Get();
    DoubleDeps d;
    // Both accounts have 2.5 MiB to free at a factor of 0.5. Half of that is far below 20 MiB, so
    // ten passes that find nothing still count as success for the good one.
    d.accounts = {account(3 << 20, 1 << 20), account(3 << 20, 1 << 20)};
    d.accounts[0].Name = "bad@example.com";
    d.accounts[1].Name = "good@example.com";
    auto deps = d.Make();
    // The override replaces the scripted search completely, so it has to record the parameters
    // itself for the checks on searches to work.
    struct PerAccount : cleanertest::ScriptedRepo {
        vq::core::Result<vq::models::repo::email::SearchLightResp> SearchLight(
            vq::models::repo::email::SearchParams* p) override {
            searches.push_back(*p);
            if (p->AccountName == "bad@example.com") return vq::core::Fail("locked");
            return vq::models::repo::email::SearchLightResp{};
        }
    };
    auto per = std::make_shared<PerAccount>();
    // The replacement must be in deps before the cleaner is built from it, and from here on the
    // searches are in per, not in d.repo.
    deps.emailRepo = per;
    auto mark = logs.Mark();
    auto c = cleanertest::MustCleaner("/q", deps, 0.5);
    auto st = c->clean(Context::Background(), false);
    ASSERT_FALSE(st);
    // The caller gets only this general error; which account failed, and why, is found in the log
    // line checked at the end.
    EXPECT_TRUE(vq::core::Is(st.error(), vq::cleaner::ErrCleanFailed));
    EXPECT_EQ(st.error().Message(), "clean failed for some account(s)");
    // The bad account's one failed search, then the good account's ten passes.
    ASSERT_EQ(per->searches.size(), 11u);
    EXPECT_EQ(per->searches[0].AccountName, "bad@example.com");
    EXPECT_EQ(per->searches[1].AccountName, "good@example.com");
    EXPECT_NE(logs.Since(mark).find("\tclean finished with error for account\t{\"component\": \"Cleaner\", "
                                    "\"accountName\": \"bad@example.com\", \"limitBytes\": 1048576, \"error\": "
                                    "\"error getting object to delete: locked\"}"),
              std::string::npos)
        << logs.Since(mark);
}
