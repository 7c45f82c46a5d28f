// A freshly migrated quarantine database in a scratch root for each test, with a defaults cache
// of its own on it holding the seed values, and the release statistics that follow that cache.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "db/dbutil.h"
#include "core/clock.h"
#include "models/defaults.h"
#include "models/stats.h"

namespace vq::models::testing {

using db::testing::Bg;

inline AccountDefaultSettings Settings(std::initializer_list<AccountDefaultSetting> s) {
    return AccountDefaultSettings{std::vector<AccountDefaultSetting>(s)};
}

inline AccountDefaultSettings SeedSettings() {
    return Settings({{"limit_bytes", 104857600}, {"releases_limit", 5}, {"incoming_filtration_enabled", 1}});
}

class QuarantineDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<vqtest::ScratchDir>();
        service_ = std::make_unique<db::testing::Service>();
        auto st = service_->Init(dir_->path());
        ASSERT_TRUE(st) << st.error().Message();
        defaults_ = std::make_unique<WTCAccountDefaultSettings>(Handles());
        auto seed = SeedSettings();
        auto up = defaults_->Update(seed);
        ASSERT_TRUE(up) << up.error().Message();
        stats_ = std::make_unique<Stats>(Handles(), core::SystemClock(),
                                         [d = defaults_.get()] { return d->ReleasesLimit(); });
    }
    void TearDown() override {
        stats_.reset();
        defaults_.reset();
        service_.reset();
        dir_.reset();
    }

    // The handles of the database this test opened.
    db::Handles Handles() const { return service_->Quarantine(); }
    // The activity-monitor database opened with it.
    db::Handles AM() const { return service_->AM(); }
    db::sql::DB& AMW() { return *service_->AMDB(); }
    WTCAccountDefaultSettings& Defaults() { return *defaults_; }
    // The release counts and incoming totals on the test's database, the system clock and
    // Defaults().
    const Stats& SystemStats() const { return *stats_; }

    db::sql::DB& W() { return *service_->QuarantineDB(); }
    void Exec(const std::string& q) { db::testing::Exec(W(), q); }
    int64_t Int(const std::string& q) { return db::testing::Int(W(), q); }
    const std::string& Root() const { return dir_->path(); }

    void SetDefaultReleasesLimit(int64_t v) {
        auto s = Settings({{"releases_limit", v}});
        auto st = defaults_->Update(s);
        ASSERT_TRUE(st) << st.error().Message();
    }

private:
    std::unique_ptr<vqtest::ScratchDir> dir_;
    std::unique_ptr<db::testing::Service> service_;
    std::unique_ptr<WTCAccountDefaultSettings> defaults_;
    std::unique_ptr<Stats> stats_;
};

}  // namespace vq::models::testing
