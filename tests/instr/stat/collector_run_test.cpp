// The collector and its sources in the built binary: a loopback receiver stands in for the
// statistics server (plain HTTP through stat.insecure), a fake rspamd controller on a unix
// socket answers the counters, and the identity files lie in a scratch folder.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "apiserver/support.h"
#include "db/dbutil.h"
#include "peers/http_peer.h"
#include "peers/peers.h"
#include "rspamd/fake_http_server.h"
#include "support/proc.h"
#include "support/scratch.h"
#include "version/version.h"

using namespace std::chrono_literals;
namespace json = boost::json;
using vqtest::HttpRequest;
using vqtest::ScratchDir;
using vqtest::WriteFile;

namespace {

const std::string kBin = VQ_BINARY;
// The value is distinctive enough to search for: the end of the test looks for it in the program's
// output, where it must not appear.
const std::string kToken = "tok-SECRET-e2e-77";
const std::string kPrefix = "/api/v2/send-message/";

// boost::json keeps an object's keys in insertion order, so comparing this list checks the order
// of the fields as well as their names.
std::vector<std::string> keysOf(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

// Each test gets its own folder, receiver and rspamd socket. The receiver is a member and is
// already listening when SetUp runs, which is why its port can go into the configuration.
class CollectorRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        d = dir.path();
        ::chmod(d.c_str(), 0755);
        WriteFile(d + "/vrid", "vrid-9\n");
        // The trailing newline is deliberate input: the x-auth header is later compared with the
        // bare token, so the program has to trim it.
        WriteFile(d + "/vrid-token", kToken + "\n");
        WriteFile(d + "/server.json", R"({"id": "srv-9"})");
        WriteFile(d + "/incoming.json", R"({"state": "enabled"})");
        // The fake has to exist before the configuration is written, because its socket path is
        // put into that text.
        rspamd = std::make_unique<vqtest::FakeHttpServer>(d + "/rspamd.sock");
        // Both counters are zero, which is the case where the source has nothing to report and no
        // post may be made.
        rspamd->Reply("/ve/out_stat", {200, R"({"no_action": 0, "reject": 0})"});
        // One account with two domains: it should arrive as a single payload entry that holds two
        // samples, one for each domain.
        rspamd->Reply("/ve/in_stat",
                      {200, R"([{"account": "a@x.org", "domains": [{"domain": "x.org", "reject": 2, "no_action": 5},)"
                            R"({"domain": "y.org", "reject": 0, "no_action": 1}]}])"});
        // The push interval of 2 s keeps the test short, while the identity check interval of 1h
        // leaves the files as they were read at start. Port 0 lets the system pick a free TCP
        // port; the test itself talks to the unix socket.
        WriteFile(d + "/c.yaml",
                  "storage:\n  rootdir: " + d + "/storage\n  quarantineindexname: q.db\n  activitymonitorindexname: am.db\n"
                  "cleaner:\n  rootdir: " + d + "/storage\n  ttlhours: 24\n  interval: 1h\n"
                  "server:\n  apiversion: v1\n  address: 127.0.0.1:0\n  socketaddress: " + d + "/api.sock\n"
                  "mta:\n  exim:\n    binary: /bin/true\n"
                  "stat:\n  pushinterval: 2s\n  statserver: 127.0.0.1:" + std::to_string(receiver.Port()) +
                  "\n  insecure: true\n  rspamdctladdress: http://localhost\n  rspamdsocketaddress: " + rspamd->path() +
                  "\n"
                  "environment:\n  serverrecordfile: " + d + "/server.json\n  vridfile: " + d + "/vrid\n"
                  "  vridtokenfile: " + d + "/vrid-token\n  incomingconfigfile: " + d + "/incoming.json\n"
                  "  checkinterval: 1h\n");
    }

    // Selects by the exact request path and keeps the order of the receiver's list, so index 0 is
    // the earliest post for that method.
    std::vector<HttpRequest> posted(const std::string& method) {
        std::vector<HttpRequest> out;
        for (auto& r : receiver.Requests())
            if (r.target == kPrefix + method) out.push_back(r);
        return out;
    }
    // Waits for at least n posts and not exactly n, because the collector goes on pushing every 2
    // s while the test looks.
    bool waitForPosts(const std::string& method, size_t n, std::chrono::milliseconds timeout = 20s) {
        return vqtest::WaitUntil([&] { return posted(method).size() >= n; }, timeout);
    }
    // The method is named twice, in the path and in the body, and both must agree. A body that is
    // not JSON, or lacks one of the keys, throws and so fails the test.
    static json::array payloadOf(const HttpRequest& r) {
        auto v = json::parse(r.body).as_object();
        EXPECT_EQ(v.at("method").as_string(), r.target.substr(kPrefix.size()));
        return v.at("payload").as_array();
    }

    ScratchDir dir;
    std::string d;
    vqtest::HttpPeer receiver{{}, [](const HttpRequest&) {
                                  vqtest::HttpReply r;
                                  r.status = 200;
                                  return r;
                              }};
    std::unique_ptr<vqtest::FakeHttpServer> rspamd;
};

TEST_F(CollectorRunTest, PushesTheSourcesToTheReceiverAndTheLastCollectionAtStop) {
    // A first start migrates the databases; the script rows are written in between.
    {
        vqtest::Proc p({kBin, "run", "--config", d + "/c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
        ASSERT_TRUE(p.WaitForOutput("quarantine is starting"));
        p.Signal(SIGTERM);
        // The process must be gone before the database is opened below, so that the rows are
        // written with no other process using it.
        ASSERT_EQ(p.Wait().status, 0);
    }
    {
        // Row i lies i hours after 1700000000 and has ham_count i, so the count shows which row a
        // sample came from. All 1,500 rows start with pushed = 0.
        auto am = vq::db::testing::OpenFile(d + "/storage/am.db");
        vq::db::testing::Exec(*am,
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499) "
                              "INSERT INTO script_message_tracking_hourly (datetime, account_name, script_name, "
                              "ham_count, spam_count, pushed) SELECT strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i * 3600, "
                              "'unixepoch'), 'acc@x.org', '/home/acc/s.php', i, 1, 0 FROM n");
        ASSERT_EQ(vq::db::testing::Int(*am, "SELECT COUNT(*) FROM script_message_tracking_hourly WHERE pushed = 0"), 1500);
    }

    vqtest::Proc p({kBin, "run", "--config", d + "/c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "apiServer,stat"}});
    ASSERT_TRUE(p.WaitForOutput("start statistic collector"));
    // The collector's log line says nothing about the API server, so the socket is dialled until
    // it accepts. These probes send no request and leave no sample: the first payload below holds
    // just the three real calls.
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        int fd = apitest::dialUnix(d + "/api.sock");
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }, 20s));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(apitest::roundTrip(apitest::dialUnix(d + "/api.sock"), apitest::request("GET", "/health?b=2&a=1&a=3")).status,
                  200);

    // The three calls are collected as one payload, so a single post is enough to wait for.
    ASSERT_TRUE(waitForPosts("VE_TQ_API_CALLS", 1));
    auto calls = posted("VE_TQ_API_CALLS");
    EXPECT_EQ(calls[0].headers["x-auth"], kToken);
    auto samples = payloadOf(calls[0]);
    ASSERT_EQ(samples.size(), 3u) << calls[0].body;
    const std::vector<std::string> keys = {"ve_ver", "tq_ver", "ctimestamp", "server_id", "vrid", "endpoint",
                                           "user_name", "http_method", "status_code", "params", "duration"};
    for (const auto& s : samples) {
        const auto& o = s.as_object();
        EXPECT_EQ(keysOf(o), keys);
        EXPECT_EQ(o.at("server_id").as_string(), "srv-9");
        EXPECT_EQ(o.at("vrid").as_string(), "vrid-9");
        EXPECT_EQ(o.at("endpoint").as_string(), "/health");
        EXPECT_EQ(o.at("http_method").as_string(), "GET");
        EXPECT_EQ(o.at("status_code").as_int64(), 200);
        // Repeated query parameters are joined with a comma and the names come out sorted:
        // b=2&a=1&a=3 becomes a = "1,3" and b = "2".
        EXPECT_EQ(json::serialize(o.at("params")), R"({"a":"1,3","b":"2"})");
    }

    // 1,000 rows at one push, the other 500 at the next; every row marked afterwards.
    ASSERT_TRUE(waitForPosts("VE_TQ_SCRIPT_MESSAGE_TRACKING_STAT", 2));
    auto scripts = posted("VE_TQ_SCRIPT_MESSAGE_TRACKING_STAT");
    auto first = payloadOf(scripts[0]), second = payloadOf(scripts[1]);
    ASSERT_EQ(first.size(), 1000u);
    ASSERT_EQ(second.size(), 500u);
    // Comparing the serialized text pins the order of the fields and the number types too. The
    // date was stored as UTC text and must come back as the same Unix time, 1700000000.
    EXPECT_EQ(json::serialize(first[0]),
              R"({"ve_ver":")" + std::string(vq::version::Version) +
                  R"(","server_id":"srv-9","vrid":"vrid-9","script_path":"/home/acc/s.php","account_name":"acc@x.org",)"
                  R"("spam_count":1,"ham_count":0,"aggregated_dt":1700000000})");
    // The first payload took rows 0 to 999, so the second has to begin with the row whose
    // ham_count is 1000. A repeated or skipped row would show here.
    EXPECT_EQ(second[0].at("ham_count").as_int64(), 1000);
    {
        auto am = vq::db::testing::OpenFile(d + "/storage/am.db");
        EXPECT_EQ(vq::db::testing::Int(*am, "SELECT COUNT(*) FROM script_message_tracking_hourly WHERE pushed = 1"), 1500);
    }

    // Incoming filtration is enabled at start: the counts are sent and saved.
    ASSERT_TRUE(waitForPosts("VE_TQ_RSPAMD_INCOMING_STAT", 1));
    auto incoming = payloadOf(posted("VE_TQ_RSPAMD_INCOMING_STAT")[0]);
    ASSERT_EQ(incoming.size(), 1u);
    // The payload is an array of arrays: the outer entry stands for the account, the inner ones
    // for x.org and y.org.
    ASSERT_EQ(incoming[0].as_array().size(), 2u);
    EXPECT_EQ(keysOf(incoming[0].as_array()[0].as_object()),
              (std::vector<std::string>{"tq_ver", "server_id", "vrid", "account_name", "domain_name", "reject", "no_action"}));
    auto q = vq::db::testing::OpenFile(d + "/storage/q.db");
    // The counts are stored apart from the push, so the row may appear later than the post. Every
    // further collection can add the same counts again, hence at least one row and not exactly
    // one.
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        return vq::db::testing::Int(*q, "SELECT COUNT(*) FROM incoming_statistics WHERE domain_name = 'x.org' "
                                        "AND account_name = 'a@x.org' AND reject = 2 AND no_action = 5") >= 1;
    }, 10s));
    // rspamd's outgoing counters are both 0: nothing is sent for them.
    EXPECT_TRUE(posted("VE_TQ_RSPAMD_STAT").empty());

    // A call just before the stop reaches the receiver with the last collection.
    const size_t before = posted("VE_TQ_API_CALLS").size();
    EXPECT_EQ(apitest::roundTrip(apitest::dialUnix(d + "/api.sock"), apitest::request("GET", "/health")).status, 200);
    const auto stopAt = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    // The wait allows 30 s although the stop must take less than 10 s, so a slow stop fails the
    // check below with its real duration measured.
    auto r = p.Wait(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
    EXPECT_EQ(r.status, 0) << r.out;
    auto after = posted("VE_TQ_API_CALLS");
    ASSERT_EQ(after.size(), before + 1) << r.out;
    EXPECT_EQ(payloadOf(after.back()).size(), 1u);
    EXPECT_NE(r.out.find("context is done, collector stopped"), std::string::npos) << r.out;
    // The token did reach the receiver in a header, yet neither output stream may contain it.
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
}

}  // namespace
