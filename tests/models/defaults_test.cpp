/*
 * Exercises the cached account defaults against a real migrated database: loading with retries,
 * updates that reach the table and then memory, reads during updates, the handles used, and the
 * JSON form. The base fixture writes the seed values 104857600, 5 and 1 through a cache of its own
 * before each database test starts. The tests then build another cache on the same handles and
 * compare its answers with rows read by direct SQL. Load failures come from renaming the table,
 * and log lines are checked through a capture that is set up before the call that logs.
 */
#include "models/defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/sql/errors.h"
#include "helpers/json.h"
#include "models/fixture.h"
#include "support/db_faults.h"
#include "support/log_capture.h"
#include "support/scratch.h"

namespace vq::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::QuarantineDBTest;
using testing::Settings;

using Setting = AccountDefaultSetting;

// The base fixture keeps its scratch directory private, so the log captures here get a separate
// one in scratch_.
class AccountDefaultsTest : public QuarantineDBTest {
protected:
    // Makes every read of the table fail (until RestoreTable).
    void HideTable() { Exec("ALTER TABLE account_default_settings RENAME TO ads_hidden"); }
    // Renaming back keeps the rows, so the seed values are there again after a HideTable.
    void RestoreTable() { Exec("ALTER TABLE ads_hidden RENAME TO account_default_settings"); }
    // Reads the row through the write handle and past every cache, so it shows what was committed.
    // The name is pasted into the SQL unescaped; pass only plain setting names without quotes.
    int64_t Stored(const std::string& name) {
        return Int("SELECT int_value FROM account_default_settings WHERE setting = '" + name + "'");
    }
    vqtest::ScratchDir scratch_;
};

// The default sleep returns at once, so the 1 ms pause is handed to it but no test really waits.
// Pass a sleep of your own to count the pauses or to act between two attempts.
Retries Quick(int attempts, std::function<void(std::chrono::nanoseconds)> sleep = [](auto) {}) {
    Retries o;
    o.attempts = attempts;
    o.pause = std::chrono::milliseconds(1);
    o.sleep = std::move(sleep);
    return o;
}

TEST_F(AccountDefaultsTest, LoadsSeedValuesInFixedOrderWhateverTheRowOrder) {
    // Rewrite the rows in reverse order, with other values, so the table's order differs from
    // the answer's.
    Exec("DELETE FROM account_default_settings");
    Exec("INSERT INTO account_default_settings (setting, int_value) VALUES "
         "('incoming_filtration_enabled', 0), ('releases_limit', 9), ('limit_bytes', 2048)");
    vqtest::LogCapture logs(scratch_);
    int sleeps = 0;
    // Ten attempts are allowed, yet no pause may happen: a load that succeeds the first time never
    // calls sleep.
    auto cache = LoadAccountDefaults(Quick(10, [&](auto) { ++sleeps; }), Handles());
    EXPECT_EQ(sleeps, 0);
    EXPECT_THAT(cache->GetAll(), ElementsAre(Setting{"limit_bytes", 2048}, Setting{"releases_limit", 9},
                                             Setting{"incoming_filtration_enabled", 0}));
    EXPECT_EQ(cache->LimitBytes(), 2048);
    EXPECT_EQ(cache->ReleasesLimit(), 9);
    EXPECT_EQ(cache->IncomingFiltrationEnabled(), 0);
    auto lines = logs.WithMessage("default settings has been initialized");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"component\": \"accountDefaults\""));
    EXPECT_THAT(lines[0], HasSubstr("\"limit_bytes\": 2048, \"releases_limit\": 9, \"incoming_filtration_enabled\": 0"));
}

TEST_F(AccountDefaultsTest, MissingAndUnknownRowsOnLoad) {
    // The schema's CHECK refuses other names; an older or hand-edited table may lack it.
    Exec("DROP TABLE account_default_settings");
    // Without the CHECK this table accepts 'colour', and it has no rows for limit_bytes and
    // incoming_filtration_enabled.
    Exec("CREATE TABLE account_default_settings (setting VARCHAR(255) UNIQUE NOT NULL, int_value INTEGER NOT NULL, "
         "timestamp TIMESTAMP)");
    Exec("INSERT INTO account_default_settings (setting, int_value) VALUES ('releases_limit', 3), ('colour', 7)");
    vqtest::LogCapture logs(scratch_);
    // With a single attempt, a missing or unknown row has to count as a successful load; a failure
    // here would end the test process.
    auto cache = LoadAccountDefaults(Quick(1), Handles());
    // A setting without a row stays 0 on the first load.
    EXPECT_THAT(cache->GetAll(), ElementsAre(Setting{"limit_bytes", 0}, Setting{"releases_limit", 3},
                                             Setting{"incoming_filtration_enabled", 0}));
    auto warn = logs.WithMessage("unsupported account setting, skip");
    // Exactly one warning: the unknown row is reported, the two missing ones are not.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_THAT(warn[0], HasSubstr("\tWARN\t"));
    EXPECT_THAT(warn[0], HasSubstr("\"settingName\": \"colour\""));
}

// Attempts 1 and 2 fail, the second pause restores the table, and attempt 3 succeeds. That gives
// two pauses, two ERROR lines and the seed limit of 5.
TEST_F(AccountDefaultsTest, RetriesUntilTheDatabaseAnswers) {
    HideTable();
    vqtest::LogCapture logs(scratch_);
    std::vector<std::chrono::nanoseconds> pauses;
    Retries o = Quick(10, [&](std::chrono::nanoseconds d) {
        pauses.push_back(d);
        // Restoring the table from inside the sleep fixes the attempt that recovers, without a
        // second thread or any timing.
        if (pauses.size() == 2) RestoreTable();
    });
    // Differs from the 1 ms set by Quick, so the check below proves that the caller's pause is
    // used, and that it does not grow between attempts.
    o.pause = std::chrono::milliseconds(7);
    auto cache = LoadAccountDefaults(o, Handles());
    EXPECT_THAT(pauses, ElementsAre(std::chrono::milliseconds(7), std::chrono::milliseconds(7)));
    EXPECT_EQ(cache->ReleasesLimit(), 5);
    auto failed = logs.WithMessage("failed to sync account default settings");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_THAT(failed[0], HasSubstr("\tERROR\t"));
    EXPECT_THAT(failed[0], HasSubstr("\"attempt\": 1"));
    EXPECT_THAT(failed[1], HasSubstr("\"attempt\": 2"));
    EXPECT_THAT(failed[1], HasSubstr("\"error\": \"failed to select all account defaults: no such table"));
    EXPECT_EQ(logs.WithMessage("default settings has been initialized").size(), 1u);
}

TEST_F(AccountDefaultsTest, EndsTheProcessAfterTheLastFailedAttempt) {
    // The threadsafe style runs the test binary again for the child, which repeats this test with
    // its own fixture up to EXPECT_EXIT, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HideTable();
    auto load = [this] {
        // EXPECT_EXIT matches its pattern against the child's stderr, so the log has to be sent
        // there.
        instr::log::InitLogger("info", false, {"stderr"});
        int sleeps = 0;
        LoadAccountDefaults(Quick(3, [&](auto) {
            ++sleeps;
            // Printed to the same stream as the log, so the pattern can check that the third pause
            // comes before the fatal line.
            fprintf(stderr, "pause %d\n", sleeps);
        }), Handles());
    };
    // Three attempts, each followed by its pause, then the fatal line.
    EXPECT_EXIT(load(), ::testing::ExitedWithCode(1),
                "attempt\": 3.*pause 3\n.*\tFATAL\tfailed to sync account defaults\t\\{\"component\": "
                "\"accountDefaults\", \"error\": \"failed to select all account defaults: no such table");
}

TEST_F(AccountDefaultsTest, UpdateWritesDatabaseThenMemory) {
    vqtest::LogCapture logs(scratch_);
    auto cache = LoadAccountDefaults(Quick(1), Handles());
    // Update takes a list it also writes to, so this has to be a named variable rather than a
    // temporary.
    auto s = Settings({{"releases_limit", 2}});
    ASSERT_TRUE(cache->Update(s));
    // The argument comes back as the whole table.
    std::map<std::string, int64_t> back;
    // Collected into a map because the order of the returned list is not part of what is checked.
    for (const auto& x : s.Settings) back[x.Setting] = x.IntValue;
    EXPECT_EQ(back, (std::map<std::string, int64_t>{
                        {"incoming_filtration_enabled", 1}, {"limit_bytes", 104857600}, {"releases_limit", 2}}));
    EXPECT_EQ(Stored("releases_limit"), 2);
    EXPECT_THAT(cache->GetAll(), ElementsAre(Setting{"limit_bytes", 104857600}, Setting{"releases_limit", 2},
                                             Setting{"incoming_filtration_enabled", 1}));
    // Counted before the second Update below, which is why one line is expected.
    EXPECT_EQ(logs.WithMessage("default settings were updated").size(), 1u);

    // -1 is a value like any other here; the caller decides what it accepts.
    auto all = Settings({{"limit_bytes", -1}, {"incoming_filtration_enabled", 0}});
    ASSERT_TRUE(cache->Update(all));
    // This update names only two settings, so releases_limit keeps the 2 from the update before.
    EXPECT_EQ(cache->LimitBytes(), -1);
    EXPECT_EQ(cache->IncomingFiltrationEnabled(), 0);
    EXPECT_EQ(cache->ReleasesLimit(), 2);
    EXPECT_EQ(Stored("limit_bytes"), -1);
}

TEST_F(AccountDefaultsTest, FailedUpdateChangesNeitherTableNorCache) {
    auto cache = LoadAccountDefaults(Quick(1), Handles());
    {
        // An empty list is an error of its own, not a successful update of nothing.
        auto s = Settings({});
        auto st = cache->Update(s);
        ASSERT_FALSE(st);
        EXPECT_TRUE(core::Is(st.error(), ErrSettingsAreEmpty));
    }
    {
        // A known name first: nothing is written when a later name has no row.
        auto s = Settings({{"releases_limit", 1}, {"nosuch", 3}});
        auto st = cache->Update(s);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(),
                  "update setting failed: setting was not found: sql: no rows in result set (nosuch)");
        EXPECT_TRUE(core::Is(st.error(), ErrSettingNotFound));
    }
    {
        // The second statement fails after the first one ran inside the transaction.
        vqtest::RefuseOn refuse(W(), "UPDATE", "account_default_settings", "refused",
                                "NEW.setting = 'incoming_filtration_enabled'");
        // The order matters: releases_limit is written first, so the refusal of the second name
        // has something to roll back.
        auto s = Settings({{"releases_limit", 1}, {"incoming_filtration_enabled", 0}});
        auto st = cache->Update(s);
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().Message(),
                    HasSubstr("failed to update account default setting, query: UPDATE account_default_settings SET "
                              "int_value = ? WHERE setting = ?: refused"));
    }
    // Checked after all three failures. Had either first entry been kept, releases_limit would be
    // 1 in the table or in the cache.
    EXPECT_EQ(Stored("releases_limit"), 5);
    EXPECT_EQ(Stored("incoming_filtration_enabled"), 1);
    EXPECT_EQ(cache->ReleasesLimit(), 5);
    EXPECT_EQ(cache->IncomingFiltrationEnabled(), 1);
}

TEST_F(AccountDefaultsTest, ReadersSeeOldOrNewValueDuringUpdates) {
    auto cache = LoadAccountDefaults(Quick(1), Handles());
    std::atomic<bool> stop{false};
    // The reader thread only counts wrong values; the count is asserted after the join.
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop) {
            auto all = cache->GetAll();
            int64_t v = all[1].IntValue;
            // The seed is 5 and the loop writes only 5 or 6, so another number would be a torn or
            // unset value. limit_bytes is never updated and has to stay at its seed.
            if (v != 5 && v != 6) ++odd;
            if (all[0].IntValue != 104857600) ++odd;
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Even rounds write 5 and odd rounds 6: the first update repeats the seed value and the
        // twentieth leaves 6.
        auto s = Settings({{"releases_limit", 5 + (i % 2)}});
        ASSERT_TRUE(cache->Update(s));
        EXPECT_EQ(cache->ReleasesLimit(), Stored("releases_limit"));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(odd, 0);
}

TEST_F(AccountDefaultsTest, ProcessCacheIsBuiltOnce) {
    // The process's cache loads through the process-wide handles.
    db::testing::ProcessDatabases process;
    // Opens the process-wide handles on this test's root, so the cache finds the seed rows. It has
    // to come before the first CachedAccountDefaults call, which loads through those handles.
    ASSERT_TRUE(process.Init(Root()));
    auto& a = CachedAccountDefaults();
    auto& b = CachedAccountDefaults();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.ReleasesLimit(), 5);
}

// A cache reads and writes through the handles it was built with, never the process's own.
TEST_F(AccountDefaultsTest, CacheUsesOnlyItsOwnHandles) {
    // Built directly rather than by LoadAccountDefaults, so nothing is read yet and the values are
    // 0. The failed Update leaves them so.
    WTCAccountDefaultSettings closed(db::Handles{});
    auto s = Settings({{"releases_limit", 7}});
    auto st = closed.Update(s);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("quarantine database is not open"));
    EXPECT_EQ(Stored("releases_limit"), 5);
    EXPECT_EQ(closed.ReleasesLimit(), 0);

    int reads = 0, writes = 0;
    // The first function supplies the write handle and the second the read handle; each counts its
    // calls and passes on the fixture's.
    WTCAccountDefaultSettings counted(db::Handles{[&] {
                                                            ++writes;
                                                            return Handles().Write();
                                                        },
                                                        [&] {
                                                            ++reads;
                                                            return Handles().Read();
                                                        }});
    ASSERT_TRUE(counted.Update(s));
    EXPECT_EQ(Stored("releases_limit"), 7);
    // This cache was never loaded either; the successful Update alone brought the value into
    // memory.
    EXPECT_EQ(counted.ReleasesLimit(), 7);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(reads, 1);  // the name check; the re-read runs inside the write transaction
}

TEST(AccountDefaultSettingsJson, WritesFieldsInOrderAndReadsByTheServiceRules) {
    auto s = Settings({{"limit_bytes", 10}, {"releases_limit", -1}});
    // AsStored keeps the order in which the fields were added: sorted keys would put int_value
    // before setting.
    auto text = helpers::Encode(boost::json::value_from(s), 0, helpers::KeyOrder::AsStored);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"settings":[{"setting":"limit_bytes","int_value":10},{"setting":"releases_limit","int_value":-1}]})");

    // Keys match whatever their case, and the unknown key "other" is ignored.
    auto v = helpers::ParseJson(R"({"Settings":[{"SETTING":"releases_limit","int_value":3,"other":true}]})");
    ASSERT_TRUE(v);
    AccountDefaultSettings in;
    ASSERT_TRUE(ReadValue(*v, "", in));
    EXPECT_THAT(in.Settings, ElementsAre(Setting{"releases_limit", 3}));
    EXPECT_TRUE(in.Settings[0].IsSupported());
    // Unlike the JSON keys, the setting's name is compared with its case.
    EXPECT_FALSE((Setting{"Releases_limit", 3}.IsSupported()));

    // A number in quotes is refused, not converted, and the error names the field and the type it
    // wanted.
    auto wrong = helpers::ParseJson(R"({"settings":[{"setting":"releases_limit","int_value":"3"}]})");
    ASSERT_TRUE(wrong);
    auto st = ReadValue(*wrong, "", in);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("cannot unmarshal string into field int_value of type int64"));
}

}  // namespace
}  // namespace vq::models
