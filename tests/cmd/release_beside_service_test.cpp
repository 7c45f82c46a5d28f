// The built binary's releases against one store: the `release` command beside a running
// service that releases the same mail over the API, the service stopped in the middle of a
// release, and a `release` run killed while its hand-overs were under way. The mail server is
// a program that writes down the subject of every message it took, so each test can tell
// how often each e-mail was delivered.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "apiserver/support.h"
#include "controllers/release_fixture.h"
#include "rspamd/fake_http_server.h"
#include "support/proc.h"
#include "support/scratch.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace release_test {
namespace {

const std::string kBin = VQ_BINARY;

class ReleaseBesideServiceTest : public ReleaseTest {
protected:
    void SetUp() override {
        ReleaseTest::SetUp();
        if (HasFatalFailure()) return;
        d = dir.path();
        ::chmod(d.c_str(), 0755);
        rspamdPeer = std::make_unique<vqtest::FakeHttpServer>(d + "/rspamd.sock");
        rspamdPeer->Reply("/learnham", {200, "{\"success\":true}"});
    }
    void TearDown() override {
        if (service) {
            service->Signal(SIGTERM);
            service->Wait(60s);
        }
    }

    // A mail server that takes each message after `delay` seconds and writes down its subject
    // once it has taken it.
    std::string mailServer(const std::string& name, const std::string& delay) {
        std::string path = d + "/" + name;
        vqtest::WriteFile(path, "#!/bin/sh\nm=$(cat)\nsleep " + delay + "\nprintf '%s\\n' \"$m\" | grep -m1 '^Subject:' >> " +
                                    delivered() + "\nexit 0\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string delivered() const { return d + "/delivered"; }
    // How often each subject was delivered.
    std::map<std::string, int> deliveries() {
        std::map<std::string, int> out;
        std::ifstream in(delivered());
        for (std::string l; std::getline(in, l);) ++out[l];
        return out;
    }

    std::string config(const std::string& mta) {
        std::string c = "logger:\n  level: debug\n  outputpaths: [" + d + "/service.log]\n"
                        "storage:\n  rootdir: " + root + "\n  quarantineindexname: quarantine.db\n"
                        "  activitymonitorindexname: am.db\n"
                        "cleaner:\n  rootdir: " + root + "\n  ttlhours: 24\n  interval: 1h\n"
                        "server:\n  apiversion: v1\n  address: 127.0.0.1:0\n  socketaddress: " + socket() + "\n"
                        "stat:\n  rspamdctladdress: http://localhost\n  rspamdsocketaddress: " + rspamdPeer->path() + "\n"
                        "brasknode:\n  url: " + brask.Url("/upload") + "\n  token: node-token\n"
                        "mta:\n  type: exim\n  timeout: 30s\n  exim:\n    binary: " + mta + "\n";
        vqtest::WriteFile(d + "/c.yaml", c);
        return d + "/c.yaml";
    }
    std::string socket() const { return d + "/api.sock"; }
    std::string serviceLog() { return vqtest::ReadFile(d + "/service.log"); }

    void startService(const std::string& cfg) {
        service = std::make_unique<vqtest::Proc>(std::vector<std::string>{kBin, "run", "--config", cfg},
                                                 std::map<std::string, std::optional<std::string>>{
                                                     {"TQ_PROCESSES_TO_RUN", "apiServer"}});
        ASSERT_TRUE(vqtest::WaitUntil(
            [&] { return apitest::roundTrip(apitest::dialUnix(socket()), apitest::request("GET", "/health")).status == 200; },
            20s))
            << service->out << service->err;
    }
    apitest::Resp releaseOverAPI(const std::vector<std::string>& ids) {
        std::string target = "/quarantine/api/v1/accounts/root/emails?operation=release";
        for (const auto& id : ids) target += "&ids=" + id;
        return apitest::roundTrip(apitest::dialUnix(socket()), apitest::request("PUT", target));
    }

    // n e-mails of alice, each with a subject of its own; subject -> id.
    std::map<std::string, std::string> fill(int n) {
        std::map<std::string, std::string> out;
        for (int i = 0; i < n; ++i) {
            std::string subject = "Mail " + std::to_string(i);
            std::string id = save(Incoming("alice", "From: boss@example.org\nTo: bob@example.net\nSubject: " + subject +
                                                        "\n\nPay now.\n",
                                           subject));
            out["Subject: " + subject] = id;
        }
        return out;
    }
    static std::vector<std::string> idsOf(const std::map<std::string, std::string>& mail) {
        std::vector<std::string> out;
        for (const auto& [s, id] : mail) out.push_back(id);
        return out;
    }

    std::string d;
    std::unique_ptr<vqtest::FakeHttpServer> rspamdPeer;
    std::unique_ptr<vqtest::Proc> service;
};

TEST_F(ReleaseBesideServiceTest, CommandAndServiceDeliverEachMailOnce) {
    auto mail = fill(40);
    std::string cfg = config(mailServer("mta", "0.02"));
    startService(cfg);
    if (HasFatalFailure()) return;

    apitest::Resp api;
    std::thread t([&] { api = releaseOverAPI(idsOf(mail)); });
    auto cmd = vqtest::RunBin({kBin, "release", "--config", cfg});
    t.join();
    EXPECT_EQ(cmd.status, 0) << cmd.err;
    // Each side reports as failed what the other one released meanwhile.
    EXPECT_THAT((std::vector<int>{200, 207, 422, 500}), testing::Contains(api.status)) << api.body;

    std::map<std::string, int> once;
    for (const auto& [subject, id] : mail) once[subject] = 1;
    EXPECT_EQ(deliveries(), once);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(brask.Requests().size(), mail.size());
    EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0);
}

// The service stops while a release of many e-mails runs: what the mail server took has left
// the quarantine when the process ends, the rest stays, and the next release delivers only
// the rest.
TEST_F(ReleaseBesideServiceTest, StopInTheMiddleOfAReleaseDeliversNothingTwice) {
    auto mail = fill(48);
    std::string cfg = config(mailServer("mta", "1"));
    startService(cfg);
    if (HasFatalFailure()) return;

    std::thread t([&] { releaseOverAPI(idsOf(mail)); });
    ASSERT_TRUE(vqtest::WaitUntil([&] { return deliveries().size() >= 4; }, 30s));
    service->Signal(SIGTERM);
    auto r = service->Wait(60s);
    service.reset();
    t.join();
    EXPECT_EQ(r.status, 0) << r.err;

    auto taken = deliveries();
    EXPECT_LT(taken.size(), mail.size()) << "the stop started no more hand-overs";
    auto left = ids();
    for (const auto& [subject, id] : mail) {
        bool listed = std::find(left.begin(), left.end(), id) != left.end();
        EXPECT_NE(listed, taken.contains(subject)) << subject << (listed ? " delivered and still listed" : " lost");
    }

    auto again = vqtest::RunBin({kBin, "release", "--config", config(mailServer("mta", "0"))});
    EXPECT_EQ(again.status, 0) << again.err;
    std::map<std::string, int> once;
    for (const auto& [subject, id] : mail) once[subject] = 1;
    EXPECT_EQ(deliveries(), once);
    EXPECT_TRUE(ids().empty());
}

// A `release` run killed (kill -9) while its hand-overs were under way, none finished: its
// claims stay behind, and the next run takes them over and delivers every e-mail once.
TEST_F(ReleaseBesideServiceTest, KilledRunStrandsNoMail) {
    auto mail = fill(6);
    // Never takes a message: it writes its pid down and waits to be killed.
    std::string stuck = d + "/stuck-mta";
    vqtest::WriteFile(stuck, "#!/bin/sh\necho $$ >> " + d + "/stuck.pids\nexec sleep 600\n");
    ::chmod(stuck.c_str(), 0755);

    vqtest::Proc first({kBin, "release", "--config", config(stuck)});
    ASSERT_TRUE(vqtest::WaitUntil([&] { return count("SELECT count(*) FROM release_claims") == 4; }, 30s));
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
            std::ifstream in(d + "/stuck.pids");
            int n = 0;
            for (std::string l; std::getline(in, l);) ++n;
            return n == 4;
        },
        30s));
    first.Signal(SIGKILL);
    first.Wait(30s);
    std::ifstream pids(d + "/stuck.pids");
    for (std::string l; std::getline(pids, l);) ::kill(std::stoi(l), SIGKILL);
    EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 4) << "the killed run's claims stay";

    auto r = vqtest::RunBin({kBin, "release", "--config", config(mailServer("mta", "0"))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("All emails have been released, count 6\n"));
    std::map<std::string, int> once;
    for (const auto& [subject, id] : mail) once[subject] = 1;
    EXPECT_EQ(deliveries(), once);
    EXPECT_TRUE(ids().empty());
    EXPECT_THAT(serviceLog(), HasSubstr("took over the release claim of a process that is gone"));
}

}  // namespace
}  // namespace release_test
