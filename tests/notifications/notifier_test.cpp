/*
 * Tests a notifier that gathers sender-limit notices for one interval, drops repeats and sends the
 * rest as a single JSON document over a unix socket. Notices enter through Notify on the test's
 * thread; documents come out at a receiver on the socket, while samples of successful sends and
 * reports of failed ones reach recorders through injected callbacks. Dialer, clock, retry pause
 * and write timeout are injected too, so refusal, stalls and long intervals can be played through
 * quickly. These must be set before the notifier is built. The last tests cover the choice between
 * this notifier and the one that does nothing.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notifications/notifier.h"
#include "notifications/sl_notifier.h"
#include "peers/notice_receiver.h"
#include "peers/socket_server.h"
#include "support/fake_clock.h"
#include "support/fault_dialer.h"
#include "support/log_capture.h"
#include "support/recorder.h"
#include "support/scratch.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using vq::core::Context;
using vq::instr::stat::metrics::APICallSample;
using vq::notifications::SLInfo;
using vq::notifications::SlNotifier;
using vq::notifications::SlNotifierDeps;
namespace constants = vq::models::am::constants;

// The sender field has two uses, as the expected documents show: an address for sender notices and
// a script name for script notices.
SLInfo notice(constants::SoType cause, std::string account, std::string domain, std::string sender, int64_t limit) {
    SLInfo i;
    i.Cause = cause;
    i.Account = std::move(account);
    i.Domain = std::move(domain);
    i.Sender = std::move(sender);
    i.Limit = limit;
    return i;
}

using Receiver = vqtest::NoticeReceiver;

// Filled by the callbacks in deps while the notifier works in the background, so a test waits on a
// recorder before reading it.
struct Recorded {
    vqtest::Recorder<APICallSample> samples;
    vqtest::Recorder<std::string> reports;
    std::vector<std::string> Reports() { return reports.All(); }
    std::vector<APICallSample> Samples() { return samples.All(); }
};

// A test adjusts cfg and deps first and then creates the notifier as a local variable. It is
// therefore destroyed before the fixture, whose members the callbacks reach through this.
class NotifierTest : public ::testing::Test {
protected:
    NotifierTest() {
        vqtest::LogCapture::Get();
        cfg.Enabled = true;
        cfg.SocketPath = dir / "notifier.sock";
        // Real time, and a compromise: short enough to wait for several intervals, long enough for
        // a few Notify calls in a row to fall into the same batch.
        cfg.Interval = 60ms;
        std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
        deps.dialer = vq::helpers::SystemUnixDialer();
        deps.clock = clock;
        // Differs from the interval on purpose, so that the recorded waits of 3 ms can be counted
        // as retry pauses.
        deps.pause = 3ms;
        deps.addSample = [this](APICallSample s) { rec.samples.Add(std::move(s)); };
        deps.report = [this](const vq::core::Error& e) { rec.reports.Add(e.Message()); };
    }
    ~NotifierTest() override { cancel(); }

    vqtest::ScratchDir dir;
    vq::config::NotificationsConfig cfg;
    Context ctx = Context::Background();
    vq::core::CancelFunc cancel;
    // The host's time and waits, with every wait asked of it recorded.
    std::shared_ptr<vqtest::FakeClock> clock =
        std::make_shared<vqtest::FakeClock>(vqtest::FakeClock::Options{.hostTime = true});
    SlNotifierDeps deps;
    Recorded rec;
};

// The repeat is recognised although its limit differs: the entry keeps the first limit, 5, and the
// later 9 is lost. Notices that differ in cause or name stay apart, and the subject turns general
// once a batch holds more than one entry.
TEST_F(NotifierTest, OneIntervalGivesOneDeduplicatedDocumentInGatheringOrder) {
    Receiver receiver(cfg.SocketPath);
    SlNotifier n(ctx, cfg, deps);
    n.Notify(notice(constants::SoTypeSenderEmail, "acc", "d.com", "s@d.com", 5));
    n.Notify(notice(constants::SoTypeSenderEmail, "acc", "d.com", "s@d.com", 9));  // a repeat: dropped
    n.Notify(notice(constants::SoTypeDomain, "acc", "d.com", "", 7));
    n.Notify(notice(constants::SoTypeScript, "acc", "", "x.php", 3));
    n.Notify(notice(constants::SoTypeScript, "acc", "", "y.php", 3));

    auto docs = receiver.Wait(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0],
              R"({"message_type":"VELimit","params":{"subject":"Sender limit exceeded for the group of objects",)"
              R"("limits":[{"account":"acc","domain":"d.com","sender":"s@d.com","limit":5},)"
              R"({"account":"acc","domain":"d.com","sender":"","limit":7},)"
              R"({"account":"acc","domain":"","sender":"x.php","limit":3},)"
              R"({"account":"acc","domain":"","sender":"y.php","limit":3}]}})");
    // 180 ms covers further intervals with nothing gathered, none of which may produce a document
    // or a sample.
    std::this_thread::sleep_for(3 * cfg.Interval);
    EXPECT_EQ(receiver.Wait(1).size(), 1u) << "an empty batch sends nothing";
    auto samples = rec.Samples();
    ASSERT_EQ(samples.size(), 1u);
    // Counts the entries sent, not the calls: five notices less one repeat.
    EXPECT_EQ((*samples[0].Params)["count"].as_int64(), 4);
}

TEST_F(NotifierTest, SingleNoticeNamesItsCauseEscapesAndIsCounted) {
    Receiver receiver(cfg.SocketPath);
    SlNotifier n(ctx, cfg, deps);
    n.Notify(notice(constants::SoTypeAccount, "a<b>&c", "", "", 10));

    auto docs = receiver.Wait(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0],
              R"({"message_type":"VELimit","params":{"subject":"Sender limit exceeded for the account",)"
              R"("limits":[{"account":"a\u003cb\u003e\u0026c","domain":"","sender":"","limit":10}]}})");
    // A sample describes one sent document, not one notice, with the socket path as its endpoint.
    auto samples = rec.Samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].Endpoint, cfg.SocketPath);
    EXPECT_EQ(samples[0].UserName, "");
    EXPECT_EQ(samples[0].Method, "NOTIFICATION");
    EXPECT_EQ(samples[0].StatusCode, 200);
    EXPECT_EQ(samples[0].Duration, 0);
    ASSERT_TRUE(samples[0].Params);
    EXPECT_EQ(samples[0].Params->size(), 2u);
    EXPECT_EQ(std::string((*samples[0].Params)["subject"].as_string()),
              "Sender limit exceeded for the account");
    EXPECT_EQ((*samples[0].Params)["count"].as_int64(), 1);

    // The repeat belongs to a new interval, so it is sent again.
    n.Notify(notice(constants::SoTypeAccount, "a<b>&c", "", "", 10));
    // Repeats are dropped within one batch only; the memory of what was seen must not outlast the
    // interval.
    EXPECT_EQ(receiver.Wait(2).size(), 2u);
}

TEST_F(NotifierTest, RefusedBatchIsTriedThreeTimesThenDroppedAndReported) {
    auto dialer = std::make_shared<vqtest::FaultDialer>();
    // Read by the dialer on the notifier's thread and changed by the test, hence atomic. It is
    // declared before the notifier, so the reference captured below stays valid for as long as the
    // notifier may dial.
    std::atomic<bool> refuse{true};
    dialer->Inject(ECONNREFUSED, [&](const std::string&) { return refuse.load(); });
    deps.dialer = dialer;
    Receiver receiver(cfg.SocketPath);
    auto& log = vqtest::LogCapture::Get();
    auto mark = log.Mark();
    SlNotifier n(ctx, cfg, deps);
    n.Notify(notice(constants::SoTypeDomain, "acc", "d.com", "", 7));

    rec.reports.WaitFor(1);
    auto reports = rec.Reports();
    // Three failed attempts make one report, which names the retry count and the last cause.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "notification failed: failed to send notification after 3 retries: failed to create "
                          "socket connection to " + cfg.SocketPath + ": connect: Connection refused");
    EXPECT_EQ(dialer->Dials().size(), 3u);
    EXPECT_EQ(clock->SleepCount(3ms), 3u) << "a pause after every failed attempt, the last one included";
    // The report goes out just before its log line is written.
    std::string text;
    EXPECT_TRUE(vqtest::WaitUntil([&] {
        text = log.Since(mark);
        return text.find("\tnotification failed\t") != std::string::npos;
    }, std::chrono::seconds(5)));
    size_t attempts = 0;
    // The tabs on both sides pick out the line logged per attempt; the final message also contains
    // "failed to send notification" but goes on with "after 3 retries". Advancing p by one keeps
    // find from returning the same match again.
    for (size_t p = 0; (p = text.find("\tfailed to send notification\t", p)) != std::string::npos; ++p) ++attempts;
    EXPECT_EQ(attempts, 3u);
    // A batch that was given up yields a report and no sample.
    EXPECT_TRUE(rec.Samples().empty());

    // The receiver has been listening all along, so lifting the refusal is enough for the next
    // batch to get through.
    refuse = false;
    n.Notify(notice(constants::SoTypeScript, "acc", "", "x.php", 3));
    auto docs = receiver.Wait(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], R"({"message_type":"VELimit","params":{"subject":"Sender limit exceeded for the script",)"
                       R"("limits":[{"account":"acc","domain":"","sender":"x.php","limit":3}]}})")
        << "the dropped batch is not carried over";
}

// Hands out one end of a socket pair whose send buffer is already full, as a server that stopped
// reading would leave it.
class StalledDialer : public vq::helpers::UnixDialer {
public:
    // The far ends stay open until here. Closing them earlier would turn the stall into a broken
    // pipe, which is a different failure.
    ~StalledDialer() override {
        for (int fd : peers_) ::close(fd);
    }
    vq::core::Result<vq::helpers::UniqueFd> Dial(const std::string&, vq::core::SteadyClock::time_point) override {
        int sv[2];
        // SOCK_NONBLOCK lets the filling loop below end with an error when the buffer is full; a
        // blocking socket would hang in it.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            return vq::core::Fail(vq::core::Error::FromErrno(errno));
        std::string chunk(4096, 'x');
        // Nothing reads from sv[1], so the sends succeed until no room is left. The caller then
        // gets a socket on which even a small document cannot be written.
        while (::send(sv[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        // Dial runs on the notifier's thread while the test asks for the count, so both go through
        // the mutex.
        std::lock_guard lk(mu_);
        peers_.push_back(sv[1]);
        ++dials_;
        // The near end passes to the caller, which closes it; the far end stays with this dialer.
        return vq::helpers::UniqueFd(sv[0]);
    }
    int dials() {
        std::lock_guard lk(mu_);
        return dials_;
    }

private:
    std::mutex mu_;
    std::vector<int> peers_;
    int dials_ = 0;
};

// The dial succeeds here and the write does not, so the test shows that a timed-out write goes
// through the same three attempts and single report as a refused connection. Each attempt dials
// afresh, which is why three dials are expected.
TEST_F(NotifierTest, WriteThatStallsPastTheSendTimeoutIsAFailedAttempt) {
    auto dialer = std::make_shared<StalledDialer>();
    deps.dialer = dialer;
    deps.writeTimeout = 20ms;
    SlNotifier n(ctx, cfg, deps);
    n.Notify(notice(constants::SoTypeAccount, "acc", "", "", 1));

    rec.reports.WaitFor(1);
    auto reports = rec.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "notification failed: failed to send notification after 3 retries: failed to write to "
                          "the socket " + cfg.SocketPath + ": write: i/o timeout");
    EXPECT_EQ(dialer->dials(), 3);
    EXPECT_TRUE(rec.Samples().empty());
}

TEST_F(NotifierTest, AfterTheServiceEndsNewNoticesAreDroppedAndQueuedOnesStillSent) {
    Receiver receiver(cfg.SocketPath);
    auto& log = vqtest::LogCapture::Get();
    auto mark = log.Mark();
    SlNotifier n(ctx, cfg, deps);
    n.Notify(notice(constants::SoTypeAccount, "before", "", "", 1));
    // The order matters: "before" is queued when the context ends and must still go out, while
    // "after" comes too late and must be dropped without blocking the caller.
    cancel();
    n.Notify(notice(constants::SoTypeAccount, "after", "", "", 1));

    auto docs = receiver.Wait(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find(R"("account":"before")"), std::string::npos);
    EXPECT_EQ(docs[0].find("after"), std::string::npos);
    n.Notify(notice(constants::SoTypeAccount, "later", "", "", 1));
    std::this_thread::sleep_for(3 * cfg.Interval);
    // Asks for a second document with no waiting time, since three intervals have already passed
    // in which it could have arrived.
    EXPECT_EQ(receiver.Wait(2, 0ms).size(), 1u);
    std::string text = log.Since(mark);
    EXPECT_NE(text.find("\tstopping notifier"), std::string::npos);
    EXPECT_NE(text.find("\tstop batch collecting"), std::string::npos);
}

TEST_F(NotifierTest, NotifyRacingTheStopNeitherHangsNorLosesTheDocument) {
    Receiver receiver(cfg.SocketPath);
    SlNotifier n(ctx, cfg, deps);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&n, t] {
            // Names are t * 1000 + i with i below 200, so the threads use 0 to 199, 1000 to 1199
            // and so on. All 800 differ and none is dropped as a repeat.
            for (int i = 0; i < 200; ++i)
                n.Notify(notice(constants::SoTypeScript, "acc", "", std::to_string(t * 1000 + i), 1));
        });
    cancel();
    // The joins are the real check for a hang: a Notify stuck on a stopped notifier would keep the
    // test from getting past them.
    for (auto& c : callers) c.join();
    // Whatever made it into the queue before the stop goes out; the callers all returned.
    std::this_thread::sleep_for(3 * cfg.Interval);
    // How many notices got in before the stop depends on timing, so no count is checked, just that
    // whatever arrived starts as a proper document.
    for (const auto& doc : receiver.Wait(0, 0ms)) EXPECT_EQ(doc.rfind(R"({"message_type":"VELimit")", 0), 0u);
}

// A clock whose waits last until their context ends, recording what was asked.
std::shared_ptr<vqtest::FakeClock> stillClock() {
    return std::make_shared<vqtest::FakeClock>(vqtest::FakeClock::Options{.holdAfter = 0});
}

// 999us is the last value replaced and 1ms the first one kept. 2700 seconds are 45 minutes, so the
// test reads the wait requested from a held clock instead of sitting through it.
TEST_F(NotifierTest, IntervalBelowAMillisecondBecomesFortyFiveMinutes) {
    struct Case {
        vq::core::Duration configured;
        vq::core::Duration first;
    };
    for (const Case& c : {Case{0ns, 2700s}, Case{999us, 2700s}, Case{1ms, 1ms}, Case{90s, 90s}}) {
        auto still = stillClock();
        deps.clock = still;
        cfg.Interval = c.configured;
        SlNotifier n(ctx, cfg, deps);
        // The wait is requested on the notifier's own thread, so the test has to let it get there
        // before reading the value.
        still->WaitForSleeps(1, 3s);
        EXPECT_EQ(still->LastSleep(), c.first) << c.configured.count();
        EXPECT_EQ(n.interval(), c.first);
    }
}

// No notice is given, so the default path is read back without being dialled.
TEST_F(NotifierTest, EmptySocketPathFallsBackToTheSuitesSocket) {
    deps.clock = stillClock();
    cfg.SocketPath.clear();
    SlNotifier n(ctx, cfg, deps);
    EXPECT_EQ(n.socketPath(), "/var/run/velskmail/ve-notifier.sock");
}

// A key holds just the fields that identify its cause: an account key leaves out domain and
// sender, a script key leaves out the domain, and the gaps stay as empty parts between colons. The
// limit takes no part, which fits the repeat with another limit being dropped above.
TEST(SLInfoTest, KeyPerCause) {
    struct Case {
        SLInfo info;
        std::string key;
    };
    const Case cases[] = {
        {notice(constants::SoTypeAccount, "acc", "d.com", "s@d.com", 1), "account:acc::"},
        {notice(constants::SoTypeDomain, "acc", "d.com", "s@d.com", 1), "domain:acc:d.com:"},
        {notice(constants::SoTypeSenderEmail, "acc", "d.com", "s@d.com", 1), "sender_email:acc:d.com:s@d.com"},
        {notice(constants::SoTypeScript, "acc", "d.com", "x.php", 1), "script:acc::x.php"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.buildKey(), c.key);
}

// The sender-limit notifier's effects as the service has them, its samples thrown away.
SlNotifierDeps systemDeps() {
    // Members not named here keep their defaults. Designated initialisers must follow the order in
    // which the struct declares its members.
    return {.dialer = vq::helpers::SystemUnixDialer(), .clock = vq::core::SystemClock(), .addSample = [](APICallSample) {}};
}

// Walks one configuration through three states: switched off, switched on with a script path that
// does not exist, and switched on with one that does. Both fallbacks return a usable object rather
// than null, so callers need no check.
TEST(BuildNotifierTest, ChoosesTheNoOpNotifierWhenOffOrTheScriptIsMissing) {
    vqtest::ScratchDir dir;
    auto& log = vqtest::LogCapture::Get();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    vq::config::NotificationsConfig cfg;
    cfg.SocketPath = dir / "n.sock";

    auto mark = log.Mark();
    auto off = vq::notifications::BuildNotifier(ctx, cfg, *vq::helpers::SystemFileOps(), systemDeps());
    EXPECT_NE(dynamic_cast<vq::notifications::NoOpNotifier*>(off.get()), nullptr);
    EXPECT_NE(log.Since(mark).find("\tuse NoOpNotifier\n"), std::string::npos);

    cfg.Enabled = true;
    cfg.ScriptPath = dir / "missing.sh";
    // A new mark, so the line logged while the notifier was off is not searched again.
    mark = log.Mark();
    auto missing = vq::notifications::BuildNotifier(ctx, cfg, *vq::helpers::SystemFileOps(), systemDeps());
    EXPECT_NE(dynamic_cast<vq::notifications::NoOpNotifier*>(missing.get()), nullptr);
    std::string text = log.Since(mark);
    EXPECT_NE(text.find("\tfailed to stat notification script file, notifications won't be working\t"),
              std::string::npos);
    EXPECT_NE(text.find(cfg.ScriptPath), std::string::npos);

    cfg.ScriptPath = dir.write("notify.sh", "");
    auto on = vq::notifications::BuildNotifier(ctx, cfg, *vq::helpers::SystemFileOps(), systemDeps());
    EXPECT_NE(dynamic_cast<SlNotifier*>(on.get()), nullptr);
    cancel();
}

// The installed notifier belongs to the whole process, so this test relies on nothing else in the
// same binary having installed one before it runs. Instance() can be used even before
// installation, which is what the first check pins down.
TEST(InitNotifierTest, ProcessNotifierIsNoOpUntilInstalledAndInstalledOnce) {
    EXPECT_NE(dynamic_cast<vq::notifications::NoOpNotifier*>(&vq::notifications::Instance()), nullptr);
    vq::config::NotificationsConfig off;
    vq::notifications::InitNotifier(Context::Background(), off, *vq::helpers::SystemFileOps(), systemDeps());
    vq::config::NotificationsConfig on;
    on.Enabled = true;
    vq::notifications::InitNotifier(Context::Background(), on, *vq::helpers::SystemFileOps(), systemDeps());  // a second call does nothing
    EXPECT_NE(dynamic_cast<vq::notifications::NoOpNotifier*>(&vq::notifications::Instance()), nullptr);
}

}  // namespace
