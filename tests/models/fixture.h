// A freshly migrated quarantine database in a scratch root for each test, with the process-wide
// defaults cache put back to the seed values (the cache outlives the databases of earlier tests).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "db/dbutil.h"
#include "models/defaults.h"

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
        auto seed = SeedSettings();
        auto up = CachedAccountDefaults().Update(seed);
        ASSERT_TRUE(up) << up.error().Message();
    }
    void TearDown() override {
        service_.reset();
        dir_.reset();
    }

    db::sql::DB& W() { return *db::QuarantineDB(); }
    void Exec(const std::string& q) { db::testing::Exec(W(), q); }
    int64_t Int(const std::string& q) { return db::testing::Int(W(), q); }
    const std::string& Root() const { return dir_->path(); }

    void SetDefaultReleasesLimit(int64_t v) {
        auto s = Settings({{"releases_limit", v}});
        auto st = CachedAccountDefaults().Update(s);
        ASSERT_TRUE(st) << st.error().Message();
    }

private:
    std::unique_ptr<vqtest::ScratchDir> dir_;
    std::unique_ptr<db::testing::Service> service_;
};

}  // namespace vq::models::testing
