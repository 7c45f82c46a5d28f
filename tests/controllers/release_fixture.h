// Shared set-up of the release tests: a migrated quarantine database and a storage root in a
// scratch folder, a controller built on recording doubles of the MTA and rspamd, a fake Brask
// node on 127.0.0.1 reached through the real HTTP client, and e-mails saved the way the filter
// posts them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/fake_brask_node.h"
#include "controllers/storage_fixture.h"
#include "models/defaults.h"
#include "rspamd/client.h"
#include "support/fake_clock.h"
#include "support/recorder.h"
#include "support/switch.h"

namespace release_test {

using namespace ctl_fixture;

// Records every hand-over; its switch can refuse, throw, and hold a hand-over until let go.
class RecordingMTA : public vq::mta::Client, public vqtest::Switch {
public:
    struct Sent {
        std::string message, sender;
        std::vector<std::string> recipients;
    };
    vq::core::Status SendEmail(std::string_view message, const std::string& sender,
                               const std::vector<std::string>& recipients) override {
        VQ_TRY(Pass());
        sent_.Add({std::string(message), sender, recipients});
        return vq::core::Ok();
    }
    std::vector<Sent> sent() { return sent_.All(); }

private:
    vqtest::Recorder<Sent> sent_;
};

// The ham reports, with what each was given; its switch can make them fail.
class RecordingRspamd : public vq::rspamd::MemoryClient, public vqtest::Switch {
public:
    struct Learned {
        std::string path, message;
        bool hadDeadline = false;
    };
    vq::core::Status LearnHam(const vq::core::Context& ctx, const std::string& fullPath,
                              std::string_view message) override {
        learned_.Add({fullPath, std::string(message), ctx.Deadline().has_value()});
        return Outcome();
    }
    std::vector<Learned> learned() { return learned_.All(); }

private:
    vqtest::Recorder<Learned> learned_;
};

// The real repository whose deletes fail the first `failures` times (all of them when -1).
class FlakyDeleteRepo : public vq::models::repo::email::Repo {
public:
    explicit FlakyDeleteRepo(std::shared_ptr<Repo> real) : real_(std::move(real)) {}
    vq::core::Status DeleteBatch(const vq::core::Context& ctx,
                                 const std::vector<vq::models::repo::email::LightEmail>& emails) override {
        return real_->DeleteBatch(ctx, emails);
    }
    vq::core::Status DeleteByEmailId(const std::string& id) override {
        std::lock_guard lk(mu_);
        ++attempts;
        if (failures < 0 || attempts <= failures) return vq::core::Fail("database is locked");
        return real_->DeleteByEmailId(id);
    }
    vq::core::Status Save(const vq::core::Context& ctx, Email& email) override { return real_->Save(ctx, email); }
    vq::core::Result<vq::models::repo::email::SearchResp> Search(const vq::core::Context& ctx, SearchParams* p) override {
        return real_->Search(ctx, p);
    }
    vq::core::Result<vq::models::repo::email::SearchLightResp> SearchLight(SearchParams* p) override {
        return real_->SearchLight(p);
    }

    int failures = 0;
    int attempts = 0;

private:
    std::mutex mu_;
    std::shared_ptr<Repo> real_;
};

// A complete incoming stream for one account, as the filter posts it.
inline std::vector<C> Incoming(const std::string& account, const std::string& message,
                               const std::string& subject = "Invoice") {
    return {
        {'H', "mx.example.net"}, {'U', account},       {'s', "sender@example.org"}, {'r', "bob@example.net"},
        {'I', "192.0.2.7"},      {'e', message},       {'r', "alice@example.net"},  {'i', "authuser"},
        {'t', subject},          {'R', "BAYES_SPAM"},  {'h', "helo.example.net"},
    };
}

inline const std::string kMessage =
    "From: boss@example.org\nTo: bob@example.net\nSubject: Invoice\n\nPay now.\n";

class ReleaseTest : public StorageTest {
protected:
    void SetUp() override {
        // The databases lie in the storage root, as the service keeps them.
        Start(root);
        if (HasFatalFailure()) return;
        clock = pauseClock;
        SetDefaultReleasesLimit(5);
        brask.Reply(201);
    }

    void SetDefaultReleasesLimit(int64_t v) {
        vq::models::AccountDefaultSettings s{{{"releases_limit", v}}};
        auto st = defaults->Update(s);
        ASSERT_TRUE(st) << Msg(st);
    }

    // Built on first use, so that a test can set its doubles first.
    ctl::DefaultEmailController& controller() {
        if (!ctl_) {
            ctl::ControllerDeps deps;
            deps.store = store;
            deps.repo = repo;
            deps.rspamdClient = rspamd;
            auto c = ctl::NewDefaultEmailController(brask.Url("/upload"), "node-token", root, mta, Complete(deps));
            EXPECT_TRUE(c) << Msg(c);
            ctl_ = *c;
        }
        return *ctl_;
    }

    // Saves one e-mail through the controller and gives its id.
    std::string save(const std::vector<C>& containers) {
        std::string bytes = brask_test::pack(2, containers);
        vq::core::MemoryReader body(bytes);
        auto before = ids();
        auto st = controller().Save(vq::core::Context::Background(), body);
        EXPECT_TRUE(st) << Msg(st);
        for (const auto& id : ids())
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        ADD_FAILURE() << "no new e-mail";
        return "";
    }
    std::string save(const std::string& account, const std::string& message = kMessage) {
        return save(Incoming(account, message));
    }
    // A stored file without a stream header, with its rows, as an older build kept it.
    std::string savePlain(const std::string& account, const std::string& message) {
        Email e;
        e.AccountName = account;
        e.Sender = "old@example.org";
        e.Recipients = {"bob@example.net"};
        e.ReceivedDate = 1700000000;
        e.SizeBytes = static_cast<int64_t>(message.size());
        e.ID = vq::models::repo::email::NewUUIDText();
        std::filesystem::create_directories(*vq::helpers::BuildDirPath(root, e.ID));
        vqtest::WriteFile(*vq::helpers::BuildFilePath(root, e.ID), message);
        auto st = realRepo->Save(vq::core::Context::Background(), e);
        EXPECT_TRUE(st) << Msg(st);
        return e.ID;
    }

    std::vector<std::string> ids(const std::string& account = "") {
        SearchParams p;
        p.AccountName = account;
        p.Limit = 10000;
        p.ForceLimit = true;
        auto r = realRepo->SearchLight(&p);
        EXPECT_TRUE(r) << Msg(r);
        std::vector<std::string> out;
        if (r)
            for (const auto& e : r->Items) out.push_back(e.EmailID);
        return out;
    }
    bool stored(const std::string& id) {
        auto all = ids();
        return std::find(all.begin(), all.end(), id) != all.end() ||
               std::filesystem::exists(*vq::helpers::BuildFilePath(root, id));
    }
    int64_t releasesOf(const std::string& account) {
        int64_t n = -1;
        auto st = svc.QuarantineDB()
                      ->QueryRow(dbt::Bg(), "SELECT count(*) FROM releases_stats WHERE account_name = ?", account)
                      .Scan(n);
        EXPECT_TRUE(st) << Msg(st);
        return n;
    }
    int64_t count(const std::string& q) { return dbt::Int(*svc.QuarantineDB(), q); }

    FakeBraskNode brask;
    std::shared_ptr<RecordingMTA> mta = std::make_shared<RecordingMTA>();
    std::shared_ptr<RecordingRspamd> rspamd = std::make_shared<RecordingRspamd>();
    std::shared_ptr<MessageStore> store = std::make_shared<MessageStore>(root, vq::helpers::SystemFileOps());
    std::shared_ptr<vq::models::repo::email::Repo> realRepo =
        vq::models::repo::email::NewRepo(store, svc.Quarantine());
    std::shared_ptr<FlakyDeleteRepo> repo = std::make_shared<FlakyDeleteRepo>(realRepo);
    // The release's clock: the time of the start, and the pauses between delete attempts
    // recorded rather than waited.
    std::shared_ptr<vqtest::FakeClock> pauseClock =
        std::make_shared<vqtest::FakeClock>(std::chrono::system_clock::now());
    std::vector<std::chrono::milliseconds> pauses() {
        std::vector<std::chrono::milliseconds> out;
        for (auto d : pauseClock->Sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return out;
    }

private:
    std::shared_ptr<ctl::DefaultEmailController> ctl_;
};

}  // namespace release_test
