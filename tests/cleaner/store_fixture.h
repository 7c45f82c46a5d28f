// A migrated pair of databases in a scratch root, with the cleaner's real steps on them through a
// fault-injecting file system and a fake clock that starts at the real time (rows stamped by
// the databases themselves stay comparable).
#pragma once

#include <chrono>
#include <memory>

#include "instr/stat/environment/environment.h"
#include "cleaner/cleaner.h"
#include "cleaner/fixture.h"
#include "models/am/sender_object.h"
#include "models/fixture.h"

namespace cleanertest {

class StoreTest : public vq::models::testing::QuarantineDBTest {
protected:
    void SetUp() override {
        QuarantineDBTest::SetUp();
        clock = std::make_shared<vqtest::FakeClock>(std::chrono::system_clock::now());
        fs = std::make_shared<vqtest::FaultFs>();
        stat = std::make_shared<vq::instr::stat::metrics::CleanerStat>(
            clock, std::make_shared<vq::instr::stat::environment::Environment>(
            vq::instr::stat::environment::Paths{}, vq::core::Duration{}, vq::instr::stat::environment::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()}));
        env = std::make_shared<const vq::models::am::Env>(
            vq::models::am::Env{AM(), clock, nullptr, nullptr, nullptr});
        store = std::make_shared<email::MessageStore>(Root(), fs);
        repo = email::NewRepo(store, Handles());
        claims = std::make_shared<const email::ReleaseClaims>(Handles(), clock, vq::helpers::SystemProcessTable());
    }

    vq::cleaner::Deps deps() { return vq::cleaner::StoreDeps(Handles(), env, *stat, Defaults(), store, repo, claims); }

    std::shared_ptr<vqtest::FakeClock> clock;
    std::shared_ptr<vqtest::FaultFs> fs;
    std::shared_ptr<vq::instr::stat::metrics::CleanerStat> stat;
    std::shared_ptr<const vq::models::am::Env> env;
    std::shared_ptr<email::MessageStore> store;
    std::shared_ptr<email::Repo> repo;
    // The release claims whose failed marks the cleaner's passes write.
    std::shared_ptr<const email::ReleaseClaims> claims;
};

}  // namespace cleanertest
