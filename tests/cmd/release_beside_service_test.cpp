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
#include "support/held_write_lock.h"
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

    // A mail server that reads each message whole (and says so in "started"), takes it after
    // `delay` seconds and writes down its subject once it has taken it.
    std::string mailServer(const std::string& name, const std::string& delay) {
        std::string path = d + "/" + name;
        vqtest::WriteFile(path, "#!/bin/sh\nm=$(cat)\necho $$ >> " + d + "/started\nsleep " + delay +
                                    "\nprintf '%s\\n' \"$m\" | grep -m1 '^Subject:' >> " + delivered() + "\nexit 0\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string delivered() const { return d + "/delivered"; }
    // How many mail server runs have read their message.
    size_t started() {
        std::ifstream in(d + "/started");
        size_t n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    // How often each subject was delivered.
    std::map<std::string, int> deliveries() {
        std::map<std::string, int> out;
        std::ifstream in(delivered());
        for (std::string l; std::getline(in, l);) ++out[l];
        return out;
    }

    // connSuffix: the options of the index's write connection (empty: the default ones).
    std::string config(const std::string& mta, const std::string& mtaTimeout = "30s", const std::string& connSuffix = "") {
        std::string c = "logger:\n  level: debug\n  outputpaths: [" + d + "/service.log]\n"
                        "storage:\n  rootdir: " + root + "\n  quarantineindexname: quarantine.db\n"
                        "  activitymonitorindexname: am.db\n" +
                        (connSuffix.empty() ? "" : "  quarantineconnsuffix: \"" + connSuffix + "\"\n") +
                        "cleaner:\n  rootdir: " + root + "\n  ttlhours: 24\n  interval: 1h\n"
                        "server:\n  apiversion: v1\n  address: 127.0.0.1:0\n  socketaddress: " + socket() + "\n"
                        "stat:\n  rspamdctladdress: http://localhost\n  rspamdsocketaddress: " + rspamdPeer->path() + "\n"
                        "brasknode:\n  url: " + brask.Url("/upload") + "\n  token: node-token\n"
                        "mta:\n  type: exim\n  timeout: " + mtaTimeout + "\n  exim:\n    binary: " + mta + "\n";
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

// The service is killed (kill -9) while the mail server runs it started hold their messages,
// read whole: they end with the service, so none of them completes its hand-over behind a
// claim that the next start takes over, and the next start delivers each e-mail once.
TEST_F(ReleaseBesideServiceTest, AKilledServiceEndsTheHandOversItStarted) {
    auto mail = fill(4);
    startService(config(mailServer("mta", "3")));
    if (HasFatalFailure()) return;
    std::thread t([&] { releaseOverAPI(idsOf(mail)); });
    ASSERT_TRUE(vqtest::WaitUntil([&] { return started() == 4; }, 30s));
    service->Signal(SIGKILL);
    service->Wait(30s);
    service.reset();
    t.join();
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(deliveries().empty()) << "a mail server outlived the service and completed its hand-over";

    startService(config(mailServer("mta", "0")));
    if (HasFatalFailure()) return;
    auto r = releaseOverAPI(idsOf(mail));
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, int> once;
    for (const auto& [subject, id] : mail) once[subject] = 1;
    EXPECT_EQ(deliveries(), once);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0);
}

// A stop while hand-overs run longer than the server's drain (10 s) and a fixed wait of 40 s
// after it, with a time limit of the mail server's that allows them: the stop waits for them,
// so each e-mail is delivered once and leaves the quarantine before the process ends, and
// nothing is left to hand over again.
TEST_F(ReleaseBesideServiceTest, AStopWaitsForHandOversAsLongAsTheMailServersLimit) {
    auto mail = fill(2);
    startService(config(mailServer("mta", "56"), "90s"));
    if (HasFatalFailure()) return;
    std::thread t([&] { releaseOverAPI(idsOf(mail)); });
    ASSERT_TRUE(vqtest::WaitUntil([&] { return started() == 2; }, 30s));
    service->Signal(SIGTERM);
    auto r = service->Wait(150s);
    service.reset();
    t.join();
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> once;
    for (const auto& [subject, id] : mail) once[subject] = 1;
    EXPECT_EQ(deliveries(), once);
    EXPECT_TRUE(ids().empty()) << "delivered mail left in the quarantine";
    EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0);
    EXPECT_EQ(serviceLog().find("releases still running at stop"), std::string::npos);

    auto again = vqtest::RunBin({kBin, "release", "--config", config(mailServer("mta", "0"))});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("Quarantine is empty\n"));
    EXPECT_EQ(deliveries(), once);
}

// The mail server takes a message, and from just after that until the release gives up
// another process holds the index's write lock: the delivered mark fails with every delete.
// Once the lock is gone, neither a second release of the same e-mail by the same service nor
// a stop and a new start hands it over again.
class MarkFailedTest : public ReleaseBesideServiceTest {
protected:
    // Writes down the subject as soon as it has read the message, then takes it once the
    // test holds the lock.
    std::string lockedAfterHandOver() {
        std::string path = d + "/locked-mta";
        vqtest::WriteFile(path, "#!/bin/sh\nm=$(cat)\nprintf '%s\\n' \"$m\" | grep -m1 '^Subject:' >> " + delivered() +
                                    "\nwhile [ ! -e " + d + "/locked ]; do sleep 0.02; done\nexit 0\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Short lock waits, so that the ten deletes give up within seconds.
    static constexpr const char* kQuickLockWait =
        "?mode=rwc&_journal_mode=WAL&_synchronous=1&_txlock=immediate&_busy_timeout=200&_foreign_keys=true";

    // The release whose mark and deletes failed; its e-mail's subject -> id.
    std::map<std::string, std::string> releaseUnderTheLock() {
        auto mail = fill(1);
        startService(config(lockedAfterHandOver(), "30s", kQuickLockWait));
        if (HasFatalFailure()) return mail;
        apitest::Resp api;
        std::thread t([&] { api = releaseOverAPI(idsOf(mail)); });
        EXPECT_TRUE(vqtest::WaitUntil([&] { return deliveries().size() == 1; }, 30s));
        {
            vqtest::HeldWriteLock lock(root + "/quarantine.db");
            vqtest::WriteFile(d + "/locked", "");
            t.join();
        }
        EXPECT_EQ(api.status, 500) << api.body;
        EXPECT_THAT(serviceLog(), HasSubstr("failed to mark released email as delivered"));
        EXPECT_EQ(count("SELECT count(*) FROM release_claims WHERE delivered = 0"), 1);
        return mail;
    }
    void expectDeliveredOnceAndGone(const std::map<std::string, std::string>& mail) {
        EXPECT_EQ(deliveries(), (std::map<std::string, int>{{mail.begin()->first, 1}}));
        EXPECT_TRUE(ids().empty());
        EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0);
    }
};

TEST_F(MarkFailedTest, ASecondReleaseOnlyRemovesIt) {
    auto mail = releaseUnderTheLock();
    if (HasFatalFailure()) return;
    auto r = releaseOverAPI(idsOf(mail));
    EXPECT_EQ(r.status, 200) << r.body;
    expectDeliveredOnceAndGone(mail);
}

TEST_F(MarkFailedTest, TheStopWritesTheMarkAndTheNextStartOnlyRemovesIt) {
    auto mail = releaseUnderTheLock();
    if (HasFatalFailure()) return;
    service->Signal(SIGTERM);
    auto stopped = service->Wait(60s);
    service.reset();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(count("SELECT count(*) FROM release_claims WHERE delivered = 1"), 1);

    startService(config(mailServer("mta", "0")));
    if (HasFatalFailure()) return;
    auto r = releaseOverAPI(idsOf(mail));
    EXPECT_EQ(r.status, 200) << r.body;
    expectDeliveredOnceAndGone(mail);
}

}  // namespace
}  // namespace release_test
