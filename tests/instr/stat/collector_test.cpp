// The collector and the heartbeat in-process: the push interval rule, the sources asked in
// order with failures and empty payloads, the tick and the last collection at stop, the
// incoming-counts store (split past SQLite's parameter limit), the wait for the server id.
#include "instr/stat/collector.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "db/dbutil.h"
#include "peers/peers.h"
#include "instr/stat/heartbeat.h"
#include "instr/stat/scripted_rspamd.h"
#include "support/fake_clock.h"
#include "support/fake_config_manager.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"
#include "support/recorder.h"
#include "support/scratch.h"

namespace env = vq::instr::stat::environment;
namespace metrics = vq::instr::stat::metrics;
namespace tw = vq::instr::stat;
using namespace std::chrono_literals;
using vq::core::Context;

namespace {

// Writes every call into one list, so a test can check the order of enqueue, stop and wait against
// each other and not just that each took place.
class RecordingPusher : public tw::Pusher {
public:
    void enqueue(tw::Portion p) override {
        events_.Add("enqueue " + p.method + " " + boost::json::serialize(p.payload));
    }
    void stop() override { events_.Add("stop"); }
    vq::core::Status wait(const Context& ctx) override {
        // Records whether a deadline was set, because the wait at stop must be bounded: without
        // one, a receiver that does not answer could hold up the shutdown.
        events_.Add(ctx.Deadline() ? "wait with deadline" : "wait");
        return vq::core::Ok();
    }
    std::vector<std::string> events() { return events_.All(); }

private:
    vqtest::Recorder<std::string> events_;
};

// A source with a fixed answer, either a payload or an error. It returns a copy each time, so
// every collection sees the same data, unlike a source that empties itself when asked.
class FixedSource : public metrics::Metric {
public:
    FixedSource(std::string method, vq::core::Result<boost::json::array> payload)
        : method_(std::move(method)), payload_(std::move(payload)) {}
    std::string Method() const override { return method_; }
    vq::core::Result<boost::json::array> Payload() override {
        ++asked;
        return payload_;
    }
    // Atomic because the collector's thread counts up while the test's thread reads.
    std::atomic<int> asked{0};

private:
    std::string method_;
    vq::core::Result<boost::json::array> payload_;
};

// Four sources in a fixed order: a good one, a failing one, an empty one and another good one. The
// last shows that neither the failure nor the empty payload ends the round.
struct Rig {
    vqtest::LogCapture& log = vqtest::LogCapture::Get();
    // The log capture is shared by the whole process. The mark limits a test's search to lines
    // written after its rig was built.
    size_t mark = log.Mark();
    std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
    std::shared_ptr<FixedSource> a = std::make_shared<FixedSource>("A", boost::json::array{1});
    std::shared_ptr<FixedSource> broken =
        std::make_shared<FixedSource>("B", vq::core::Fail(vq::core::Error::New("rspamd is away")));
    std::shared_ptr<FixedSource> empty = std::make_shared<FixedSource>("C", boost::json::array{});
    std::shared_ptr<FixedSource> d = std::make_shared<FixedSource>("D", boost::json::array{"x"});
    // On the stepped clock a sleep lasts until the test calls Step, so ticks happen on demand and
    // no real minute passes.
    std::shared_ptr<vqtest::FakeClock> clock = std::make_shared<vqtest::FakeClock>(vqtest::kSteppedClock);

    // The incoming queue is null here, and the database handles are empty unless a test passes
    // real ones. That is enough for pushing; the store tests hand in the quarantine database.
    tw::collector make(vq::db::Handles db = {}) {
        return tw::collector(60s, pusher, nullptr, {a, broken, empty, d}, clock, std::move(db));
    }
};

}  // namespace

TEST(Collector, PushIntervalBelowOneSecondIsFiveMinutes) {
    struct {
        // One second is the smallest interval taken as configured. Zero, 500ms and negative values
        // are replaced by 300 s and not raised to 1 s.
        vq::core::Duration configured, used;
    } cases[] = {{0s, 300s}, {500ms, 300s}, {-1s, 300s}, {1s, 1s}, {60s, 60s}};
    for (const auto& c : cases) EXPECT_EQ(tw::pushInterval(c.configured), c.used) << c.configured.count();
}

TEST(Collector, EachSourceInOrderAFailedOneLoggedAndAnEmptyOneSkipped) {
    Rig rig;
    auto c = rig.make();
    c.aggregateAndPush();
    // B and C leave no trace at the pusher: the round went on to D after the error and after the
    // empty array.
    EXPECT_EQ(rig.pusher->events(), (std::vector<std::string>{"enqueue A [1]", "enqueue D [\"x\"]"}));
    EXPECT_NE(rig.log.Since(rig.mark).find("\tERROR\terror getting payload\t{\"component\": \"collector\", \"error\": \"rspamd is away\"}"),
              std::string::npos)
        << rig.log.Since(rig.mark);
    // Shows that C was left out because of its payload and not because it was never asked.
    EXPECT_EQ(rig.empty->asked, 1);
}

TEST(Collector, PushesEveryTickAndOnceMoreAtStopBeforeStoppingThePusher) {
    Rig rig;
    auto c = rig.make();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([&, ctx = ctx] { c.Run(ctx); });
    // The first sleep shows that the collector has reached its wait, so the checks that follow do
    // not race with its start.
    ASSERT_TRUE(rig.clock->WaitForSleeps(1));
    EXPECT_EQ(rig.clock->LastSleep(), 60s);
    EXPECT_TRUE(rig.pusher->events().empty());  // the first push comes one interval after the start
    rig.clock->Step();
    // The second sleep begins after the first tick's work is done. Only then can asked be compared
    // with exactly 1.
    ASSERT_TRUE(rig.clock->WaitForSleeps(2));
    EXPECT_EQ(rig.a->asked, 1);
    cancel();
    t.join();
    // The first pair comes from the tick, the second from the cancel. Stop has to follow the last
    // enqueue, or the final portions would come too late, and the wait after it gives the pusher
    // time to send them.
    EXPECT_EQ(rig.pusher->events(),
              (std::vector<std::string>{"enqueue A [1]", "enqueue D [\"x\"]", "enqueue A [1]", "enqueue D [\"x\"]", "stop",
                                        "wait with deadline"}));
    const std::string text = rig.log.Since(rig.mark);
    EXPECT_NE(text.find("start statistic collector\t{\"component\": \"collector\", \"interval\": \"1m0s\"}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("context is done, collector stopped"), std::string::npos);
}

// Runs the collector's store against a real database in a scratch folder, which is new for each
// test, so row counts start at zero.
class IncomingStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.Init(dir.path())); }
    int64_t rows() { return vq::db::testing::Int(*service.QuarantineDB(), "SELECT COUNT(*) FROM incoming_statistics"); }
    // Sample i has its own domain and reject = i, while accounts repeat after seven. Sample 2 is
    // therefore acc2, d2.org, reject 2, no_action 1, and a sum over reject tells whether rows were
    // lost or doubled.
    static std::vector<metrics::RspamdIncomingSample> batch(size_t n) {
        std::vector<metrics::RspamdIncomingSample> out;
        for (size_t i = 0; i < n; ++i)
            out.push_back({"v", "s", "r", "acc" + std::to_string(i % 7), "d" + std::to_string(i) + ".org",
                           static_cast<int64_t>(i), 1});
        return out;
    }
    vqtest::ScratchDir dir;
    vq::db::testing::Service service;
};

TEST_F(IncomingStoreTest, ABatchIsStoredWholeAlsoPastTheParameterLimit) {
    Rig rig;
    auto c = rig.make(service.Quarantine());
    // An empty batch is an error and not a silent success; the saver test below relies on this
    // message.
    auto empty = c.saveIncomingStat({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "incoming stat is empty");

    ASSERT_TRUE(c.saveIncomingStat(batch(3)));
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(vq::db::testing::Text(*service.QuarantineDB(),
                                    "SELECT account_name || ' ' || domain_name || ' ' || reject || ' ' || no_action "
                                    "FROM incoming_statistics WHERE domain_name = 'd2.org'"),
              "acc2 d2.org 2 1");
    // 70,000 samples are 280,000 parameters: more than SQLite takes in one statement even
    // where its limit is raised to 250,000.
    auto big = c.saveIncomingStat(batch(70000));
    // The batch has to be split into several statements, but the caller still gets one result for
    // the whole of it.
    ASSERT_TRUE(big) << big.error().Message();
    EXPECT_EQ(rows(), 70003);
    // The small batch adds 0 + 1 + 2 = 3 and the large one 69999 * 70000 / 2 = 2,449,965,000. That
    // is more than a 32-bit integer holds, hence the int64_t operands.
    EXPECT_EQ(vq::db::testing::Int(*service.QuarantineDB(), "SELECT SUM(reject) FROM incoming_statistics"),
              int64_t{3} + int64_t{69999} * 70000 / 2);
}

TEST_F(IncomingStoreTest, TheSaverStoresQueuedBatchesUntilTheContextEnds) {
    Rig rig;
    auto queue = std::make_shared<metrics::IncomingStatQueue>(tw::kIncomingStatQueueCapacity);
    // No sources are needed: only the saver runs here, and the test itself fills the queue in
    // place of the incoming source.
    tw::collector c(60s, rig.pusher, queue, {}, rig.clock, service.Quarantine());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([&, ctx = ctx] { c.SaveStatFromChannel(ctx); });
    // It does not matter whether the thread has started yet, as the queue holds the batches until
    // the saver takes them.
    queue->TryPush(batch(2));
    queue->TryPush({});  // refused by the store; the saver goes on
    queue->TryPush(batch(1));
    // 2 + 0 + 1 rows. Waiting for them before the cancel makes sure that the batch after the
    // refused one was stored while the saver was still running.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return rows() == 3; }, 10s));
    cancel();
    t.join();
    // After the end a batch is no longer taken in.
    EXPECT_EQ(queue->TryPush(batch(1)), metrics::IncomingStatQueue::PushResult::Closed);
    const std::string text = rig.log.Since(rig.mark);
    EXPECT_NE(text.find("error saving stat from channel\t{\"component\": \"collector\", \"error\": \"incoming stat is empty\"}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("context is done, stopping SaveStatFromChannel"), std::string::npos);
}

TEST(Collector, WaitsForTheServerIdAndGivesUpWhenTheContextEnds) {
    auto& log = vqtest::LogCapture::Get();
    const size_t mark = log.Mark();
    vqtest::ScratchDir dir;
    auto identity = std::make_shared<env::Environment>(env::Paths{dir / "server.json", dir / "vrid", dir / "vrid-token"}, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    vqtest::FakeClock clock(vqtest::kSteppedClock);

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // -1 means the call has not returned; 1 and 0 are its true and false. The value is atomic
    // because the waiting thread sets it.
    std::atomic<int> result{-1};
    std::thread t([&, ctx = ctx] { result = tw::waitForEnvironment(ctx, *identity, clock); });
    ASSERT_TRUE(clock.WaitForSleeps(1));
    // The identity is looked at again every 300 s, apart from the push interval.
    EXPECT_EQ(clock.LastSleep(), 300s);
    clock.Step();  // still nothing read
    // A second sleep shows that the look after the first step found nothing and the wait went on.
    ASSERT_TRUE(clock.WaitForSleeps(2));
    vqtest::WriteFile(dir / "server.json", R"({"id": "srv-3"})");
    // No watch task runs here, so the test reads the file itself. The vrid and token files are
    // still missing, which shows that the server id alone ends the wait.
    ASSERT_TRUE(identity->resetServerRecord());
    clock.Step();
    t.join();
    EXPECT_EQ(result, 1);
    std::string text = log.Since(mark);
    EXPECT_NE(text.find("\tWARN\tmetrics collector waiting for environment files to become available"), std::string::npos);
    EXPECT_NE(text.find("environment is now initialized, starting metrics collector"), std::string::npos);

    // A second identity whose server record never exists, so only the cancel can end this wait.
    auto fresh = std::make_shared<env::Environment>(env::Paths{dir / "none", dir / "vrid", dir / "vrid-token"}, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    vqtest::FakeClock clock2(vqtest::kSteppedClock);
    std::thread t2([&, ctx = ctx] { result = tw::waitForEnvironment(ctx, *fresh, clock2); });
    ASSERT_TRUE(clock2.WaitForSleeps(1));
    // The clock is not stepped: the cancel has to interrupt the sleep itself.
    cancel();
    t2.join();
    EXPECT_EQ(result, 0);
    EXPECT_NE(log.Since(mark).find("context done while waiting for environment, collector will not start"),
              std::string::npos);
}

TEST(HeartBeat, AddsARootHeartbeatSampleEachTick) {
    auto& log = vqtest::LogCapture::Get();
    const size_t mark = log.Mark();
    // Only the heartbeat sleeps on the stepped clock. The samples take their time from the system
    // clock, so the sleeps counted here are the heartbeat's alone.
    auto clock = std::make_shared<vqtest::FakeClock>(vqtest::kSteppedClock);
    metrics::APICallsDeps deps;
    deps.clock = vq::core::SystemClock();
    // An identity never read, as the process has one before start-up reads its files.
    deps.identity = std::make_shared<env::Environment>(env::Paths{}, vq::core::Duration{},
                                                       env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    deps.veVersion = [] { return std::string("v"); };
    metrics::APICalls calls(deps);
    tw::HeartBeat hb(clock, calls);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([&, ctx = ctx] { hb.RunHeartBeat(ctx); });
    ASSERT_TRUE(clock->WaitForSleeps(1));
    EXPECT_EQ(clock->LastSleep(), 240s);
    // The first heartbeat comes one interval of 240 s after the start, not at once.
    EXPECT_TRUE(calls.Payload()->empty());
    clock->Step();
    ASSERT_TRUE(clock->WaitForSleeps(2));
    cancel();
    t.join();
    auto p = calls.Payload();
    // One step gives one sample; the cancel adds none, unlike the collector, which makes a last
    // round at stop.
    ASSERT_EQ(p->size(), 1u);
    const auto& s = (*p)[0].as_object();
    EXPECT_EQ(s.at("user_name").as_string(), "root");
    EXPECT_EQ(s.at("http_method").as_string(), "HEARTBEAT");
    EXPECT_EQ(s.at("endpoint").as_string(), "");
    EXPECT_EQ(s.at("status_code").as_int64(), 0);
    // A heartbeat carries no parameters, and that is written as null and not as an empty object.
    EXPECT_TRUE(s.at("params").is_null());
    EXPECT_NE(log.Since(mark).find("context is done, heartbeat stopped"), std::string::npos);
}

namespace {

// RunCollector with every outside effect in the test's hands.
struct RunRig {
    vqtest::ScratchDir dir;
    std::shared_ptr<env::Environment> identity =
        std::make_shared<env::Environment>(env::Paths{dir / "server.json", dir / "vrid", dir / "vrid-token"}, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    std::shared_ptr<vqtest::FakeClock> clock = std::make_shared<vqtest::FakeClock>(vqtest::kSteppedClock);
    std::shared_ptr<vqtest::FakeHTTPClient> http = std::make_shared<vqtest::FakeHTTPClient>();
    std::shared_ptr<vq::testing::FakeConfigManager> incoming =
        std::make_shared<vq::testing::FakeConfigManager>(vq::models::incoming::Config{"disabled", {}});
    std::shared_ptr<vqtest::ScriptedRspamd> rspamd = std::make_shared<vqtest::ScriptedRspamd>();
    metrics::APICalls calls{{.clock = vq::core::SystemClock(), .identity = identity, .veVersion = [] { return std::string("v"); }}};
    metrics::CleanerStat cleaner{vq::core::SystemClock(), identity};

    // Reads all three files at once in place of the watch task. A test that leaves this call out
    // gets a collector that waits for its server id.
    void readIdentity() {
        vqtest::WriteFile(dir / "server.json", R"({"id": "srv-1"})");
        vqtest::WriteFile(dir / "vrid", "vrid-1");
        vqtest::WriteFile(dir / "vrid-token", "tok");
        EXPECT_TRUE(identity->resetFiles(true));
    }
    // The databases are the test's own.
    tw::CollectorDeps deps(const vq::db::testing::Service& db) {
        tw::CollectorDeps d;
        d.stat.StatServer = "stats.invalid";
        d.stat.PushInterval = 60s;
        d.identity = identity;
        d.clock = clock;
        d.incomingConfig = incoming;
        // The factory hands out the same scripted client each time, so its call counts cover the
        // whole run.
        d.rspamdClient = [r = rspamd] { return r; };
        d.quarantine = db.Quarantine();
        d.am = db.AM();
        // The collector gets plain pointers to members of the rig, so a test has to join its
        // thread before the rig goes out of scope.
        d.apiCalls = &calls;
        d.cleanerStat = &cleaner;
        d.pusher.http = http;
        // The pusher has the system clock, so a wait of its own would not count among the sleeps
        // the test steps through.
        d.pusher.clock = vq::core::SystemClock();
        return d;
    }
    // Cuts each address down to the part after its last slash, which is the method, and keeps the
    // order of the requests.
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto& r : http->Requests()) out.push_back(r.url.substr(r.url.rfind('/') + 1));
        return out;
    }
};

}  // namespace

TEST_F(IncomingStoreTest, WithIncomingFiltrationDisabledAtStartNothingIsAskedOrStoredLaterEither) {
    RunRig rig;
    rig.readIdentity();
    // A counter that is not zero makes the outgoing source report at every collection, so its
    // posts also count the rounds.
    rig.rspamd->outgoing.Reject = 1;
    // There is incoming data to fetch, so its absence later comes from the setting and not from an
    // empty answer.
    rig.rspamd->incoming = {{"a@x.org", {{"x.org", 2, 5}}}};
    rig.calls.AddSample({});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([&, ctx = ctx] { tw::RunCollector(ctx, rig.deps(service)); });
    ASSERT_TRUE(rig.clock->WaitForSleeps(1));
    rig.incoming->SetConfig({"enabled", {}});  // holds only from the next start
    rig.clock->Step();
    ASSERT_TRUE(rig.clock->WaitForSleeps(2));
    cancel();
    t.join();
    // The tick sends the outgoing counts and the one API sample. The collection at stop sends the
    // counts alone, because the sample was already taken.
    EXPECT_EQ(rig.methods(), (std::vector<std::string>{"VE_TQ_RSPAMD_STAT", "VE_TQ_API_CALLS", "VE_TQ_RSPAMD_STAT"}));
    EXPECT_EQ(rig.rspamd->incomingCalls, 0);
    EXPECT_EQ(rows(), 0);
}

TEST_F(IncomingStoreTest, AStopWhileTheServerIdIsUnknownPushesNothing) {
    auto& log = vqtest::LogCapture::Get();
    const size_t mark = log.Mark();
    // The identity files are never written here, so RunCollector stays in its wait for the server
    // id.
    RunRig rig;
    rig.calls.AddSample({});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([&, ctx = ctx] { tw::RunCollector(ctx, rig.deps(service)); });
    ASSERT_TRUE(rig.clock->WaitForSleeps(1));
    // 300 s is the identity wait; a collector already running would sleep its push interval of 60
    // s.
    EXPECT_EQ(rig.clock->LastSleep(), 300s);
    cancel();
    t.join();
    EXPECT_TRUE(rig.http->Requests().empty());
    // The sample is still in its source, so no last collection took place at this stop.
    EXPECT_EQ(rig.calls.Payload()->size(), 1u);  // left unsent
    const std::string text = log.Since(mark);
    EXPECT_NE(text.find("context done while waiting for environment, collector will not start"), std::string::npos);
    EXPECT_EQ(text.find("Starting collector"), std::string::npos);
}
