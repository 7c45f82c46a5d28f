// Test support for the verdict chain and the facade: a migrated activity-monitor database with
// its environment (models/am/fixture.h), a notifier that keeps what it is given, a crash
// reporter that keeps what it is given, request builders and a readable form of an answer.
// Use from the test's thread; the recording notifier may be called from any thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "activitymonitor/tessarin/tessarin.h"
#include "models/am/fixture.h"
#include "notifications/notifier.h"
#include "support/recorder.h"

namespace vq::activitymonitor::testing {

namespace v1 = generated::api::v1;
namespace am = models::am;
using am::testing::Bg;

class RecordingNotifier : public notifications::Notifier {
public:
    void Notify(notifications::SLInfo info) override { got_.Add(std::move(info)); }
    std::vector<notifications::SLInfo> Got() { return got_.All(); }

private:
    vqtest::Recorder<notifications::SLInfo> got_;
};

// "cause account/domain/sender limit", the notice as a test reads it.
inline std::string Describe(const notifications::SLInfo& n) {
    return fmt::format("{} {}/{}/{} {}", am::constants::String(n.Cause), n.Account, n.Domain, n.Sender, n.Limit);
}

// One line per object, "type name: plugin=result ...", sorted: the answer's order is undefined.
inline std::vector<std::string> Describe(const v1::TessarinResponse& r) {
    std::vector<std::string> out;
    for (const auto& o : r.Tessarin) {
        std::string line = o.Type + " " + o.Name + ":";
        for (const auto& h : o.Hits) line += fmt::format(" {}={}", h.Name, h.Result);
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One outgoing message of an address of an account.
inline v1::TessarinReq Outgoing(const std::string& address, const std::string& domain, const std::string& account,
                                int64_t rcpt = 1) {
    v1::TessarinReq r;
    r.Accounts = {{account, {{domain, address}}}};
    r.AuthName = address;
    r.RcptCount = rcpt;
    return r;
}

inline v1::TessarinReq FromScript(const std::string& script, const std::string& account, int64_t rcpt = 1) {
    v1::TessarinReq r;
    r.Accounts = {{account, {}}};
    r.ScriptName = script;
    r.RcptCount = rcpt;
    return r;
}

// Forwarded mail of one account from several addresses, each with its domain after the "@".
inline v1::TessarinReq Forwarded(const std::string& account, const std::vector<std::string>& addresses,
                                 int64_t rcpt = 1) {
    v1::TessarinReq r;
    r.Forwarded = true;
    r.RcptCount = rcpt;
    v1::AccountInfo acc{account, {}};
    for (const auto& a : addresses) acc.SenderInfo.push_back({a.substr(a.rfind('@') + 1), a});
    r.Accounts = {acc};
    return r;
}

inline v1::TessarinReq Incoming(std::vector<std::string> rcpts) {
    v1::TessarinReq r;
    r.Direction = "in";
    r.RcptEmails = std::move(rcpts);
    r.RcptCount = static_cast<int64_t>(r.RcptEmails.size());
    return r;
}

class ChainTest : public am::testing::AMDBTest {
protected:
    tessarin::PluginDeps Deps() {
        tessarin::PluginDeps d;
        d.env = env_;
        d.notifier = &notifier_;
        d.report = [this](const core::Error& e) { reported_.push_back(e.Message()); };
        return d;
    }
    std::unique_ptr<tessarin::Tessarin> Chain(const std::vector<std::string>& names) {
        auto t = tessarin::NewTessarin(names, Deps());
        EXPECT_TRUE(t) << t.error().Message();
        return t ? std::move(*t) : nullptr;
    }

    // A white-list entry that never expires.
    void List(const std::string& type, const std::string& name, const std::string& who = "sender") {
        Exec(fmt::format("INSERT INTO so_white_black_list (so_type, so_name, list_type, who, expiration_date) "
                         "VALUES ('{}', '{}', 1, '{}', {})",
                         type, name, who, am::kNoExpiryUnix));
    }
    std::string IdOf(am::constants::SoType t, const std::string& name) {
        return Text(fmt::format("SELECT COALESCE((SELECT id FROM {} WHERE {} = '{}'), '')", am::constants::ObjectTable(t),
                                am::constants::NameColumn(t), name));
    }
    // The ham counted for an object so far (the sum of its raw rows).
    int64_t Ham(am::constants::SoType t, const std::string& name) {
        return Int(fmt::format("SELECT COALESCE(SUM(ham_count), 0) FROM so_stats WHERE so_id = '{}'", IdOf(t, name)));
    }
    // Raw rows of earlier messages, each of one recipient, a minute ago.
    void Sent(am::constants::SoType t, const std::string& name, int ham, int spam = 0) {
        std::string id = IdOf(t, name);
        ASSERT_FALSE(id.empty()) << name;
        for (int i = 0; i < ham + spam; ++i)
            Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('{}', {}, {}, {})",
                             id, Now() - 60, i < ham ? 1 : 0, i < ham ? 0 : 1));
    }
    // Creates the rows of the request's objects without counting anything.
    void Create(const v1::TessarinReq& req) {
        auto edges = am::TransformRateSoReq(env_, &req);
        ASSERT_TRUE(edges) << edges.error().Message();
        for (auto& e : *edges) ASSERT_TRUE(e->Populate(Bg(), am::constants::PeriodNone));
    }

    RecordingNotifier notifier_;
    std::vector<std::string> reported_;
};

}  // namespace vq::activitymonitor::testing
