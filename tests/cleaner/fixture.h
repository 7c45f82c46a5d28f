// Doubles and helpers of the cleaner's tests: a repository whose searches and deletes a test
// scripts, a cleaner over doubles only (no database), and e-mails stored for real (rows plus
// file) in a migrated database under a scratch root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instr/stat/environment/environment.h"
#include "cleaner/cleaner.h"
#include "helpers/paths.h"
#include "models/repo/email/repo.h"
#include "support/fake_clock.h"
#include "support/fault_fs.h"
#include "support/scratch.h"

namespace cleanertest {

namespace email = vq::models::repo::email;
using vq::core::Context;
using vq::core::Ok;
using vq::core::Status;

// A repository that answers the searches a test queued (an empty page once the queue is empty)
// and records every search and delete. A delete fails while deleteError is set.
class ScriptedRepo : public email::Repo {
public:
    struct Page {
        std::vector<email::LightEmail> items;
        int64_t maxCount = 0;
    };
    std::deque<Page> pages;
    std::vector<email::SearchParams> searches;
    std::vector<std::vector<email::LightEmail>> deletes;
    std::optional<std::string> searchError, deleteError;

    Status DeleteBatch(const Context&, const std::vector<email::LightEmail>& emails) override {
        deletes.push_back(emails);
        if (deleteError) return vq::core::Fail(*deleteError);
        return Ok();
    }
    Status DeleteByEmailId(const std::string&) override { return Ok(); }
    Status Save(const Context&, email::Email&) override { return Ok(); }
    vq::core::Result<email::SearchResp> Search(const vq::core::Context&, email::SearchParams*) override { return email::SearchResp{}; }
    vq::core::Result<email::SearchLightResp> SearchLight(email::SearchParams* p) override {
        searches.push_back(*p);
        if (searchError) return vq::core::Fail(*searchError);
        if (pages.empty()) return email::SearchLightResp{};
        Page pg = pages.front();
        pages.pop_front();
        return email::SearchLightResp{pg.items, pg.maxCount};
    }
};

inline std::vector<email::LightEmail> Mails(std::initializer_list<int64_t> sizes) {
    std::vector<email::LightEmail> out;
    int n = 0;
    for (int64_t s : sizes) out.push_back({"id-" + std::to_string(n++), "acc@example.com", s});
    return out;
}

// Deps whose every step succeeds and touches nothing, on a fake clock; the databases are not
// open (an optimisation fails with "... database is not open").
struct DoubleDeps {
    std::shared_ptr<vqtest::FakeClock> clock =
        std::make_shared<vqtest::FakeClock>(vq::core::SysTime(std::chrono::seconds(1767225600)));  // 2026-01-01
    std::shared_ptr<vqtest::FaultFs> fs = std::make_shared<vqtest::FaultFs>();
    std::shared_ptr<ScriptedRepo> repo = std::make_shared<ScriptedRepo>();
    std::shared_ptr<vq::instr::stat::metrics::CleanerStat> stat =
        std::make_shared<vq::instr::stat::metrics::CleanerStat>(
            clock, std::make_shared<vq::instr::stat::environment::Environment>(
            vq::instr::stat::environment::Paths{}, vq::core::Duration{}, vq::instr::stat::environment::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()}));
    std::vector<vq::models::Account> accounts;

    // The deps of a cleaner on root, its store through fs.
    vq::cleaner::Deps Make(const std::string& root = "/q") {
        vq::cleaner::Deps d;
        d.store = std::make_shared<email::MessageStore>(root, fs);
        d.emailRepo = repo;
        d.syncAccounts = [](const Context&) { return Ok(); };
        d.accountsToClean = [this](double) -> vq::core::Result<std::vector<vq::models::Account>> { return accounts; };
        d.cleanActivityMonitorTables = [](const Context&) { return Ok(); };
        d.cleanExpiredWhiteBlackListRecords = [](const Context&) { return Ok(); };
        d.cleanExpiredReleasesStatsRecords = [](const Context&) { return Ok(); };
        d.cleanIncomingStats = [] { return Ok(); };
        d.markReleasesDelivered = [] { return Ok(); };
        d.indexedEmailIDs = [](const std::vector<std::string>&) -> vq::core::Result<std::set<std::string>> {
            return std::set<std::string>{};
        };
        d.quarantineDB = vq::db::Handles{[] { return nullptr; }, [] { return nullptr; }, "quarantine"};
        d.amDB = vq::db::Handles{[] { return nullptr; }, [] { return nullptr; }, "am"};
        d.clock = clock;
        d.stat = stat.get();
        return d;
    }
};

inline std::unique_ptr<vq::cleaner::Cleaner> MustCleaner(const std::string& root, vq::cleaner::Deps deps,
                                                         double factor = 0.9, int64_t batch = 100,
                                                         int64_t avg = 51200,
                                                         std::chrono::nanoseconds interval = std::chrono::hours(1),
                                                         int64_t ttlHours = 24) {
    auto c = vq::cleaner::NewCleaner(root, interval, avg, ttlHours, batch, std::chrono::hours(4), factor,
                                     std::move(deps));
    if (!c) {
        ADD_FAILURE() << c.error().Message();
        return nullptr;
    }
    return std::move(*c);
}

// True when something (a link included) is at the path.
inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Sets a file's modification time (and access time) to t.
inline void SetMTime(const std::string& path, vq::core::SysTime t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = us / 1000000;
    tv[0].tv_usec = tv[1].tv_usec = us % 1000000;
    ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// Indexes one e-mail through the repository and writes its file; gives the file's path.
inline std::string StoreMail(email::Repo& repo, const std::string& root, const std::string& account, int64_t size,
                             int64_t receivedDate, std::string id = {}) {
    email::Email e;
    e.ID = id.empty() ? email::NewUUIDText() : id;
    e.AccountName = account;
    e.Sender = "s@example.net";
    e.Recipients = {account};
    e.ReceivedDate = receivedDate;
    e.SizeBytes = size;
    auto st = repo.Save(Context::Background(), e);
    EXPECT_TRUE(st) << st.error().Message();
    auto dir = vq::helpers::BuildDirPath(root, e.ID);
    std::filesystem::create_directories(*dir);
    auto path = *vq::helpers::BuildFilePath(root, e.ID);
    vqtest::WriteFile(path, std::string(static_cast<size_t>(size), 'm'));
    return path;
}

}  // namespace cleanertest
