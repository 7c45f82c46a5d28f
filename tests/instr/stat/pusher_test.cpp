// The statistics pusher against a loopback receiver (plain HTTP with the insecure setting, and
// HTTPS with a throw-away CA) or a scripted client, under a fake clock: what is posted, the
// retries and their waits, the token re-read on 401, the queue's drop rule and the stop.
#include "instr/stat/pusher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "instr/sentry/fake_sentry.h"
#include "instr/sentry/sentry.h"
#include "instr/stat/tls_peer.h"
#include "peers/http_peer.h"
#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/switch.h"
#include "support/wait_until.h"

namespace env = vq::instr::stat::environment;
namespace tw = vq::instr::stat;
using namespace std::chrono_literals;
using vq::core::Context;
using vqtest::HttpReply;
using vqtest::HttpRequest;
using vqtest::ScratchDir;

namespace {

// Serves as the modification time of the first token file. The rewritten file gets one second
// more, so it is plainly newer.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
// Both token values used here start with "tok-SECRET", so one search for that prefix finds either
// of them in a log or a report.
const std::string kToken = "tok-SECRET-1";

// Writes a file and then sets its access and modification times to t. Two writes in quick
// succession could otherwise get the same time, and the second would not look newer. The times
// have to be set last, as writing changes them. A failed ASSERT leaves only this helper, not the
// calling test.
void WriteAt(const std::string& path, const std::string& content, std::chrono::system_clock::time_point t) {
    vqtest::WriteFile(path, content);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Builds a portion with a one-sample payload. The object keeps its insertion order, so "endpoint"
// comes before "n" in the posted body.
tw::Portion portion(const std::string& method, int n = 1) {
    boost::json::object sample;
    sample["endpoint"] = "/x";
    sample["n"] = n;
    return tw::Portion{method, boost::json::array{sample}};
}

// Points the pusher at the loopback address over plain HTTP. Tests with a fake client pass port 1,
// which only has to show up in the URL.
vq::config::StatConfig insecure(int port) {
    vq::config::StatConfig c;
    c.StatServer = "127.0.0.1:" + std::to_string(port);
    c.Insecure = true;
    return c;
}

// The identity files in a scratch folder, the token read once; a fake clock for the waits.
struct Rig {
    // The order of these members matters: tokenPath is built from dir, and mark is taken from log.
    // The mark keeps lines from earlier tests out of the searches below.
    ScratchDir dir;
    std::string tokenPath = dir / "vrid-token";
    std::shared_ptr<env::Environment> identity;
    std::shared_ptr<vqtest::FakeClock> clock = std::make_shared<vqtest::FakeClock>();
    vqtest::LogCapture& log = vqtest::LogCapture::Get();
    size_t mark = log.Mark();

    Rig() {
        // The token file is written and read before a pusher exists, so the first post already has
        // a token. The modification time kT0 is the one that a later re-read has to beat.
        WriteAt(tokenPath, kToken + "\n", kT0);
        identity = std::make_shared<env::Environment>(env::Paths{dir / "server.json", dir / "vrid", tokenPath}, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
        EXPECT_TRUE(identity->resetVRIDToken());
    }
    tw::PusherDeps deps() {
        tw::PusherDeps d;
        d.http = vq::helpers::DefaultHTTPClient();
        // The fake clock records the back-off waits instead of spending them, so five minutes of
        // retries pass in moments. The identity keeps the system clock and does not add to the
        // recorded waits.
        d.clock = clock;
        // A fixed random value makes the spread of the waits predictable: with 0.5 they come out
        // as exactly 500 ms, then 750 ms, and so on.
        d.random = [] { return 0.5; };
        d.identity = identity;
        return d;
    }
    // The worker logs from its own thread, so the text is polled for. The timeout is real time,
    // not the fake clock's.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return vqtest::WaitUntil([&] { return log.Since(mark).find(text) != std::string::npos; }, timeout);
    }
    size_t countLog(const std::string& text) {
        std::string t = log.Since(mark);
        size_t n = 0;
        for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) ++n;
        return n;
    }
};

// Asks the pusher to stop and waits for the worker to end, for no longer than the limit. A worker
// that hangs then gives a failed status instead of blocking the test run.
vq::core::Status stopAndWait(tw::Pusher& p, vq::core::Duration limit = 5s) {
    p.stop();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto s = p.wait(ctx);
    cancel();
    return s;
}

const std::string kPrefix = "/api/v2/send-message/";

HttpReply reply(int status, std::string body = "") {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The peer takes the request but sends no answer, which stands for a post that does not end by
// itself.
HttpReply silence() {
    HttpReply r;
    r.silent = true;
    return r;
}

}  // namespace

TEST(Pusher, InsecurePostsTheMessageOverPlainHTTPWithTheToken) {
    Rig rig;
    vqtest::HttpPeer peer({}, [](const HttpRequest&) { return reply(200); });
    auto p = tw::newTWPusher(insecure(peer.Port()), rig.deps());
    p->enqueue(portion("VE_TQ_API_CALLS"));
    ASSERT_TRUE(peer.WaitForRequests(1, 10s));
    // The peer sees the request before the pusher has handled the answer. Waiting for the log line
    // as well makes sure the post counted as a success before the stop begins.
    ASSERT_TRUE(rig.waitForLog("stat has been sent"));
    ASSERT_TRUE(stopAndWait(*p));

    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, kPrefix + "VE_TQ_API_CALLS");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].headers["x-auth"], kToken);
    EXPECT_EQ(reqs[0].body, R"({"method":"VE_TQ_API_CALLS","payload":[{"endpoint":"/x","n":1}]})");
    // A post that succeeds at once goes through no back-off.
    EXPECT_TRUE(rig.clock->Sleeps().empty());
    EXPECT_TRUE(rig.waitForLog("\tworker stopped"));
    EXPECT_EQ(rig.log.Since(rig.mark).find("tok-SECRET"), std::string::npos);
}

TEST(Pusher, AnAnswerOtherThan200IsTriedAgainUntilFiveMinutesAreUsedUp) {
    Rig rig;
    vqtest::FakeSentry sentry;
    // Error reporting is set up for the whole process, so the test switches it off again at its
    // end. Later tests would otherwise report to a receiver that no longer exists.
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    // A 201 is a success in HTTP, but the pusher accepts only 200 and treats this as a failed try.
    vqtest::HttpPeer peer({}, [](const HttpRequest&) { return reply(201, "made it"); });
    auto p = tw::newTWPusher(insecure(peer.Port()), rig.deps());
    p->enqueue(portion("VE_TQ_CLEANER_STAT"));
    ASSERT_TRUE(rig.waitForLog("\tfailed to send stat\t{\"component\": \"twPusher\", \"metric\": \"VE_TQ_CLEANER_STAT\""));
    ASSERT_TRUE(stopAndWait(*p));

    // 14 waits (0.5 s growing by half up to 60 s) fit into 300 s: 15 tries.
    EXPECT_EQ(peer.Requests().size(), 15u);
    auto sleeps = rig.clock->Sleeps();
    // The first twelve waits add up to about 128.7 s. The thirteenth would be 64.9 s and is capped
    // at 60 s, as is the next, which makes about 248.7 s. Another 60 s would pass the 300 s, so
    // the fifteenth try is the last.
    ASSERT_EQ(sleeps.size(), 14u);
    EXPECT_EQ(sleeps.front(), 500ms);
    EXPECT_EQ(sleeps[1], 750ms);
    EXPECT_EQ(sleeps.back(), 60s);
    // This line is logged once for each failure that is followed by a wait, so 14 times. The
    // fifteenth failure ends the portion and is logged with the other text, once.
    EXPECT_EQ(rig.countLog("\toperation failed\t{\"component\": \"twPusher\", \"error\": \"POST failed: server returned code 201, data: made it\""), 14u);
    EXPECT_EQ(rig.countLog("\tfailed to push portion to the server\t"), 1u);

    // Reports are delivered in the background, so they have to be flushed before the receiver's
    // list is read. Unlike the log line above, a report is made for each of the 15 failed tries.
    ASSERT_TRUE(vq::instr::sentry::Flush(5s));
    auto events = sentry.Events();
    ASSERT_EQ(events.size(), 15u);
    EXPECT_NE(boost::json::serialize(events[0]).find("POST statistic failed: server returned code 201: made it"),
              std::string::npos);
    vq::instr::sentry::Init(false, "", false, "");
}

TEST(Pusher, A401WithAnUnchangedTokenFileIsReportedOnceAndDropped) {
    Rig rig;
    vqtest::FakeSentry sentry;
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    // The server echoes the token: it must not travel on into the report or the log.
    vqtest::HttpPeer peer({}, [](const HttpRequest& r) {
        return reply(401, "no such token " + r.headers.at("x-auth"));
    });
    auto p = tw::newTWPusher(insecure(peer.Port()), rig.deps());
    p->enqueue(portion("VE_TQ_API_CALLS"));
    ASSERT_TRUE(rig.waitForLog("\tfailed to send stat\t{\"component\": \"twPusher\", \"metric\": \"VE_TQ_API_CALLS\""));
    ASSERT_TRUE(stopAndWait(*p));

    // The re-read finds the same token, so another try would be refused too. The portion is given
    // up after one request and without a wait.
    EXPECT_EQ(peer.Requests().size(), 1u);
    EXPECT_TRUE(rig.clock->Sleeps().empty());
    EXPECT_NE(rig.log.Since(rig.mark).find("\"error\": \"unauthorized\""), std::string::npos);
    ASSERT_TRUE(vq::instr::sentry::Flush(5s));
    auto events = sentry.Events();
    ASSERT_EQ(events.size(), 1u);
    const std::string ev = boost::json::serialize(events[0]);
    // The nil error says that the re-read itself went well and merely found nothing new. The
    // echoed token is replaced by a marker, while the rest of the server's text is kept.
    EXPECT_NE(ev.find("POST statistic failed 401 (Unauthorized): no such token [redacted], reset vrid-token error: <nil>"),
              std::string::npos)
        << ev;
    // The raw request bodies are searched too, so a token anywhere in a report would be noticed,
    // not only one in the message.
    for (const auto& r : sentry.Requests()) EXPECT_EQ(r.body.find("tok-SECRET"), std::string::npos);
    EXPECT_EQ(rig.log.Since(rig.mark).find("tok-SECRET"), std::string::npos);
    vq::instr::sentry::Init(false, "", false, "");
}

TEST(Pusher, A401AfterTheTokenFileWasRewrittenIsTriedAgainWithTheNewToken) {
    // The renewed file is found by the pusher's own re-read, or was already taken by the
    // identity's watch task, which leaves the pusher's re-read nothing newer to find.
    for (bool identityReadsFirst : {false, true}) {
        SCOPED_TRACE(identityReadsFirst ? "identity read the file first" : "pusher reads the file");
        Rig rig;
        // The counter is atomic because the handler runs outside the test's thread. Only the first
        // request is refused.
        std::atomic<int> n{0};
        vqtest::HttpPeer peer({}, [&](const HttpRequest&) {
            if (n++ > 0) return reply(200);
            // The agent renews the token while the refused request is on its way.
            WriteAt(rig.tokenPath, "tok-SECRET-2\n", kT0 + 1s);
            if (identityReadsFirst) {
                // Here the new token is in memory before the pusher sees the 401, and its own
                // re-read finds no newer file. Retrying only when the re-read finds something
                // would drop the portion. It has to count that the current token differs from the
                // one sent.
                EXPECT_TRUE(rig.identity->resetVRIDToken());
            }
            return reply(401);
        });
        auto p = tw::newTWPusher(insecure(peer.Port()), rig.deps());
        p->enqueue(portion("VE_TQ_API_CALLS"));
        ASSERT_TRUE(rig.waitForLog("stat has been sent"));
        ASSERT_TRUE(stopAndWait(*p));

        auto reqs = peer.Requests();
        // Both variants must look the same from outside: one refused request with the old token
        // and one accepted with the new one.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].headers["x-auth"], kToken);
        EXPECT_EQ(reqs[1].headers["x-auth"], "tok-SECRET-2");
        EXPECT_EQ(rig.clock->Sleeps(), std::vector<vq::core::Duration>{500ms});  // after the next wait
        EXPECT_EQ(rig.identity->Token(), "tok-SECRET-2");
        EXPECT_EQ(rig.countLog("POST failed with authorization error, token reinitialized successfully"), 1u);
        // The refusal was recovered from, so it must not also be logged as a final authorization
        // error.
        EXPECT_EQ(rig.countLog("\"error\": \"unauthorized\""), 0u);
        EXPECT_EQ(rig.log.Since(rig.mark).find("tok-SECRET"), std::string::npos);
    }
}

TEST(Pusher, AFullQueueDropsItsFiftyOldestAndTheNewPortion) {
    Rig rig;
    auto http = std::make_shared<vqtest::FakeHTTPClient>();
    auto deps = rig.deps();
    deps.http = http;
    // Holding the gate stops the worker inside its first post, so nothing leaves the queue while
    // the test fills it.
    http->gate.Hold();
    auto p = tw::newTWPusher(insecure(1), deps);
    p->enqueue(portion("M0"));
    ASSERT_TRUE(http->gate.WaitEntered(1));  // the worker holds M0; the queue is empty
    // M1 to M500 fill the queue and M501 finds it full. That drops the fifty oldest, M1 to M50,
    // and M501 itself. M51 to M500 remain, 450 portions, and with M0 in the worker's hands there
    // are 451 posts.
    for (int i = 1; i <= 501; ++i) p->enqueue(portion("M" + std::to_string(i)));
    EXPECT_EQ(rig.countLog("\tqueue is full, 10 percent of statistic will be dropped"), 1u);
    http->gate.Release();
    // All posts have to be under way before the stop, so that the stop cannot affect which
    // portions are sent.
    ASSERT_TRUE(http->gate.WaitEntered(451));
    ASSERT_TRUE(stopAndWait(*p));

    auto calls = http->Requests();
    ASSERT_EQ(calls.size(), 451u);
    EXPECT_EQ(calls[0].url, "http://127.0.0.1:1" + kPrefix + "M0");
    // The remaining portions keep their order, shifted by the fifty dropped: call 1 is M51 and
    // call 450 is M500.
    for (size_t i = 1; i < calls.size(); ++i)
        ASSERT_EQ(calls[i].url, "http://127.0.0.1:1" + kPrefix + "M" + std::to_string(i + 50));
    // Each post has its own minute, whatever the service is doing.
    ASSERT_TRUE(calls[0].timeLeft);
    EXPECT_GT(*calls[0].timeLeft, 59s);
    EXPECT_LE(*calls[0].timeLeft, 60s);
}

TEST(Pusher, PortionsAfterStopAndPortionsWithoutMethodAreDropped) {
    Rig rig;
    auto http = std::make_shared<vqtest::FakeHTTPClient>();
    auto deps = rig.deps();
    deps.http = http;
    auto p = tw::newTWPusher(insecure(1), deps);
    // A portion without a method is turned away inside enqueue, so its log line is there as soon
    // as the call returns. The method is needed to form the URL.
    p->enqueue(tw::Portion{"", boost::json::array{1}});
    EXPECT_EQ(rig.countLog("\tmethod key is missing\t{\"component\": \"twPusher\", \"portion\": {\"method\":\"\",\"payload\":[1]}, \"error\": \"method key is missing\"}"), 1u)
        << rig.log.Since(rig.mark);
    ASSERT_TRUE(stopAndWait(*p));
    // Enqueueing after the stop is allowed: the portion is dropped with a warning, and the caller
    // gets no error.
    p->enqueue(portion("VE_TQ_API_CALLS"));
    EXPECT_EQ(rig.countLog("\tWARN\t"), 1u);
    EXPECT_EQ(rig.countLog("\tqueue was closed, pusher is stopping"), 1u);
    EXPECT_TRUE(http->Requests().empty());
}

TEST(Pusher, AfterStopEachQueuedPortionGetsOnePost) {
    Rig rig;
    auto http = std::make_shared<vqtest::FakeHTTPClient>();
    // Every post fails, which would normally start the back-off. That way the test can tell a
    // single try from a retried one.
    http->Answer(500);
    auto deps = rig.deps();
    deps.http = http;
    http->gate.Hold();
    auto p = tw::newTWPusher(insecure(1), deps);
    p->enqueue(portion("A"));
    ASSERT_TRUE(http->gate.WaitEntered(1));
    p->enqueue(portion("B"));
    p->enqueue(portion("C"));
    // The stop comes while A is still held in its post, so the failure of A is already seen by a
    // stopping pusher. stop has to return without waiting for the worker, because this same thread
    // opens the gate only afterwards. For that reason stopAndWait is not used here.
    p->stop();
    http->gate.Release();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    ASSERT_TRUE(p->wait(ctx));
    cancel();

    // The last collection comes just before the stop: it is posted, once, without back-off.
    auto calls = http->Requests();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].url, "http://127.0.0.1:1" + kPrefix + "B");
    EXPECT_EQ(calls[2].url, "http://127.0.0.1:1" + kPrefix + "C");
    EXPECT_TRUE(rig.clock->Sleeps().empty());
    // Each of the three portions is given up after its single failed post, A included, although A
    // was taken up before the stop.
    EXPECT_EQ(rig.countLog("\tfailed to push portion to the server\t"), 3u);
}

TEST(Pusher, StopCutsABackOffWaitShortForOneLastPost) {
    Rig rig;
    vqtest::HttpPeer peer({}, [](const HttpRequest&) { return reply(503); });
    auto deps = rig.deps();
    auto clock = std::make_shared<vqtest::FakeClock>(vqtest::kSteppedClock);  // a wait that only the stop ends
    deps.clock = clock;
    auto p = tw::newTWPusher(insecure(peer.Port()), deps);
    p->enqueue(portion("VE_TQ_API_CALLS"));
    // The worker must be inside the back-off before the stop is given, or the test would not show
    // that the wait is cut short.
    ASSERT_TRUE(clock->WaitForSleeps(1));
    ASSERT_TRUE(stopAndWait(*p));
    // One post came before the wait and one after the stop. The second is refused as well, but no
    // further wait follows it.
    EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST(Pusher, TheStopWaitBoundsAPostThatNeverEnds) {
    Rig rig;
    vqtest::HttpPeer peer({}, [](const HttpRequest&) { return silence(); });
    auto deps = rig.deps();
    // The time allowed for finishing after a stop is cut to 200 ms, far below the minute that a
    // single post may take.
    deps.stopWait = 200ms;
    auto p = tw::newTWPusher(insecure(peer.Port()), deps);
    p->enqueue(portion("VE_TQ_API_CALLS"));
    p->enqueue(portion("VE_TQ_CLEANER_STAT"));
    // The first portion has to be in flight when the stop comes. The second is then still queued
    // behind it.
    ASSERT_TRUE(peer.WaitForRequests(1, 10s));
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopAndWait(*p));
    // The bound is generous for slow machines, yet short enough to show that the post was cut off
    // by the stop and not by its own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // The queued portion found no time left.
    EXPECT_EQ(peer.Requests().size(), 1u);
    // Both portions end with the same error: the one cut off during its post and the one that was
    // not posted at all.
    EXPECT_EQ(rig.countLog("\"error\": \"pusher is stopped\""), 2u) << rig.log.Since(rig.mark);
}

TEST(Pusher, HTTPSChecksTheServerCertificate) {
    Rig rig;
    ScratchDir ca;
    ASSERT_TRUE(vqtest::MakeTestCA(ca));
    vqtest::TlsPeer peer(ca / "server.pem", ca / "server.key");
    // Insecure is left at its default here, which makes the pusher use HTTPS for the same kind of
    // address.
    vq::config::StatConfig cfg;
    cfg.StatServer = "127.0.0.1:" + std::to_string(peer.Port());

    auto trusted = rig.deps();
    // The test CA is made known to this pusher only. The second one below is built from fresh deps
    // without it.
    trusted.caFile = ca / "ca.pem";
    auto p = tw::newTWPusher(cfg, trusted);
    p->enqueue(portion("VE_TQ_API_CALLS"));
    ASSERT_TRUE(rig.waitForLog("stat has been sent"));
    ASSERT_TRUE(stopAndWait(*p));
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, kPrefix + "VE_TQ_API_CALLS");
    EXPECT_EQ(reqs[0].headers["x-auth"], kToken);

    // With the system's CAs the throw-away one is unknown: no request gets through.
    auto q = tw::newTWPusher(cfg, rig.deps());
    q->enqueue(portion("VE_TQ_CLEANER_STAT"));
    ASSERT_TRUE(rig.waitForLog("\tfailed to send stat\t{\"component\": \"twPusher\", \"metric\": \"VE_TQ_CLEANER_STAT\""));
    ASSERT_TRUE(stopAndWait(*q));
    // Both counts still stem from the first pusher. The second gives up during the handshake,
    // before any request is sent, so its token does not reach the peer.
    EXPECT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Handshakes(), 1);
    // The text after "POST failed: " is libcurl's own message. It shows that the certificate check
    // was the cause and not, say, a refused connection.
    EXPECT_NE(rig.log.Since(rig.mark).find("\"error\": \"POST failed: SSL certificate problem"), std::string::npos)
        << rig.log.Since(rig.mark);
    EXPECT_EQ(rig.log.Since(rig.mark).find("tok-SECRET"), std::string::npos);
}
