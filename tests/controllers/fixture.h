// Shared set-up of the e-mail controller tests: a migrated quarantine database in a scratch
// folder, the storage root "storage" in it (so the spool is "spool" beside it), a controller
// built on them, hand-packed Brask streams, and readers of what ended up on disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controllers/storage_fixture.h"
#include "mta/mock.h"
#include "rspamd/client.h"
#include "support/recorder.h"
#include "support/switch.h"

namespace ctl_test {

using namespace ctl_fixture;

// Records every count; its switch can hold the task until released, and can make it fail.
class FakeSpamCounter : public ctl::SpamCounter, public vqtest::Switch {
public:
    struct Call {
        ctl::TessarinReq req;
        std::string mtaID;
        bool doneAtStart = false;
        bool doneAfterRelease = false;
        std::chrono::nanoseconds deadlineIn{0};
    };

    vq::core::Status IncrSpam(const vq::core::Context& ctx, const ctl::TessarinReq& req) override {
        Call c;
        c.req = req;
        if (const auto* v = ctx.ValueAs<std::string>(ctl::kMtaIDContextKey)) c.mtaID = *v;
        c.doneAtStart = ctx.Done();
        if (auto d = ctx.Deadline()) c.deadlineIn = *d - vq::core::SteadyClock::now();
        Enter();
        c.doneAfterRelease = ctx.Done();
        calls_.Add(c);
        return Outcome();
    }

    std::vector<Call> Calls() { return calls_.All(); }

private:
    vqtest::Recorder<Call> calls_;
};

// A body that ends the way a client that went away does: some bytes, then a cut.
class CutReader : public vq::core::Reader {
public:
    CutReader(std::string data, size_t cutAt, vq::core::Error err) : data_(std::move(data)), cut_(cutAt), err_(err) {}
    vq::core::Result<size_t> Read(char* buf, size_t n) override {
        if (pos_ >= cut_) return vq::core::Fail(err_);
        size_t k = std::min(n, cut_ - pos_);
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t cut_;
    size_t pos_ = 0;
    vq::core::Error err_;
};

inline std::vector<std::string> FilesBelow(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
}

class ControllerTest : public StorageTest {
protected:
    // The databases lie in the scratch folder, beside the storage root.
    void SetUp() override { Start(dir.path()); }
    void TearDown() override { tasks.Wait(); }

    // Built on first use, so a test can set its doubles before.
    ctl::DefaultEmailController& controller() {
        if (!ctl_) {
            ctl::ControllerDeps deps;
            deps.store = std::make_shared<MessageStore>(root, fileOps ? fileOps : vq::helpers::SystemFileOps());
            deps.repo = repo;
            deps.spamCounter = counter;
            auto c = ctl::NewDefaultEmailController("http://brask.invalid/upload", "token", root,
                                                    std::make_shared<vq::mta::mockClient>(), Complete(deps));
            EXPECT_TRUE(c) << Msg(c);
            ctl_ = *c;
        }
        return *ctl_;
    }

    vq::core::Status save(const std::string& bytes, const std::string& mtaID = "") {
        vq::core::MemoryReader body(bytes);
        auto ctx = vq::core::Context::WithValue(vq::core::Context::Background(), ctl::kMtaIDContextKey, mtaID);
        return controller().Save(ctx, body);
    }

    // Ids of the stored e-mails of an account (or every account).
    std::vector<Email> stored(const std::string& account = "") {
        SearchParams p;
        p.AccountName = account;
        p.Limit = 1000;
        p.ForceLimit = true;
        auto r = vq::models::repo::email::NewRepo(std::make_shared<MessageStore>(root, vq::helpers::SystemFileOps()),
                                                  svc.Quarantine())
                     ->Search(vq::core::Context::Background(), &p);
        EXPECT_TRUE(r) << Msg(r);
        return r ? r->Items : std::vector<Email>{};
    }
    Email only(const std::string& account = "") {
        auto all = stored(account);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Email{} : all[0];
    }

    std::map<std::string, int64_t> counts() { return dbt::Counts(*svc.QuarantineDB(), kEmailTables); }
    std::map<std::string, int64_t> noRows() {
        std::map<std::string, int64_t> m;
        for (const auto& t : kEmailTables) m[t] = 0;
        return m;
    }

    // The next controller() builds a new controller (with the doubles set by then).
    void ResetController() { ctl_.reset(); }

    std::string spool = dir / "spool";
    std::shared_ptr<FakeSpamCounter> counter = std::make_shared<FakeSpamCounter>();
    std::shared_ptr<vq::helpers::FileOps> fileOps;        // the system's when unset
    std::shared_ptr<vq::models::repo::email::Repo> repo;  // one over the controller's store when unset

private:
    std::shared_ptr<ctl::DefaultEmailController> ctl_;
};

// A complete incoming stream for one account.
inline std::vector<C> Incoming(const std::string& account, const std::string& message) {
    return {
        {'H', "mx.example.net"},
        {'U', account},
        {'s', "sender@example.org"},
        {'r', "one@example.com"},
        {'I', "192.0.2.7"},
        {'e', message},
        {'r', "two@example.com"},
        {'i', "authuser"},
        {'t', "Invoice"},
        {'R', "BAYES_SPAM,URIBL_BLOCKED"},
        {'h', "helo.example.net"},
    };
}

inline const std::string kMessage =
    "From: boss@example.org\r\nto: one@example.com\r\nsubject: Invoice\r\n for March\r\n"
    "X-SPAM-flag: YES\r\nReceived: one\r\nreceived: two\r\n\r\nPay now.\r\n\r\n-- \r\nBoss\r\n";

}  // namespace ctl_test
