// The identity headers sent by a caller, against the built service's call statistics: on the
// filter's routes, which identify nobody, and on the version and health routes, a forged
// "tq-defined-user-uid" (with the role and the way of authentication beside it) never becomes
// the user name of the call's sample, which a loopback receiver standing in for the statistics
// server collects; a route that identifies its caller carries the identified name.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "apiserver/support.h"
#include "peers/http_peer.h"
#include "rspamd/fake_http_server.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
namespace json = boost::json;
using vqtest::HttpRequest;
using vqtest::WriteFile;

namespace {

// Runs the built binary against a config that sends its statistics to an HTTP receiver inside the
// test. A table of requests, each with the forged headers added, goes out over loopback TCP or the
// unix socket. Each request carries its row number in the query, so a sample can be matched to its
// row whatever push it arrives in. The status is checked twice, once in the answer and once in the
// sample, and the user name only in the sample.
const std::string kPrefix = "/api/v2/send-message/";
const std::string kBase = "/quarantine/api/v1";

class ForgedIdentityTest : public ::testing::Test {
protected:
    // The files, the fake rspamd and the ports must exist before the config is written, because
    // their paths and numbers go into its text. The service itself is started later, by the test
    // body.
    void SetUp() override {
        d = dir.path();
        ::chmod(d.c_str(), 0755);
        WriteFile(d + "/vrid", "vrid-1\n");
        WriteFile(d + "/vrid-token", "tok-1\n");
        WriteFile(d + "/server.json", R"({"id": "srv-1"})");
        WriteFile(d + "/incoming.json", R"({"state": "disabled"})");
        rspamd = std::make_unique<vqtest::FakeHttpServer>(d + "/rspamd.sock");
        rspamd->Reply("/ve/out_stat", {200, R"({"no_action": 0, "reject": 0})"});
        // The number is fixed here because the config tells the service to listen on it and the
        // test later dials the same one.
        tcpPort = apitest::FreeLoopbackPort();
        // With a push interval of one second, the samples have many chances to arrive within the
        // 20 seconds the test waits for them.
        WriteFile(d + "/c.yaml",
                  "logger:\n  outputpaths: [" + d + "/service.log]\n"
                  "storage:\n  rootdir: " + d + "/storage\n  quarantineindexname: q.db\n  activitymonitorindexname: am.db\n"
                  "cleaner:\n  rootdir: " + d + "/storage\n  ttlhours: 24\n  interval: 1h\n"
                  "server:\n  apiversion: v1\n  address: 127.0.0.1:" + std::to_string(tcpPort) +
                  "\n  socketaddress: " + d + "/api.sock\n  rspamdtoken: " + apitest::kFilterToken + "\n"
                  "mta:\n  exim:\n    binary: /bin/true\n"
                  "stat:\n  pushinterval: 1s\n  statserver: 127.0.0.1:" + std::to_string(receiver.Port()) +
                  "\n  insecure: true\n  rspamdctladdress: http://localhost\n  rspamdsocketaddress: " + rspamd->path() +
                  "\n"
                  "environment:\n  serverrecordfile: " + d + "/server.json\n  vridfile: " + d + "/vrid\n"
                  "  vridtokenfile: " + d + "/vrid-token\n  incomingconfigfile: " + d + "/incoming.json\n"
                  "  checkinterval: 1h\n");
    }

    // Every call sample the receiver got so far.
    std::vector<json::object> samples() {
        // The list is rebuilt from every request received since the start, so a second call
        // returns the earlier samples again along with the new ones.
        std::vector<json::object> out;
        for (auto& r : receiver.Requests()) {
            // The comparison is exact and comes before the parsing, so pushes to other targets may
            // have bodies of any shape.
            if (r.target != kPrefix + "VE_TQ_API_CALLS") continue;
            auto body = json::parse(r.body);
            // One push can hold several samples, so the payload array is flattened into a single
            // list. A missing "payload" throws and fails the test.
            for (auto& s : body.as_object().at("payload").as_array()) out.push_back(s.as_object());
        }
        return out;
    }

    vqtest::ScratchDir dir;
    std::string d;
    int tcpPort = 0;
    // As a member it is already constructed when SetUp runs, which is why its port can be written
    // into the config. It answers every push with 200.
    vqtest::HttpPeer receiver{{}, [](const HttpRequest&) {
                                  vqtest::HttpReply r;
                                  r.status = 200;
                                  return r;
                              }};
    std::unique_ptr<vqtest::FakeHttpServer> rspamd;
};

TEST_F(ForgedIdentityTest, AForgedIdentityHeaderNeverNamesTheCallerOfASample) {
    // Both processes are needed: apiServer answers the requests and stat pushes the samples.
    vqtest::Proc p({VQ_BINARY, "run", "--config", d + "/c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "apiServer,stat"}});
    const std::string socket = d + "/api.sock";
    // Requests sent before the socket answers would fail for the wrong reason. These polls have no
    // "case" parameter, so any samples they leave are filtered out below.
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        return apitest::roundTrip(apitest::dialUnix(socket), apitest::request("GET", "/health")).status == 200;
    }, 20s)) << p.out << p.err;
    const std::string tcp = "127.0.0.1:" + std::to_string(tcpPort);
    // The user header comes twice, in different letter case and with different names, so a leak of
    // either value would show in the rows that expect an empty name.
    const std::vector<std::string> forged = {"tq-defined-user-uid: root", "TQ-Defined-User-Uid: alice",
                                             "tq-defined-role: admin", "tq-auth-via: jwt"};
    // The list is taken by value, so the row's own headers stay first and the forged ones follow;
    // with({}) sends the forged ones alone.
    auto with = [&](std::vector<std::string> headers) {
        headers.insert(headers.end(), forged.begin(), forged.end());
        return headers;
    };
    const std::string token = "Authorization: Bearer " + apitest::kFilterToken;
    struct Case {
        const char* name;
        bool overTCP;
        std::string method, path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string userName;  // what the sample must carry
    };
    // The save rows end at successive points: 406 without a token, 401 with a wrong one, 400 for
    // the content type and 500 for a body that is no stream. The sample is checked for each of
    // these endings, not only for answered calls.
    const std::vector<Case> cases = {
        {"save, no token", false, "POST", kBase + "/emails", with({"Content-Type: application/octet-stream"}), "x", 406, ""},
        {"save, wrong token", true, "POST", kBase + "/emails",
         with({"Authorization: Bearer wrong", "Content-Type: application/octet-stream"}), "x", 401, ""},
        {"save, wrong content type", false, "POST", kBase + "/emails", with({token, "Content-Type: text/plain"}), "x",
         400, ""},
        {"save, not a stream", true, "POST", kBase + "/emails", with({token, "Content-Type: application/octet-stream"}),
         "not a stream", 500, ""},
        {"verdict, no token", true, "POST", kBase + "/tessarin", with({}), "{}", 406, ""},
        {"verdict, wrong token", false, "POST", kBase + "/tessarin", with({"Authorization: Bearer wrong"}), "{}", 401,
         ""},
        {"verdict, not JSON", false, "POST", kBase + "/tessarin", with({token}), "{", 400, ""},
        {"version", true, "GET", kBase + "/version", with({}), "", 200, ""},
        {"health", false, "GET", "/health", with({}), "", 200, ""},
        // Routes that identify their caller: the identified name, or none.
        {"admin route, root on the socket", false, "GET", kBase + "/unix-users", with({}), "", 200, "root"},
        {"admin route, tcp without a token", true, "GET", kBase + "/unix-users", with({}), "", 401, ""},
    };
    // Used only in the failure message, to tell how many samples came after the table began.
    const size_t before = samples().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On the unix socket the peer is the test process itself, so the row that expects "root"
        // needs the tests to run as uid 0.
        int fd = c.overTCP ? apitest::dialTCP(tcp) : apitest::dialUnix(socket);
        // The loop variable is a reference into the vector, so the pointer difference is the row's
        // index: the first row sends "?case=0", the fourth "?case=3". A copy would break this.
        EXPECT_EQ(apitest::roundTrip(fd, apitest::request(c.method, c.path + "?case=" + std::to_string(&c - &cases[0]),
                                                          c.headers, c.body))
                      .status,
                  c.status);
    }
    std::vector<json::object> got;
    // The samples may be spread over several pushes. The list is cleared on each try because
    // samples() starts again from the beginning; without that, repeats would reach the expected
    // count too early.
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        got.clear();
        // The type is checked first, since as_object() throws on a value that is not an object.
        for (auto& s : samples())
            if (s.at("params").is_object() && s.at("params").as_object().contains("case")) got.push_back(s);
        return got.size() >= cases.size();
    }, 20s)) << "samples: " << samples().size() - before;
    for (const auto& s : got) {
        // The index comes back as text from the query and is checked against the table before it
        // is used to look up the row.
        size_t i = std::stoul(std::string(s.at("params").at("case").as_string()));
        ASSERT_LT(i, cases.size());
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(s.at("user_name").as_string(), cases[i].userName);
        EXPECT_EQ(s.at("status_code").as_int64(), cases[i].status);
    }
    // The service must also stop cleanly: SIGTERM has to end it with status 0 within 30 seconds.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s).status, 0);
}

}  // namespace
