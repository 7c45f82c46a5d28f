// The filter switch, the incoming statistics and the incoming state routes, with the server in
// this process: the real rspamd client against a fake plugin endpoint on a unix socket, and
// doubles for the statistics store and the incoming-filtration config.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "apiserver/small_routes.h"
#include "apiserver/support.h"
#include "db/dbutil.h"
#include "instr/sentry/fake_sentry.h"
#include "instr/sentry/sentry.h"
#include "peers/http_peer.h"
#include "peers/peers.h"
#include "support/fake_config_manager.h"
#include "support/proc.h"
#include "support/recorder.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
namespace json = boost::json;
namespace api = vq::apiserver;
using vq::core::Error;

namespace {

const std::string kPluginPath = "/plugins/ve/attachment_filter";

// The suite's rspamd plugin as far as the switch goes: POST stores it, GET gives it back.
class FakePlugin {
public:
    // The handler captures this and locks mu_, so peer_ has to be built after the mutex and the
    // fields answer() uses. Being declared last gives that order too.
    explicit FakePlugin(std::string socket)
        : peer_({.unixPath = std::move(socket)}, [this](const vqtest::HttpRequest& req) { return answer(req); }) {}

    const std::string& path() const { return peer_.path(); }
    std::vector<vqtest::HttpRequest> requests() const { return peer_.Requests(); }
    // Changes the switch behind the server's back: no HTTP request is made, so neither requests()
    // nor the POST count moves.
    void set(bool allow) {
        std::lock_guard lk(mu_);
        allow_ = allow;
    }
    // The failure stays in force for later GET and POST requests alike. While it lasts a POST
    // leaves allow_ as it was.
    void failWith(int status, std::string body) {
        std::lock_guard lk(mu_);
        failStatus_ = status;
        failBody_ = std::move(body);
    }

private:
    // The path is checked first, so a request to a wrong path gets 404 even while a failure is
    // set. The lock covers the whole answer because the test thread changes the same fields
    // through set() and failWith().
    vqtest::HttpReply answer(const vqtest::HttpRequest& req) {
        std::lock_guard lk(mu_);
        if (req.target != kPluginPath) return {404, "404 page not found\n"};
        if (failStatus_) return {failStatus_, failBody_};
        if (req.method == "POST") {
            allow_ = json::parse(req.body).at("allow_windows_executable_attachments").as_bool();
            return {200, "{\"success\":true}"};
        }
        return {200, std::string("{\"allow_windows_executable_attachments\":") + (allow_ ? "true" : "false") + "}"};
    }

    std::mutex mu_;
    bool allow_ = false;
    // Zero means no failure is set and requests are answered normally.
    int failStatus_ = 0;
    std::string failBody_;
    vqtest::HttpPeer peer_;  // last: its threads stop before the members above go
};

// The arguments of one call to the store. account is empty for the server-wide route and holds the
// name from the path for the account route.
struct StatsCall {
    int days = 0;
    bool withDomains = false, withAccounts = false;
    std::optional<std::string> account;
};

// The statistics store: records each call and answers one day, or fails.
class FakeStats {
public:
    // The returned function keeps a pointer to this object, so the double must outlive the server
    // that was given it. The fixture ensures that by declaring stats before server.
    api::DailyStatsReader reader() {
        return [this](int days, bool withDomains, bool withAccounts, const std::optional<std::string>& account)
                   -> vq::core::Result<std::vector<vq::models::DailyStats>> {
            // Recorded before the failure check, so a call that is about to fail shows up in
            // calls() as well.
            calls_.Add({days, withDomains, withAccounts, account});
            std::lock_guard lk(mu_);
            if (fail_) return vq::core::Fail(*fail_);
            vq::models::DailyStats d;
            d.Date = 1700006400;
            d.RejectCount = 1;
            d.NoActionCount = 2;
            // The total is the sum of the two counts, 1 + 2 = 3. The account and domain rows below
            // repeat the same split, so the day is consistent in itself. Each list is filled only
            // when its flag is set, which lets a test see the flag in the reply.
            d.Total = 3;
            if (withAccounts) d.Accounts.push_back({"alice", 3, 2, 1});
            if (withDomains) d.Domains.push_back({"example.com", 3, 2, 1});
            return std::vector<vq::models::DailyStats>{d};
        };
    }
    void failWith(Error e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }
    std::vector<StatsCall> calls() { return calls_.All(); }

private:
    std::mutex mu_;
    vqtest::Recorder<StatsCall> calls_;
    std::optional<Error> fail_;
};

// Every unix peer is alice, whatever its uid.
struct AliceProvider : vq::users::UserProvider {
    // The connection is ignored, so a request over the unix socket is attributed to alice even
    // when the test process runs as root.
    vq::core::Result<std::string> LookupUser(const vq::users::UnixConn*) const override { return std::string("alice"); }
};

class SmallRoutesTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // Builds the server on the fixture's doubles. A test may call it again to swap the user
    // provider, the incoming config or the rspamd address. A null incomingConfig falls back to the
    // fixture's double. The plugin and the statistics double are kept across restarts, so their
    // recorded requests and calls add up over the whole test.
    void start(std::shared_ptr<vq::users::UserProvider> provider = nullptr,
               std::shared_ptr<vq::models::incoming::ConfigManager> incomingConfig = nullptr,
               const std::string& rspamdAddress = "http://localhost") {
        // The old server is destroyed before its successor is built, so the two do not run side by
        // side.
        server.reset();
        api::ServerDeps deps;
        deps.rspamdClient = std::make_shared<vq::rspamd::client>(rspamdAddress, plugin.path(), vq::helpers::DefaultHTTPClient());
        deps.dailyStats = stats.reader();
        deps.incomingConfig = incomingConfig ? std::move(incomingConfig) : incoming;
        deps.userProvider = std::move(provider);
        server = std::make_unique<apitest::RunningServer>(api::ServerSettings{}, deps);
    }

    // Over the socket, as the test's own (root) peer unless a provider says otherwise.
    apitest::Resp call(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
                       const std::string& body = "") {
        return server->overUnix(apitest::request(method, server->base() + target, headers, body));
    }
    // An empty content type sends no Content-Type header at all, which is how the case of a
    // missing header is produced.
    apitest::Resp put(const std::string& contentType, const std::string& body) {
        std::vector<std::string> h;
        if (!contentType.empty()) h.push_back("Content-Type: " + contentType);
        return call("PUT", "/settings", h, body);
    }
    // Puts the claims together as text, so user and role must need no JSON escaping. The expiry
    // lies 600 seconds ahead, long enough for the token to stay valid while a test runs.
    std::string bearer(const std::string& user, const std::string& role) {
        return "Authorization: Bearer " +
               apitest::token(apitest::kSecret, R"({"sub":")" + user + R"(","role":")" + role + R"(","exp":)" +
                                                    std::to_string(apitest::now() + 600) + "}");
    }
    static bool flagOf(const apitest::Resp& r) {
        return json::parse(r.body).at("allow_windows_executable_attachments").as_bool();
    }
    // Counts the POSTs that reached the plugin since the fixture was made, including those sent
    // through an earlier server of the same test. Reads are left out, so zero means that no
    // request tried to change the switch.
    size_t posts() {
        size_t n = 0;
        for (const auto& r : plugin.requests()) n += r.method == "POST";
        return n;
    }

    // The order of these members matters. They are destroyed from the bottom up: the server goes
    // first, then the doubles it calls into, and last the directory that holds the plugin's
    // socket.
    vqtest::ScratchDir dir;
    FakePlugin plugin{dir / "rspamd.sock"};
    FakeStats stats;
    std::shared_ptr<vq::testing::FakeConfigManager> incoming = std::make_shared<vq::testing::FakeConfigManager>();
    std::unique_ptr<apitest::RunningServer> server;
};

// Each case is followed through the whole path: the reply to the PUT, the request the plugin
// received, and then a GET that reads the value back from the plugin.
TEST_F(SmallRoutesTest, FilterSwitchIsReadAndChangedThroughEveryBodyKind) {
    const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // The cases pin how loosely the value is read. JSON keys match whatever their case, and other
    // members are ignored. The XML root may have any of the names used here, and spaces around the
    // value are dropped, so " 1 " is true. Escapes are decoded before the value is parsed:
    // "&#102;alse" becomes "false" and "%46ALSE" becomes "FALSE".
    struct Case {
        std::string contentType, body;
        bool want;
    } cases[] = {
        {"application/json", R"({"allow_windows_executable_attachments":true})", true},
        {"application/json; charset=utf-8", R"({"Allow_Windows_Executable_Attachments":false,"other":1})", false},
        {"text/javascript", R"({"allow_windows_executable_attachments":true})", true},
        {"application/xml",
         xmlHead + "<FilteringSettings><allow_windows_executable_attachments>false</allow_windows_executable_attachments>"
                   "</FilteringSettings>",
         false},
        {"text/xml", "<s>\n  <allow_windows_executable_attachments> 1 </allow_windows_executable_attachments>\n</s>",
         true},
        // A character reference is no entity of the document's own: it stands.
        {"text/xml; charset=utf-8",
         "<s><note>a &amp; b</note><allow_windows_executable_attachments>&#102;alse</allow_windows_executable_attachments></s>",
         false},
        {"application/x-www-form-urlencoded", "allow_windows_executable_attachments=true", true},
        {"application/x-www-form-urlencoded", "note=a+b&allow_windows_executable_attachments=%46ALSE", false},
        // Absent from the body: the switch goes off, as with an empty JSON object.
        {"application/json", "{}", false},
    };
    bool current = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType + " " + c.body);
        // The plugin starts from the opposite value, so a PUT that changed nothing would be caught
        // by the GET further down.
        plugin.set(!c.want);
        auto r = put(c.contentType, c.body);
        ASSERT_EQ(r.status, 200) << server->logText();
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(flagOf(r), c.want);
        auto reqs = plugin.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().method, "POST");
        // Whatever the kind of body, rspamd gets the same compact JSON, with the key in lower case
        // and a real boolean.
        EXPECT_EQ(reqs.back().body, std::string("{\"allow_windows_executable_attachments\":") + (c.want ? "true" : "false") + "}");

        auto got = call("GET", "/settings");
        ASSERT_EQ(got.status, 200);
        EXPECT_EQ(flagOf(got), c.want);
        current = c.want;
    }
    // Compares the raw text, because flagOf() parses the body and would miss a change in layout:
    // four spaces of indentation and no newline at the end. The last case leaves the switch off,
    // so the expected word is "false".
    EXPECT_EQ(call("GET", "/settings").body, std::string("{\n    \"allow_windows_executable_attachments\": ") +
                                                 (current ? "true" : "false") + "\n}");
}

// A refused body gives the client a bare status with no text. The reason goes to the log, and
// nothing is sent to rspamd.
TEST_F(SmallRoutesTest, FilterSwitchRefusesBodiesItCannotTake) {
    const std::string flag = "allow_windows_executable_attachments";
    // Refers to an entity x without declaring it. Used alone, the reference stays as text and
    // fails as a boolean; with a declaration put in front, the document is refused for the
    // declaration.
    const std::string inXml = "<s><" + flag + ">&x;</" + flag + "></s>";
    // It is the declaration that is refused, whether or not it is used. That is why the bare
    // document type and the entity declared inside the root fail too, although their value is a
    // plain "true".
    const std::string kNoDeclarations = "failed to interpret body: xml: document type declarations are not accepted";
    // The log writes the error as a JSON string, so a quote in the message appears there as a
    // backslash and a quote. The expected texts therefore contain both characters.
    struct Case {
        std::string name, contentType, body;
        int status;
        std::string logged;
    } cases[] = {
        {"JSON without a content type", "", R"({"allow_windows_executable_attachments":true})", 400,
         "failed to interpret body: unable to decode a body of content type \\\"\\\""},
        {"plain text", "text/plain", "true", 400, "failed to interpret body: unable to decode a body of content type"},
        {"cut-off JSON", "application/json", R"({"allow_windows_executable_attachments":)", 400,
         "failed to interpret body: unexpected end of JSON input"},
        {"JSON of the wrong type", "application/json", R"({"allow_windows_executable_attachments":"true"})", 400,
         "failed to interpret body: json: cannot unmarshal string"},
        {"empty XML", "application/xml", "", 400, "failed to interpret body: xml: Error=XML_ERROR_EMPTY_DOCUMENT"},
        {"XML that is no boolean", "text/xml", "<s><" + flag + ">yes</" + flag + "></s>", 400,
         "failed to interpret body: ParseBool: parsing \\\"yes\\\": invalid syntax"},
        {"an undefined entity stays unexpanded", "text/xml", inXml, 400,
         "failed to interpret body: ParseBool: parsing \\\"&x;\\\": invalid syntax"},
        {"an entity defined by the document", "text/xml",
         "<!DOCTYPE s [<!ENTITY x \"true\">]>" + inXml, 400, kNoDeclarations},
        {"an external entity", "application/xml",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + inXml, 400,
         kNoDeclarations},
        {"nested entities", "application/xml",
         "<!DOCTYPE s [<!ENTITY a \"true\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><s><" + flag + ">&b;</" + flag +
             "></s>",
         400, kNoDeclarations},
        {"a bare document type", "application/xml", "<!DOCTYPE s><s><" + flag + ">true</" + flag + "></s>", 400,
         kNoDeclarations},
        {"an entity declared inside the root", "application/xml",
         "<s><!ENTITY x \"true\"><" + flag + ">true</" + flag + "></s>", 400, kNoDeclarations},
        {"a value made of elements", "application/xml", "<s><" + flag + "><b/></" + flag + "></s>", 400,
         "failed to interpret body: xml: element <allow_windows_executable_attachments> holds elements instead of a value"},
        {"a broken form escape", "application/x-www-form-urlencoded", flag + "=%zz", 400,
         "failed to interpret body: invalid URL escape \\\"%zz\\\""},
        {"a form value that is no boolean", "application/x-www-form-urlencoded", flag + "=on", 400,
         "failed to interpret body: ParseBool: parsing \\\"on\\\": invalid syntax"},
        {"one byte over the cap", "application/json", std::string(api::kFilterSettingsBodyLimit + 1, ' '), 413,
         "failed to interpret body: request body larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = put(c.contentType, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.empty()) << r.body;
        EXPECT_THAT(server->logText(), HasSubstr(c.logged));
    }
    // Checked once after the loop, so it holds for all the cases together: each body is turned
    // down before the rspamd client is used.
    EXPECT_EQ(posts(), 0u) << "a refused body reached rspamd";

    // At the cap exactly the body is taken.
    std::string atCap = R"({"allow_windows_executable_attachments":true})";
    // Pads the JSON with trailing spaces, which are valid after the value, up to exactly 65536
    // bytes. With the 65537-byte case above, which gets 413, this fixes both sides of the limit.
    atCap.append(api::kFilterSettingsBodyLimit - atCap.size(), ' ');
    EXPECT_EQ(put("application/json", atCap).status, 200);
    EXPECT_EQ(posts(), 1u);
}

TEST_F(SmallRoutesTest, OversizedBodyIsRefusedBeforeItIsRead) {
    // Ten MiB announced and none sent: the answer comes without the server waiting for them.
    apitest::Conn conn(apitest::dialUnix(server->socket));
    ASSERT_TRUE(conn.ok());
    timeval tv{5, 0};  // a server that waits for the body fails here instead of hanging the test
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The announced length is 10 * 1024 * 1024 bytes, far above the cap, and the request ends
    // after its headers. The 413 can therefore come only from the Content-Length header.
    conn.send("PUT " + server->base() + "/settings HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: 10485760\r\n\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, 413);

    // A chunked body gives no length in advance: reading stops once it passes the cap.
    apitest::Conn chunked(apitest::dialUnix(server->socket));
    std::string head = "PUT " + server->base() + "/settings HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    // Two chunks of 32768 bytes make exactly the 65536 that are still allowed; the third takes the
    // body over the cap.
    std::string chunk(32 * 1024, ' ');
    std::string body;
    // Chunk sizes are written in hexadecimal, so each chunk starts with "8000".
    for (int i = 0; i < 3; ++i) body += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    // The closing zero-length chunk makes the message complete, so the refusal is due to its size
    // and not to a body that was cut off.
    chunked.send(head + body + "0\r\n\r\n");
    EXPECT_EQ(chunked.read().status, 413);
    EXPECT_EQ(posts(), 0u);
}

// The text in the plugin's "error" member ends up in the log together with the method, URL and
// status. The client sees an empty 500.
TEST_F(SmallRoutesTest, RspamdFailuresAnswer500WithTheirCause) {
    plugin.failWith(500, R"({"error":"plugin is not loaded"})");
    auto got = call("GET", "/settings");
    EXPECT_EQ(got.status, 500);
    EXPECT_TRUE(got.body.empty());
    auto put1 = put("application/json", R"({"allow_windows_executable_attachments":true})");
    EXPECT_EQ(put1.status, 500);
    std::string log = server->logText();
    EXPECT_THAT(log, HasSubstr("GET http://localhost/plugins/ve/attachment_filter request to rspamd finished with "
                               "status code 500, error: plugin is not loaded"));
    EXPECT_THAT(log, HasSubstr("POST http://localhost/plugins/ve/attachment_filter request to rspamd finished with "
                               "status code 500, error: plugin is not loaded"));
}

// Without the controller's URL base (stat.rspamdctladdress empty, as under make run) both
// routes answer 500 and log the request step's outer text with the empty setting as its cause;
// nothing reaches the plugin.
TEST_F(SmallRoutesTest, AnEmptyControllerAddressAnswers500NamingTheSetting) {
    // The two null arguments keep the default provider and the fixture's config double; just the
    // controller address changes. The plugin's socket is still there, so a request that did go out
    // would be recorded.
    start(nullptr, nullptr, "");
    auto got = call("GET", "/settings");
    EXPECT_EQ(got.status, 500);
    EXPECT_TRUE(got.body.empty());
    auto changed = put("application/json", R"({"allow_windows_executable_attachments":true})");
    EXPECT_EQ(changed.status, 500);
    EXPECT_TRUE(changed.body.empty());
    std::string log = server->logText();
    // The text must match the service's log message letter for letter, its spelling included.
    EXPECT_THAT(log, HasSubstr("faield to build GET request: stat.rspamdctladdress is empty: no rspamd controller URL"));
    EXPECT_THAT(log, HasSubstr("faield to build POST request: stat.rspamdctladdress is empty: no rspamd controller URL"));
    // The empty address has to be reported as such, not as a later complaint about the scheme of a
    // URL built from it.
    EXPECT_THAT(log, Not(HasSubstr("Bad scheme")));
    EXPECT_TRUE(plugin.requests().empty());
}

// The statistics double shows what the route made of the query, and the reply shows what it did
// with the answer.
TEST_F(SmallRoutesTest, ServerStatisticsReadTheirQuery) {
    // A missing or empty since_days means 7, while zero and negative numbers are passed on as they
    // are. "%2B5" decodes to "+5" and is read as 5. with_accounts is on for the exact text "true"
    // alone, so "True" and "1" leave it off, and of two values the first counts.
    struct Case {
        std::string query;
        int days;
        bool withAccounts;
    } cases[] = {
        {"", 7, false},
        {"?since_days=30", 30, false},
        {"?since_days=", 7, false},
        {"?since_days=0", 0, false},
        {"?since_days=-3", -3, false},
        {"?since_days=%2B5", 5, false},
        {"?with_accounts=true", 7, true},
        {"?with_accounts=True", 7, false},
        {"?with_accounts=1", 7, false},
        {"?with_accounts=true&with_accounts=false", 7, true},
        // The other route's switch means nothing here.
        {"?with_domains=true&since_days=2", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = call("GET", "/server/incoming/stat" + c.query);
        ASSERT_EQ(r.status, 200) << server->logText();
        // The recorder keeps the calls of all earlier cases, so the last entry is the one this
        // request caused.
        auto calls = stats.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().days, c.days);
        EXPECT_FALSE(calls.back().withDomains);
        EXPECT_EQ(calls.back().withAccounts, c.withAccounts);
        EXPECT_FALSE(calls.back().account.has_value());
        auto body = json::parse(r.body).as_object();
        // max_count repeats the number of days asked for, not the number of items: the store
        // returns one day even when the query says 30 or -3.
        EXPECT_EQ(body.at("max_count").as_int64(), c.days);
        ASSERT_EQ(body.at("items").as_array().size(), 1u);
        auto day = body.at("items").as_array()[0].as_object();
        // The lists are present in the reply even when they were not asked for; they are then
        // empty. at() would throw if the member were missing.
        EXPECT_EQ(day.at("accounts").as_array().size(), c.withAccounts ? 1u : 0u);
        EXPECT_TRUE(day.at("domains").as_array().empty());
    }
}

// The account route mirrors the server route with the roles swapped: with_domains is read here and
// with_accounts has no effect.
TEST_F(SmallRoutesTest, AccountStatisticsReadTheirQueryAndAccount) {
    struct Case {
        std::string query;
        int days;
        bool withDomains;
    } cases[] = {
        {"", 7, false},
        {"?since_days=30&with_domains=true", 30, true},
        {"?with_domains=TRUE", 7, false},
        {"?with_domains=t", 7, false},
        {"?with_accounts=true", 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = call("GET", "/accounts/alice/incoming-stat" + c.query);
        ASSERT_EQ(r.status, 200) << server->logText();
        auto call = stats.calls().back();
        EXPECT_EQ(call.days, c.days);
        EXPECT_EQ(call.withDomains, c.withDomains);
        EXPECT_FALSE(call.withAccounts);
        // The name in the path is handed to the store as its filter, so the rows are narrowed
        // there. The reply then names the same account.
        EXPECT_EQ(call.account, std::optional<std::string>("alice"));
        auto body = json::parse(r.body).as_object();
        EXPECT_EQ(body.at("account").as_string(), "alice");
        EXPECT_EQ(body.at("max_count").as_int64(), c.days);
        auto day = body.at("items").as_array()[0].as_object();
        EXPECT_EQ(day.at("domains").as_array().size(), c.withDomains ? 1u : 0u);
    }
    // Members in the order of the record: account, items, max_count.
    auto r = call("GET", "/accounts/alice/incoming-stat");
    // Offsets in the raw text show the order in which the members were written, which lookups by
    // name on the parsed object would not.
    EXPECT_LT(r.body.find("\"account\""), r.body.find("\"items\""));
    EXPECT_LT(r.body.find("\"items\""), r.body.find("\"max_count\""));
}

// Uses the real config manager on a file in place of the double. One server handles all the cases
// while the file changes under it, so each request has to read the file again.
TEST_F(SmallRoutesTest, IncomingStateFollowsTheConfigFile) {
    const std::string file = dir / "incoming.json";
    start(nullptr, std::make_shared<vq::models::incoming::defaultConfigManager>(file, vq::instr::log::Instance(),
                                                                                  vq::helpers::SystemFileOps()));
    // The state counts as enabled just for the exact text "enabled": a capital letter or a
    // trailing space turns it off. A missing file, an empty file and an empty object all mean off
    // with status 200. disabled_accounts does not change the answer, even when it lists alice.
    struct Case {
        std::string content;  // "-": no file at all
        bool enabled;
    } cases[] = {
        {R"({"state":"enabled"})", true},
        {R"({"state": "disabled", "disabled_accounts": ["x"]})", false},
        {R"({"state":"Enabled"})", false},
        {R"({"state":"enabled ","disabled_accounts":["x"]})", false},
        {"{}", false},
        {"", false},
        {"-", false},
        {R"({"state":"enabled","disabled_accounts":["alice"]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Removing the file first makes the "-" case a true absence. If there is nothing to
        // remove, as in the first round, remove() returns false and raises no error.
        std::filesystem::remove(file);
        if (c.content != "-") vqtest::WriteFile(file, c.content);
        auto r = call("GET", "/server/incoming/is-enabled");
        ASSERT_EQ(r.status, 200) << server->logText();
        EXPECT_EQ(r.body, std::string("{\n    \"is_enabled\": ") + (c.enabled ? "true" : "false") + "\n}");
    }

    // A file that cannot be read is a failure, not a state.
    std::filesystem::remove(file);
    // A directory in place of the file exists but cannot be read as one. Unlike permission bits,
    // this also stops a process running as root.
    std::filesystem::create_directory(file);
    auto r = call("GET", "/server/incoming/is-enabled");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
    EXPECT_THAT(server->logText(), HasSubstr("failed to get incoming config failed to read file"));
}

TEST_F(SmallRoutesTest, FailuresAreReportedAsTheRoutesSay) {
    vqtest::FakeSentry sentry;
    // The reporter is set up for the whole process, so the test must turn it off again at the end,
    // while the fake endpoint still exists.
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");

    // The filter switch's failures are not reported.
    plugin.failWith(502, "not json");
    // The plugin's error body is not JSON this time, so there is no "error" member to extract;
    // both routes still answer 500.
    EXPECT_EQ(call("GET", "/settings").status, 500);
    EXPECT_EQ(put("application/json", R"({"allow_windows_executable_attachments":true})").status, 500);
    EXPECT_EQ(put("", "{}").status, 400);
    // Gives pending events time to go out before they are counted. Without it, a count of zero
    // could just mean that the check came too early.
    vq::instr::sentry::Flush(2s);
    EXPECT_EQ(sentry.Requests().size(), 0u);

    // Queries that are not a whole number in range are the client's mistake and get 400, yet they
    // are reported. 4294967303 is 2^32 + 7: cut down to 32 bits it would become 7, the default, so
    // it has to be caught as out of range.
    struct Case {
        std::string name, target;
        int status;
        std::string logged;
    } cases[] = {
        {"server, not a number", "/server/incoming/stat?since_days=week", 400, "Atoi: parsing \\\"week\\\": invalid syntax"},
        {"account, not a number", "/accounts/alice/incoming-stat?since_days=1.5", 400,
         "Atoi: parsing \\\"1.5\\\": invalid syntax"},
        {"server, beyond an int", "/server/incoming/stat?since_days=4294967303", 400,
         "Atoi: parsing \\\"4294967303\\\": value out of range"},
    };
    // The number of events expected so far. It goes up by one before each wait, so each failure
    // has to produce its own event before the test moves on.
    size_t want = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("GET", c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.empty());
        EXPECT_THAT(server->logText(), HasSubstr(c.logged));
        ASSERT_TRUE(sentry.WaitForRequests(++want, 5s));
    }
    // The tabs on both sides tie the match to the complete message field of the log line.
    EXPECT_THAT(server->logText(), HasSubstr("\tfailed to parse since_days\t"));

    // The failure stays set, so the account route further down fails on the same error as the
    // server route.
    stats.failWith(Error::New("query execution error: disk I/O error"));
    EXPECT_EQ(call("GET", "/server/incoming/stat").status, 500);
    ASSERT_TRUE(sentry.WaitForRequests(++want, 5s));
    EXPECT_THAT(server->logText(), HasSubstr("\tfailed to get daily stat\t"));
    EXPECT_EQ(call("GET", "/accounts/alice/incoming-stat").status, 500);
    ASSERT_TRUE(sentry.WaitForRequests(++want, 5s));

    // This is the double that start() gave the running server, so the next request already sees
    // the failure.
    incoming->FailReadsWith(Error::New("failed to read file \"/etc/x.json\": permission denied"));
    EXPECT_EQ(call("GET", "/server/incoming/is-enabled").status, 500);
    ASSERT_TRUE(sentry.WaitForRequests(++want, 5s));
    EXPECT_THAT(server->logText(),
                HasSubstr("failed to get incoming config failed to read file \\\"/etc/x.json\\\": permission denied"));
    EXPECT_THAT(server->logText(), HasSubstr("disk I/O error"));
    vq::instr::sentry::Flush(2s);
    // The waits above prove that enough events arrived; the equality after a flush proves that no
    // failure was reported twice.
    EXPECT_EQ(sentry.Requests().size(), want);
    vq::instr::sentry::Init(false, "", false, "");
}

// Goes through the same rules twice, first with tokens over TCP and then with a unix peer known as
// alice.
TEST_F(SmallRoutesTest, CallersOtherThanRootReachOnlyTheirOwnStatistics) {
    // These routes concern the whole server, so a caller without root rights gets 403 on each of
    // them.
    const std::vector<std::pair<std::string, std::string>> rootRoutes = {
        {"GET", "/settings"},
        {"PUT", "/settings"},
        {"GET", "/server/incoming/stat"},
        {"GET", "/server/incoming/is-enabled"},
    };
    auto jsonBody = std::vector<std::string>{"Content-Type: application/json"};
    const std::string body = R"({"allow_windows_executable_attachments":true})";
    auto tcp = [&](const std::string& m, const std::string& target, std::vector<std::string> h) {
        // A PUT carries a valid body and content type, so its 403 must come from who the caller is
        // and not from the body.
        if (m == "PUT") h.insert(h.end(), jsonBody.begin(), jsonBody.end());
        return server->overTCP(apitest::request(m, server->base() + target, h, m == "PUT" ? body : ""));
    };

    // A user-role token.
    for (const auto& [m, p] : rootRoutes) EXPECT_EQ(tcp(m, p, {bearer("alice", "user")}).status, 403) << m << " " << p;
    // A user may read the statistics of the account that matches the token's subject, and no
    // other: alice gets 200 for her own and 403 for bob's.
    EXPECT_EQ(tcp("GET", "/accounts/alice/incoming-stat", {bearer("alice", "user")}).status, 200);
    EXPECT_EQ(tcp("GET", "/accounts/bob/incoming-stat", {bearer("alice", "user")}).status, 403);
    // The subject is still alice; the admin role alone opens the server-wide route.
    EXPECT_EQ(tcp("GET", "/server/incoming/stat", {bearer("alice", "admin")}).status, 200);
    EXPECT_THAT(server->logText(), HasSubstr("alice is not a root user: Forbidden"));

    // A unix peer that is not root, also when it forges the identity headers.
    start(std::make_shared<AliceProvider>());
    // The headers claim to be root with the admin role. The answers stay 403, and the log line
    // below still names 'alice', so the identity comes from the provider and not from what the
    // client sent.
    const std::vector<std::string> forged = {"tq-defined-user-uid: root", "tq-defined-role: admin", "tq-auth-via: jwt"};
    for (const auto& [m, p] : rootRoutes) {
        auto h = forged;
        if (m == "PUT") h.insert(h.end(), jsonBody.begin(), jsonBody.end());
        EXPECT_EQ(call(m, p, h, m == "PUT" ? body : "").status, 403) << m << " " << p;
    }
    EXPECT_EQ(call("GET", "/accounts/alice/incoming-stat").status, 200);
    EXPECT_EQ(call("GET", "/accounts/bob/incoming-stat", forged).status, 403);
    EXPECT_THAT(server->logText(), HasSubstr("accountName and userName are not equal: 'bob', 'alice'"));
    // The plugin outlives the restart in the middle, so this covers the refused PUTs of both
    // halves.
    EXPECT_EQ(posts(), 0u) << "a refused caller changed the switch";
    // The admin's server-wide call has no account, and value_or lets it pass. Any call made for
    // bob would fail here, which shows that refused requests did not get as far as the store.
    for (const auto& c : stats.calls()) EXPECT_EQ(c.account.value_or("alice"), "alice");
}

// The statistics routes over the real store, with rows written the way the collector writes them.
TEST(SmallRoutesStore, StatisticsComeFromTheIncomingTable) {
    vqtest::ScratchDir dir;
    vq::instr::log::InitLogger("info", false, {dir / "setup.log"});
    vq::db::testing::Service svc;
    ASSERT_TRUE(svc.Init(dir / "storage"));
    auto& w = *svc.QuarantineDB();
    // These rows leave created_at to the table, which puts them on the current day. They hold 3
    // and 4 messages for alice in two domains and 5 for bob.
    vq::db::testing::Exec(w, "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES "
                             "('alice', 'a.example', 1, 2), ('alice', 'b.example', 0, 4), ('bob', 'c.example', 5, 0)");
    // An older day with 7 + 7 = 14 messages: outside a window of one day, inside the default of
    // seven.
    vq::db::testing::Exec(w, "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) "
                             "VALUES ('alice', 'a.example', 7, 7, datetime('now', '-3 days'))");
    api::ServerDeps deps;
    auto stats = std::make_shared<const vq::models::Stats>(svc.Quarantine(), vq::core::SystemClock(),
                                                           [] { return int64_t{0}; });
    // The lambda holds its own shared pointer, so the store object lives as long as the server
    // keeps the function.
    deps.dailyStats = [stats](int days, bool withDomains, bool withAccounts,
                              const std::optional<std::string>& accountName) {
        return stats->GetDailyStats(days, withDomains, withAccounts, accountName);
    };
    apitest::RunningServer server(api::ServerSettings{}, deps);
    auto get = [&](const std::string& target) {
        auto r = server.overUnix(apitest::request("GET", server.base() + target));
        EXPECT_EQ(r.status, 200) << target << "\n" << server.logText();
        // A failed request yields an empty object, so the body of an error, which may be empty, is
        // not parsed as JSON.
        return r.status == 200 ? json::parse(r.body).as_object() : json::object{};
    };

    auto all = get("/server/incoming/stat?with_accounts=true&since_days=1");
    EXPECT_EQ(all.at("max_count").as_int64(), 1);
    auto items = all.at("items").as_array();
    ASSERT_EQ(items.size(), 1u) << "three days back is outside since_days=1";
    // Today's rows together: (1 + 2) + (0 + 4) + (5 + 0) = 12. The 14 messages from three days ago
    // must not be included.
    EXPECT_EQ(items[0].at("total").as_int64(), 12);
    // One entry per account and domain.
    EXPECT_EQ(json::serialize(items[0].at("accounts")),
              R"([{"name":"alice","total":3,"ham":2,"spam":1},{"name":"alice","total":4,"ham":4,"spam":0},)"
              R"({"name":"bob","total":5,"ham":0,"spam":5}])");
    EXPECT_TRUE(items[0].at("domains").as_array().empty());

    // Without since_days the window is seven days, so the older row now counts and there are two
    // days in the reply.
    auto alice = get("/accounts/alice/incoming-stat?with_domains=true");
    EXPECT_EQ(alice.at("account").as_string(), "alice");
    EXPECT_EQ(alice.at("max_count").as_int64(), 7);
    items = alice.at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    // Alice's own messages of today, 3 + 4 = 7; bob's 5 are filtered out.
    EXPECT_EQ(items[0].at("total").as_int64(), 7) << "newest day first";
    EXPECT_EQ(items[0].at("domains").as_array().size(), 2u);
    EXPECT_EQ(items[1].at("spam").as_int64(), 7);
    EXPECT_TRUE(items[0].at("accounts").as_array().empty());

    // An unknown account is not an error: get() expects status 200, and the list is simply empty.
    EXPECT_TRUE(get("/accounts/nobody/incoming-stat").at("items").as_array().empty());
}

// The service as built: the apiServer process reaches rspamd's socket, the quarantine database
// and the incoming-filtration config file named by its configuration.
TEST(SmallRoutesService, TheRoutesReachWhatTheConfigurationNames) {
    vqtest::ScratchDir dir;
    const std::string d = dir.path();
    ::chmod(d.c_str(), 0755);
    // The plugin runs in the test process and is started before the service, so its socket exists
    // by the time the configuration names it.
    FakePlugin plugin(d + "/rspamd.sock");
    const std::string incomingFile = d + "/incoming.json";
    vqtest::WriteFile(incomingFile, R"({"state":"enabled"})");
    apitest::ServiceConfig cfg{.dir = d, .rspamdSocket = plugin.path(), .eximBinary = "/bin/false"};
    // Adds the configuration section that points the service at the incoming config file, which
    // this test rewrites while the service runs.
    cfg.moreSections = "environment:\n  incomingconfigfile: " + incomingFile + "\n";
    apitest::ServiceProcess running(cfg);
    auto& service = running.proc();
    ASSERT_TRUE(running.ok()) << service.out << service.err;
    auto call = [&](const std::string& method, const std::string& target, std::vector<std::string> headers = {},
                    const std::string& body = "") { return running.Call(method, target, headers, body); };

    // The fake plugin starts with the switch off, so reading back true below proves that the PUT
    // travelled through the service to rspamd's socket.
    auto put = call("PUT", "/settings", {"Content-Type: application/x-www-form-urlencoded"},
                    "allow_windows_executable_attachments=true");
    EXPECT_EQ(put.status, 200) << vqtest::ReadFile(d + "/service.log");
    auto got = call("GET", "/settings");
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(json::parse(got.body).at("allow_windows_executable_attachments").as_bool());

    auto stat = call("GET", "/server/incoming/stat?since_days=30");
    ASSERT_EQ(stat.status, 200) << vqtest::ReadFile(d + "/service.log");
    // Nothing was collected in this database, so the list is empty, but it is still written as []
    // and the requested 30 days are repeated.
    EXPECT_EQ(stat.body, "{\n    \"items\": [],\n    \"max_count\": 30\n}");

    EXPECT_EQ(call("GET", "/server/incoming/is-enabled").body, "{\n    \"is_enabled\": true\n}");
    // The file changes under the running service. The next request has to show the new state
    // without a restart.
    vqtest::WriteFile(incomingFile, R"({"state":"disabled"})");
    EXPECT_EQ(call("GET", "/server/incoming/is-enabled").body, "{\n    \"is_enabled\": false\n}");

    // A file the service cannot make sense of stops it through the shutdown hook, with status 1.
    vqtest::WriteFile(incomingFile, R"({"state": "enabled", "disabled_accounts": "x"})");
    // disabled_accounts has to be a list, so the string makes decoding fail. The request still
    // gets its 500 before the process goes down, which is why the call comes before the wait.
    EXPECT_EQ(call("GET", "/server/incoming/is-enabled").status, 500);
    // The process has to end by itself. The limit keeps a service that stays up from blocking the
    // test for good.
    auto end = service.Wait(30s);
    EXPECT_EQ(end.status, 1) << service.out << service.err;
    EXPECT_NE(vqtest::ReadFile(d + "/service.log").find("unmarshal incoming config failed: "), std::string::npos);
}

}  // namespace
