// The metric sources: what each sample carries and in which key order, the API-call cap, the
// cleaner cycles, the script rows read and marked in batches of 1000, and the rspamd sources
// against a scripted client. The databases are freshly migrated in a scratch folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/db.h"
#include "db/dbutil.h"
#include "helpers/json.h"
#include "helpers/timeutil.h"
#include "instr/stat/metrics/api_calls.h"
#include "instr/stat/metrics/cleaner_stat.h"
#include "instr/stat/metrics/rspamd_stat.h"
#include "instr/stat/metrics/script_tracking.h"
#include "instr/stat/scripted_rspamd.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "version/version.h"

namespace env = vq::instr::stat::environment;
namespace metrics = vq::instr::stat::metrics;
namespace json = boost::json;
using namespace std::chrono_literals;
using vqtest::ScratchDir;

namespace {

// This is the start of the fake clocks below, 2023-11-14 22:13:20 UTC. It is a whole second, so an
// expected timestamp is 1700000000 plus the seconds a test has advanced.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
// The version is spliced into the expected JSON, so the comparisons survive a version change.
// API-call, cleaner and rspamd samples carry it as tq_ver, but script tracking samples carry it as
// ve_ver.
const std::string kVersion(vq::version::Version);

// AsStored keeps the order in which the source inserted its keys, so comparing the encoded text
// checks key order as well as values. With sorted keys the tests would no longer notice a
// reordered sample.
std::string encode(const json::value& v) { return *vq::helpers::Encode(v, 0, vq::helpers::KeyOrder::AsStored); }

// An identity read from files in a scratch folder.
struct Identity {
    // The folder must stay declared before env: members are initialized in declaration order, and
    // env's initializer builds its three paths from dir.
    ScratchDir dir;
    std::shared_ptr<env::Environment> env =
        std::make_shared<env::Environment>(env::Paths{dir / "server.json", dir / "vrid", dir / "vrid-token"}, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    // With read set to false the files are neither written nor loaded, which leaves the
    // environment in its state before the first read. Tests use that to see the vrid sent as
    // "uninitialized".
    Identity(bool read = true) {
        if (!read) return;
        vqtest::WriteFile(dir / "server.json", R"({"id": "srv-1"})");
        vqtest::WriteFile(dir / "vrid", "vrid-1\n");
        vqtest::WriteFile(dir / "vrid-token", "tok\n");
        // The files have to exist before this call, which loads them into the environment. The
        // sources then take "srv-1" and "vrid-1" from there, without the line breaks written after
        // the vrid and the token.
        EXPECT_TRUE(env->resetFiles(true));
    }
};

// Counts occurrences of a text, moving on by one character after each hit, so overlapping matches
// count too. The log tests use it to tell one warning from several.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(APICalls, AddSampleStampsTimeAndIdentityAndKeepsAGivenProductVersion) {
    Identity id;
    // The extra 1500 ms show that the time stamp is cut to whole seconds, not rounded: both
    // samples must carry 1700000001.
    auto clock = std::make_shared<vqtest::FakeClock>(kT0 + 1500ms);
    metrics::APICalls calls({.clock = clock, .identity = id.env, .veVersion = [] { return std::string("9.9"); }});
    EXPECT_TRUE(calls.Payload()->empty());

    // The caller fills in every field that AddSample might stamp. Only VEVer survives: the vrid,
    // the server id and the time 5 are replaced by the identity's and the clock's values, as the
    // first expected JSON shows.
    metrics::APICallSample given;
    given.VEVer = "1.2.3";
    given.VRID = "caller-vrid";
    given.ServerID = "caller-srv";
    given.CTimestamp = 5;
    given.Endpoint = "/quarantine/api/v1/emails";
    given.UserName = "u1";
    given.Method = "GET";
    given.StatusCode = 200;
    // The map is ordered by key, so "a" comes before "z" in the output although "z" is listed
    // first here.
    given.Params = std::map<std::string, json::value>{{"z", "1"}, {"a", "x,y"}};
    given.Duration = 12;
    calls.AddSample(given);
    // This sample leaves its version empty, so the veVersion callback supplies "9.9". Its other
    // unset fields are still sent, as an empty endpoint, zero numbers and null params, so that the
    // set of keys stays the same.
    metrics::APICallSample plain;
    plain.UserName = "root";
    plain.Method = "HEARTBEAT";
    calls.AddSample(plain);

    auto p = calls.Payload();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ(encode((*p)[0]), R"({"ve_ver":"1.2.3","tq_ver":")" + kVersion +
                                   R"(","ctimestamp":1700000001,"server_id":"srv-1","vrid":"vrid-1",)"
                                   R"("endpoint":"/quarantine/api/v1/emails","user_name":"u1","http_method":"GET",)"
                                   R"("status_code":200,"params":{"a":"x,y","z":"1"},"duration":12})");
    EXPECT_EQ(encode((*p)[1]), R"({"ve_ver":"9.9","tq_ver":")" + kVersion +
                                   R"(","ctimestamp":1700000001,"server_id":"srv-1","vrid":"vrid-1","endpoint":"",)"
                                   R"("user_name":"root","http_method":"HEARTBEAT","status_code":0,"params":null,"duration":0})");
    // Payload hands the samples over and clears them. A second call without new samples gives an
    // empty list, not an error and not the same samples again.
    EXPECT_TRUE(calls.Payload()->empty());
}

TEST(APICalls, BeyondTheLimitTheOldestGoWithOneWarningPerInterval) {
    auto& log = vqtest::LogCapture::Get();
    Identity id(false);
    metrics::APICalls calls({.clock = vq::core::SystemClock(), .identity = id.env, .veVersion = [] { return std::string("v"); }, .limit = 3});
    // The log capture is shared by the tests, so only what is written after this mark is counted.
    const size_t mark = log.Mark();
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            metrics::APICallSample s;
            s.Endpoint = "/" + std::to_string(i);
            calls.AddSample(s);
        }
    };
    // With a limit of 3, the fourth and fifth samples each push out the oldest one, "/0" and then
    // "/1". That leaves "/2" to "/4", and the two drops share a single warning.
    add(5);
    const std::string warning = "too many api call samples are waiting to be pushed, the oldest are dropped";
    EXPECT_EQ(count(log.Since(mark), warning), 1u);
    auto p = calls.Payload();
    ASSERT_EQ(p->size(), 3u);
    EXPECT_EQ((*p)[0].at("endpoint").as_string(), "/2");
    EXPECT_EQ((*p)[2].at("endpoint").as_string(), "/4");
    EXPECT_EQ((*p)[0].at("vrid").as_string(), "uninitialized");
    // The Payload call above emptied the list and opened a new interval, so the one drop caused by
    // these four samples warns again. The count of 2 is cumulative, as the mark has not moved.
    add(4);
    EXPECT_EQ(count(log.Since(mark), warning), 2u);
    EXPECT_EQ(calls.Payload()->size(), 3u);
}

// A caller's texts may be a megabyte each: what a sample keeps is cut, and the samples together
// stay under their byte limit whatever their count.
TEST(APICalls, LongTextsAreCutAndTheSamplesBytesAreBounded) {
    auto& log = vqtest::LogCapture::Get();
    Identity id(false);
    // The limit is 65536 bytes, while a single uncut sample below would hold several texts of
    // 1048576 bytes each. The count limit keeps its default, so the byte limit can be watched on
    // its own.
    const size_t byteLimit = 64 << 10;
    metrics::APICalls calls({.clock = vq::core::SystemClock(), .identity = id.env, .veVersion = [] { return std::string("v"); },
                             .byteLimit = byteLimit});
    const size_t mark = log.Mark();
    const std::string huge(1 << 20, 'x');
    // "é" straddles the cut: it goes whole or not at all.
    const std::string straddling = std::string(metrics::kMaxAPICallSampleText - 1, 'a') + "\xc3\xa9";
    for (int i = 0; i < 200; ++i) {
        metrics::APICallSample s;
        // The index goes in front of the long text so that it survives the cut. Together with the
        // short "n" parameter it tells which of the 200 samples were kept.
        s.Endpoint = "/" + std::to_string(i) + huge;
        s.UserName = huge;
        s.Method = straddling;
        s.Params = std::map<std::string, json::value>{{huge, json::value(huge)}, {"n", json::value(i)}};
        calls.AddSample(s);
    }
    // Many samples are dropped during the loop, but no Payload call comes between them, so they
    // all share one warning.
    EXPECT_EQ(count(log.Since(mark), "the oldest are dropped"), 1u);
    auto p = calls.Payload();
    ASSERT_TRUE(p);
    // More than one sample must remain, so the limit may not be met by throwing nearly everything
    // away. Fewer than 200 proves that dropping took place at all.
    ASSERT_GT(p->size(), 1u);
    EXPECT_LT(p->size(), 200u);
    // The bound is checked on the encoded array, so the keys, quotes and brackets of the JSON have
    // to fit under the limit along with the texts.
    EXPECT_LT(encode(*p).size(), byteLimit);
    // The newest are the ones kept.
    EXPECT_EQ(p->back().at("params").at("n").as_int64(), 199);
    const auto& last = p->back().as_object();
    EXPECT_EQ(last.at("endpoint").as_string(), ("/199" + huge).substr(0, metrics::kMaxAPICallSampleText));
    EXPECT_EQ(last.at("user_name").as_string().size(), metrics::kMaxAPICallSampleText);
    // A cut at exactly kMaxAPICallSampleText bytes would keep the first of the two bytes of "é"
    // and leave invalid UTF-8. The whole character goes instead, so the text ends one byte short
    // of the maximum.
    EXPECT_EQ(last.at("http_method").as_string(), std::string(metrics::kMaxAPICallSampleText - 1, 'a'));
    const auto& params = last.at("params").as_object();
    // Parameter names are cut like their values: the megabyte key is found under its shortened
    // form, and the short "n" stays beside it.
    ASSERT_EQ(params.size(), 2u);
    const std::string cut(metrics::kMaxAPICallSampleText, 'x');
    EXPECT_EQ(params.at(cut).as_string(), cut);
}

TEST(CleanerStat, CyclesCarryTheirDeletionsAndTimesAndArePaidOutOnce) {
    Identity id;
    auto clock = std::make_shared<vqtest::FakeClock>(kT0);
    metrics::CleanerStat stat(clock, id.env);
    EXPECT_TRUE(stat.Payload()->empty());

    // The first cycle deletes nothing and is still reported, with a deleted count of 0.
    // FinishCycle returns the length of the cycle in seconds, here 7.
    stat.StartCycle();
    clock->Advance(7s);
    EXPECT_EQ(stat.FinishCycle(), 7);
    stat.StartCycle();
    // Add accumulates within the running cycle, so 3 and 4 are reported as 7. StartCycle has begun
    // a new count, and nothing carries over from the cycle before.
    stat.Add(3);
    stat.Add(4);
    clock->Advance(2s);
    EXPECT_EQ(stat.FinishCycle(), 2);

    auto p = stat.Payload();
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ(encode((*p)[0]), R"({"tq_ver":")" + kVersion +
                                   R"(","server_id":"srv-1","vrid":"vrid-1","deleted":0,"start_timestamp":1700000000,)"
                                   R"("end_timestamp":1700000007})");
    EXPECT_EQ((*p)[1].at("deleted").as_int64(), 7);
    EXPECT_EQ((*p)[1].at("start_timestamp").as_int64(), 1700000007);
    EXPECT_TRUE(stat.Payload()->empty());
}

TEST(CleanerStat, CyclesNobodyTakesAreBoundedTheOldestGo) {
    Identity id;
    auto clock = std::make_shared<vqtest::FakeClock>(kT0);
    metrics::CleanerStat stat(clock, id.env);
    // Each cycle lasts one second and starts where the last one ended, so a start time gives the
    // cycle's index. Five more than the maximum are made, which pushes out those starting at
    // seconds 0 to 4. The first one kept starts at 1700000005.
    for (size_t i = 0; i < metrics::kMaxCleanerCycles + 5; ++i) {
        stat.StartCycle();
        clock->Advance(1s);
        stat.FinishCycle();
    }
    auto p = stat.Payload();
    ASSERT_EQ(p->size(), metrics::kMaxCleanerCycles);
    EXPECT_EQ(p->front().at("start_timestamp").as_int64(), 1700000005);
    EXPECT_EQ(p->back().at("end_timestamp").as_int64(), 1700000000 + int64_t(metrics::kMaxCleanerCycles) + 5);
}

TEST(StoredDateTime, ReadsTheStoredFormsAndRefusesOthers) {
    // All accepted texts name the same second, 800 s before kT0, in different spellings. The
    // refused ones are a date without a time, an offset other than zero, a day that does not exist
    // and plain garbage.
    struct Case {
        std::string text;
        int64_t seconds;  // -1: refused
    } cases[] = {
        {"2023-11-14 22:00:00", 1699999200},
        {"2023-11-14T22:00:00Z", 1699999200},
        {"2023-11-14 22:00:00+00:00", 1699999200},
        {"2023-11-14 22:00:00.250", 1699999200},
        {"2023-11-14", -1},
        {"2023-11-14 22:00:00+02:00", -1},
        {"2023-02-30 22:00:00", -1},
        {"garbage-at-all-here", -1},
    };
    for (const auto& c : cases) {
        auto t = vq::helpers::ParseStoredDateTime(c.text);
        if (c.seconds < 0) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
        // The form with ".250" may keep its fraction in the parsed value, so the time is floored
        // to seconds before it is compared.
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count(), c.seconds) << c.text;
        // Formatting gives one canonical form without "T", zone or fraction, whatever spelling was
        // read. A single literal is enough because every accepted case is the same moment.
        EXPECT_EQ(vq::helpers::FormatStoredDateTime(*t), "2023-11-14 22:00:00");
    }
}

class ScriptTrackingTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // database that failed to open.
    void SetUp() override { ASSERT_TRUE(service.Init(dir.path())); }
    vq::db::sql::DB& am() { return *service.AMDB(); }
    // Inserts n hourly rows, newest first. Row i gets the hour from + (n - 1 - i) * 3600,
    // ham_count i and spam_count 2 * i. For n = 3 the rows lie at +2 h, +1 h and +0 h with ham
    // counts 0, 1 and 2, so the oldest row has the highest counts. n must be at least 1, because
    // the first row of the recursion is inserted in any case.
    void addRows(int n, int64_t from = 1700000000) {
        vq::db::testing::Exec(am(),
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(n - 1) +
                                  ") INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name, "
                                  "ham_count, spam_count) SELECT strftime('%Y-%m-%d %H:%M:%S', " +
                                  std::to_string(from) + " + (" + std::to_string(n - 1) +
                                  " - i) * 3600, 'unixepoch'), 'acc', '/s.php', i, 2 * i FROM n");
    }
    int64_t pushed() { return vq::db::testing::Int(am(), "SELECT COUNT(*) FROM script_message_tracking_hourly WHERE pushed = 1"); }

    // The folder is declared before the service so that it is destroyed after it: the databases
    // are released before their directory goes away.
    ScratchDir dir;
    vq::db::testing::Service service;
};

TEST_F(ScriptTrackingTest, FifteenHundredRowsGoAsTheOldestThousandThenTheRestEachMarkedPushed) {
    Identity id;
    addRows(1500);
    metrics::ScriptTrackingStat stat(service.AM(), id.env);
    auto first = stat.Payload();
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_EQ(first->size(), 1000u);
    // The rows are already marked when Payload returns, and only those in the batch. The other 500
    // must stay unmarked or the next call would miss them.
    EXPECT_EQ(pushed(), 1000);
    // Rows were written newest first: the payload still runs from the oldest hour.
    EXPECT_EQ(encode((*first)[0]), R"({"ve_ver":")" + kVersion +
                                       R"(","server_id":"srv-1","vrid":"vrid-1","script_path":"/s.php","account_name":"acc",)"
                                       R"("spam_count":2998,"ham_count":1499,"aggregated_dt":1700000000})");
    // The last row of the batch is 999 hours after the first. The next batch starts at hour 1000,
    // so nothing is skipped or sent twice at the border.
    EXPECT_EQ((*first)[999].at("aggregated_dt").as_int64(), 1700000000 + 999 * 3600);

    auto second = stat.Payload();
    ASSERT_EQ(second->size(), 500u);
    EXPECT_EQ((*second)[0].at("aggregated_dt").as_int64(), 1700000000 + 1000 * 3600);
    EXPECT_EQ(pushed(), 1500);
    EXPECT_TRUE(stat.Payload()->empty());
}

TEST_F(ScriptTrackingTest, TheVridStillUnreadIsSentAsUninitialized) {
    Identity id(false);
    // One row is enough: a missing vrid does not hold the record back, it only changes what is
    // sent in that field.
    addRows(1);
    auto p = metrics::ScriptTrackingStat(service.AM(), id.env).Payload();
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].at("vrid").as_string(), "uninitialized");
}

TEST_F(ScriptTrackingTest, AnUnreadableHourFailsThePayloadAndMarksNothing) {
    Identity id;
    addRows(2);
    // The text cannot be parsed as a date, and the row counts as unpushed although the insert does
    // not set that column. The two good rows beside it must not be sent or marked either.
    vq::db::testing::Exec(am(), "INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name) "
                                "VALUES ('1999-99-99 xx', 'a', 's')");
    auto p = metrics::ScriptTrackingStat(service.AM(), id.env).Payload();
    ASSERT_FALSE(p);
    // Finding the text at position 0 with rfind is a prefix check. What follows the last colon is
    // the parser's own message and is left open.
    EXPECT_EQ(p.error().Message().rfind("failed to get unpushed script tracking records: failed to parse datetime 1999-99-99 xx: ", 0), 0u)
        << p.error().Message();
    EXPECT_EQ(pushed(), 0);
}

TEST_F(ScriptTrackingTest, AFailedMarkRollsBackAndTheSameRowsComeAgain) {
    Identity id;
    addRows(3);
    // The trigger refuses the update of the row with ham_count 1, the middle one of three by hour.
    // Marks made for other rows in the same call have to be undone, which the count of 0 below
    // checks.
    vq::db::testing::Exec(am(), "CREATE TRIGGER refuse BEFORE UPDATE ON script_message_tracking_hourly "
                                "WHEN NEW.ham_count = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    metrics::ScriptTrackingStat stat(service.AM(), id.env);
    auto p = stat.Payload();
    ASSERT_FALSE(p);
    // The double slash is no slip: the message joins the account "acc" and the script "/s.php"
    // with a slash of its own.
    EXPECT_EQ(p.error().Message().rfind("failed to mark script tracking records as pushed: failed to mark record as pushed for acc//s.php: ", 0), 0u)
        << p.error().Message();
    EXPECT_EQ(pushed(), 0);
    // Once the obstacle is gone, the same source object delivers all three rows, so the failed
    // call left no transaction open and lost no record.
    vq::db::testing::Exec(am(), "DROP TRIGGER refuse");
    EXPECT_EQ(stat.Payload()->size(), 3u);
    EXPECT_EQ(pushed(), 3);
}

using vqtest::ScriptedRspamd;

TEST(RspamdStat, SendsOneSampleUnlessBothCountersAreZero) {
    Identity id;
    auto client = std::make_shared<ScriptedRspamd>();
    int made = 0;
    // The factory counts its calls. The count of 1 at the end shows that the client is kept across
    // three payloads, the failed one included.
    metrics::RspamdStat stat([&] { ++made; return client; }, id.env);
    EXPECT_TRUE(stat.Payload()->empty());
    ASSERT_TRUE(client->outgoingDeadline);
    // The outgoing request gets a deadline of its own. Comparing with 110 s leaves room for the
    // time the test itself takes.
    EXPECT_GT(*client->outgoingDeadline - vq::core::SteadyClock::now(), 110s);

    // A single non-zero counter is enough for a sample. The counters still at zero are sent with
    // it.
    client->outgoing.Reject = 3;
    auto p = stat.Payload();
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ(encode((*p)[0]), R"({"tq_ver":")" + kVersion +
                                   R"(","ctimestamp":0,"server_id":"srv-1","vrid":"vrid-1","no_action":0,"reject":3,)"
                                   R"("add_header":0,"greylist":0,"rewrite_subject":0,"soft_reject":0,"uptime":0})");
    client->fail = true;
    auto f = stat.Payload();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "failed to get rspamd out_stat response: dial unix: refused");
    EXPECT_EQ(made, 1);
}

TEST(RspamdIncomingStat, AlwaysOneListAndNonEmptyListsAreOfferedForStorage) {
    Identity id;
    auto client = std::make_shared<ScriptedRspamd>();
    // Room for one list only, so that the second non-empty payload meets a full queue.
    auto queue = std::make_shared<metrics::IncomingStatQueue>(1);
    metrics::RspamdIncomingStat stat([&] { return client; }, id.env);
    stat.setStatChan(queue);

    auto empty = stat.Payload();
    ASSERT_TRUE(empty);
    // The outer array holds one list even when that list is empty, unlike the outgoing source,
    // which sends nothing. The empty list is not offered to the queue.
    EXPECT_EQ(encode(*empty), "[[]]");
    EXPECT_FALSE(client->incomingHadDeadline);
    EXPECT_EQ(queue->Pending(), 0u);

    // Accounts and their domains are flattened into one entry per pair: two for the first account
    // and one for the second give 3. The numbers are reject and then no_action, so {"x.org", 2, 5}
    // becomes reject 2 and no_action 5.
    client->incoming = {{"a@x.org", {{"x.org", 2, 5}, {"y.org", 0, 1}}}, {"b@z.org", {{"z.org", 4, 0}}}};
    auto p = stat.Payload();
    ASSERT_EQ(p->size(), 1u);
    const auto& list = (*p)[0].as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(encode(list[0]), R"({"tq_ver":")" + kVersion +
                                   R"(","server_id":"srv-1","vrid":"vrid-1","account_name":"a@x.org","domain_name":"x.org",)"
                                   R"("reject":2,"no_action":5})");
    EXPECT_EQ(list[2].at("domain_name").as_string(), "z.org");
    ASSERT_EQ(queue->Pending(), 1u);
    // The queue is full: the payload still comes at once and this list is not stored.
    EXPECT_EQ(stat.Payload()->size(), 1u);
    // The queue gives back the list from the earlier payload as a flat list of the same three
    // entries.
    auto stored = queue->Pop();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 3u);

    client->fail = true;
    auto f = stat.Payload();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "failed to build rspamd stat request: dial unix: refused");
}
