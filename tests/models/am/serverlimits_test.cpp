/*
 * Drives the cached server limits against a settings table and compares the row in
 * so_server_settings, the values the cache hands out and the log lines. An update goes to the row
 * first and to the cache after it, while sync() copies the row into the cache. Load() repeats a
 * failed sync after a pause, up to ten attempts, and then ends the process. The tests break this
 * path with a trigger, null database handles and a dropped table, and the fixture's clock records
 * the pauses.
 */
#include "models/am/serverlimits/serverlimits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "models/am/fixture.h"
#include "support/log_capture.h"

namespace vq::models::am::serverlimits {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Bg;

class ServerLimitsTest : public testing::AMDBTest {
protected:
    // Reads the row with plain SQL and leaves the cache out, so a test can tell a value that
    // reached the table from one held in memory.
    ServerLimits Stored() {
        ServerLimits l;
        l.LimitMode = static_cast<constants::LimitMode>(Int("SELECT limit_mode FROM so_server_settings WHERE id = 0"));
        l.Account = Int("SELECT account_limit FROM so_server_settings WHERE id = 0");
        l.Domain = Int("SELECT domain_limit FROM so_server_settings WHERE id = 0");
        l.Script = Int("SELECT script_limit FROM so_server_settings WHERE id = 0");
        l.SenderEmail = Int("SELECT sender_email_limit FROM so_server_settings WHERE id = 0");
        return l;
    }
    vqtest::ScratchDir scratch_;
};

TEST_F(ServerLimitsTest, LoadsTheSeedRowAndLogsIt) {
    vqtest::LogCapture logs(scratch_);
    auto limits = Load(service_->AM(), clock_);
    EXPECT_EQ(limits->GetServerLimits(), (ServerLimits{constants::LimitModeBySender, 0, 0, 0, 0}));
    auto lines = logs.WithMessage("default settings has been initialized");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\tINFO\t"));
    EXPECT_THAT(lines[0], HasSubstr("{\"component\": \"serverSettings\", \"senderEmailLimit\": 0, \"domainLimit\": 0, "
                                    "\"accountLimit\": 0, \"scriptLimit\": 0, \"limitMode\": 1}"));
    EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(ServerLimitsTest, DefaultOfEachType) {
    // The fields stand in the order mode, account, domain, script, sender address, whereas type 3
    // is the sender address and type 4 the script. That is why 44 comes before 33 here and type 3
    // must still yield 33. Types 0 and 5 have no limit and yield 0.
    SetServerLimits({constants::LimitModeByRecipients, 11, 22, 44, 33});
    struct Case {
        uint32_t type;
        int64_t want;
    } cases[] = {{0, 0}, {1, 11}, {2, 22}, {3, 33}, {4, 44}, {5, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(limits_->GetServerLimitForSO(static_cast<constants::SoType>(c.type)), c.want) << c.type;
    EXPECT_EQ(limits_->GetLimitMode(), constants::LimitModeByRecipients);
}

TEST_F(ServerLimitsTest, UpdateWritesRowThenCacheAndOnlyStoresKnownModes) {
    struct Case {
        int mode;
        constants::LimitMode stored;
    } cases[] = {{1, constants::LimitModeBySender},
                 {2, constants::LimitModeByRecipients},
                 {0, constants::LimitModeBySender},
                 {3, constants::LimitModeBySender}};
    for (const auto& c : cases) {
        vqtest::LogCapture logs(scratch_);
        CachedServerLimits limits(service_->AM(), clock_);
        ServerLimits want{static_cast<constants::LimitMode>(c.mode), 5, 6, 7, 8};
        ASSERT_TRUE(limits.UpdateServerLimits(Bg(), want));
        // Modes 0 and 3 are stored as LimitModeBySender, with one log line about it, while the
        // four limits go through unchanged. Row, cache and log must then agree on the replaced
        // mode.
        want.LimitMode = c.stored;
        EXPECT_EQ(Stored(), want) << c.mode;
        EXPECT_EQ(limits.GetServerLimits(), want) << c.mode;
        EXPECT_EQ(logs.WithMessage("using LimitModeBySender").size(), c.mode == 1 || c.mode == 2 ? 0u : 1u);
        auto updated = logs.WithMessage("default settings were updated");
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_THAT(updated[0], HasSubstr("\"senderEmailLimit\": 8, \"domainLimit\": 6, \"accountLimit\": 5, "
                                          "\"scriptLimit\": 7, \"limitMode\": " +
                                          std::to_string(static_cast<int>(c.stored))));
    }
}

TEST_F(ServerLimitsTest, LoadReadsOnlyModesOneAndTwo) {
    struct Case {
        int stored;
        constants::LimitMode want;
    } cases[] = {{1, constants::LimitModeBySender}, {2, constants::LimitModeByRecipients},
                 {0, constants::LimitModeBySender}, {7, constants::LimitModeBySender}};
    for (const auto& c : cases) {
        // The row changes behind the cache's back, so sync() has to fetch it. The script limit
        // proves that an unknown mode does not make the load discard the rest of the row.
        Exec("UPDATE so_server_settings SET limit_mode = " + std::to_string(c.stored) + ", script_limit = 3");
        ASSERT_TRUE(limits_->sync());
        EXPECT_EQ(limits_->GetLimitMode(), c.want) << c.stored;
        EXPECT_EQ(limits_->GetServerLimitForSO(constants::SoTypeScript), 3);
    }
}

TEST_F(ServerLimitsTest, FailedUpdateKeepsRowAndCache) {
    SetServerLimits({constants::LimitModeBySender, 1, 2, 3, 4});
    // The trigger makes SQLite refuse the UPDATE itself. Had the cache been written first, it
    // would now hold 9 everywhere while the row kept 1 to 4.
    Exec("CREATE TRIGGER refuse BEFORE UPDATE ON so_server_settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto st = limits_->UpdateServerLimits(Bg(), {constants::LimitModeByRecipients, 9, 9, 9, 9});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("query to update server settings failed: refused"));
    EXPECT_EQ(limits_->GetServerLimits(), (ServerLimits{constants::LimitModeBySender, 1, 2, 3, 4}));
    EXPECT_EQ(Stored(), (ServerLimits{constants::LimitModeBySender, 1, 2, 3, 4}));

    CachedServerLimits closed(db::Handles{}, clock_);
    st = closed.UpdateServerLimits(Bg(), {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("failed to update server settings: "));
}

TEST_F(ServerLimitsTest, NineFailedLoadsThenSuccessStartsAfterNinePauses) {
    SetServerLimits({constants::LimitModeByRecipients, 1, 2, 3, 4});
    vqtest::LogCapture logs(scratch_);
    int calls = 0;
    // Calls 1 to 9 give no database and call 10 gives the real one, on the last attempt that
    // Load() makes before it gives up.
    db::Handles flaky{[&]() -> std::shared_ptr<db::sql::DB> { return ++calls <= 9 ? nullptr : service_->AMDB(); },
                      service_->AM().Read, "activity-monitor"};
    auto limits = Load(flaky, clock_);
    EXPECT_EQ(limits->GetServerLimits(), (ServerLimits{constants::LimitModeByRecipients, 1, 2, 3, 4}));
    auto failed = logs.WithMessage("failed to sync server settings");
    ASSERT_EQ(failed.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_THAT(failed[i], HasSubstr("\tERROR\t"));
        // The comma in the pattern keeps attempt 1 from matching attempt 10.
        EXPECT_THAT(failed[i], HasSubstr("\"attempt\": " + std::to_string(i + 1) + ","));
        EXPECT_THAT(failed[i], HasSubstr("faield to start transaction: activity-monitor database is not open"));
    }
    // Ten attempts have nine gaps between them: no pause follows the one that succeeds.
    EXPECT_EQ(clock_->Sleeps(), std::vector<core::Duration>(9, std::chrono::seconds(1)));
}

TEST_F(ServerLimitsTest, EndsTheProcessAfterTenFailedLoads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process that EXPECT_EXIT starts. The logger must write to stderr there,
    // because the death test matches its pattern against that stream.
    auto load = [this] {
        instr::log::InitLogger("info", false, {"stderr"});
        Exec("DROP TABLE so_server_settings");
        Load(service_->AM(), clock_);
    };
    EXPECT_EXIT(load(), ::testing::ExitedWithCode(1),
                "attempt\": 10.*\tFATAL\tfailed to sync server\t\\{\"component\": \"serverSettings\", \"error\": "
                "\"failed to get default server settings: no such table");
}

// A load that waits for the write connection holds no lock that readers need: the statistics
// view reads the mode while it keeps that connection in a transaction.
TEST_F(ServerLimitsTest, ReadersDoNotWaitForALoadThatWaitsForTheDatabase) {
    SetServerLimits({constants::LimitModeByRecipients, 1, 2, 3, 4});
    auto held = W().Begin(Bg());
    ASSERT_TRUE(held);
    std::latch asked(1);
    // Tells the test that the load has come as far as asking for the write database. The latch is
    // made for one count, so this handle may be asked once.
    db::Handles signalling{[&] {
                               asked.count_down();
                               return service_->AMDB();
                           },
                           service_->AM().Read, "activity-monitor"};
    CachedServerLimits limits(signalling, clock_);
    auto pending = std::async(std::launch::async, [&] { return limits.sync(); });
    asked.wait();
    EXPECT_EQ(limits.GetLimitMode(), constants::LimitModeBySender);  // not loaded yet
    // A zero wait just polls: the load must still be stuck behind the open transaction after the
    // mode was read.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Gives the connection back to the waiting load; without this, pending.get() would block.
    ASSERT_TRUE(held->Rollback());
    auto st = pending.get();
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(limits.GetServerLimits(), (ServerLimits{constants::LimitModeByRecipients, 1, 2, 3, 4}));
}

TEST_F(ServerLimitsTest, ProcessInstanceIsBuiltOnce) {
    // The process's instance loads through the process-wide handles.
    db::testing::ProcessDatabases process;
    ASSERT_TRUE(process.Init(dir_->path()));
    EXPECT_EQ(&CachedInstance(), &CachedInstance());
}

}  // namespace
}  // namespace vq::models::am::serverlimits
