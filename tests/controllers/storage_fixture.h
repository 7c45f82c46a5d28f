// The set-up every controller test starts from: a scratch folder whose "storage" is the storage
// root, the databases started in it (or in the root), the parts a controller is built with, and
// the process-wide log capture with a mark at the start of the test. One test thread; the log
// may be written from any thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "brask/protocol/stream_fixture.h"
#include "controllers/email_controller.h"
#include "db/dbutil.h"
#include "helpers/fs.h"
#include "helpers/http_client.h"
#include "helpers/paths.h"
#include "models/defaults.h"
#include "models/repo/email/release_claims.h"
#include "models/stats.h"
#include "rspamd/client.h"
#include "support/log_capture.h"
#include "support/result_text.h"
#include "support/scratch.h"

namespace ctl_fixture {

namespace ctl = vq::controllers;
namespace dbt = vq::db::testing;
using brask_test::C;
using dbt::kEmailTables;
using vq::models::repo::email::Email;
using vq::models::repo::email::MessageStore;
using vq::models::repo::email::SearchParams;
using vqtest::Msg;

// Sets a umask for the scope of a test.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

// A count that counts nothing, for tests that save no sender objects.
class NoSpamCount : public ctl::SpamCounter {
public:
    vq::core::Status IncrSpam(const vq::core::Context&, const ctl::TessarinReq&) override { return vq::core::Ok(); }
};

class StorageTest : public ::testing::Test {
protected:
    // Marks the log and starts the databases in dbRoot.
    void Start(const std::string& dbRoot) {
        log = &vqtest::LogCapture::Get();
        mark = log->Mark();
        ASSERT_TRUE(svc.Init(dbRoot)) << "database init";
    }

    // The deps of a controller on storage root `at` (the root when empty), with every part the
    // test did not set: a store of its own on `at` (the index over it), a count that counts
    // nothing, an rspamd client in memory, the real HTTP client, the test's release statistics,
    // clock and task group.
    ctl::ControllerDeps Complete(ctl::ControllerDeps d, const std::string& at = "") {
        if (!d.store) d.store = std::make_shared<MessageStore>(at.empty() ? root : at, vq::helpers::SystemFileOps());
        if (!d.repo) d.repo = vq::models::repo::email::NewRepo(d.store, svc.Quarantine());
        if (!d.spamCounter) d.spamCounter = std::make_shared<NoSpamCount>();
        if (!d.rspamdClient) d.rspamdClient = std::make_shared<vq::rspamd::MemoryClient>();
        if (!d.httpClient) d.httpClient = vq::helpers::DefaultHTTPClient();
        if (!d.stats) d.stats = stats;
        if (!d.clock) d.clock = clock;
        if (!d.detachedTasks) d.detachedTasks = &tasks;
        if (!d.claims) d.claims = claims;
        return d;
    }

    std::string filePath(const std::string& id) { return *vq::helpers::BuildFilePath(root, id); }
    std::string logSince() const { return log->Since(mark); }
    // Log lines (since the mark) holding every one of the given texts.
    std::vector<std::string> logLines(std::initializer_list<std::string> parts) const {
        std::vector<std::string> out;
        std::istringstream in(logSince());
        for (std::string l; std::getline(in, l);) {
            bool all = true;
            for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
            if (all) out.push_back(l);
        }
        return out;
    }

    vqtest::ScratchDir dir;  // destroyed last
    dbt::Service svc;
    // Known before SetUp runs, so that members built from it can be declared beside it.
    std::string root = dir / "storage";
    vqtest::LogCapture* log = nullptr;
    size_t mark = 0;
    // The server defaults of the account settings on the test's database, and the release
    // statistics that follow them.
    std::shared_ptr<vq::models::WTCAccountDefaultSettings> defaults =
        std::make_shared<vq::models::WTCAccountDefaultSettings>(svc.Quarantine());
    std::shared_ptr<const vq::models::Stats> stats = std::make_shared<const vq::models::Stats>(
        svc.Quarantine(), vq::core::SystemClock(), [d = defaults] { return d->ReleasesLimit(); });
    std::shared_ptr<vq::core::Clock> clock = vq::core::SystemClock();
    // The release claims on the test's database, with the host's processes.
    std::shared_ptr<const vq::models::repo::email::ReleaseClaims> claims =
        std::make_shared<const vq::models::repo::email::ReleaseClaims>(svc.Quarantine(), vq::core::SystemClock(),
                                                                        vq::helpers::SystemProcessTable());
    // The spam counts of the test's controllers; waited for before the databases close.
    vq::core::WaitGroup tasks;
};

}  // namespace ctl_fixture
