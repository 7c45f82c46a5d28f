// The verdict and white-list routes with the server in this process and a recording double of
// the activity facade: every status and text of the routes' failure table, what reaches the
// facade (or does not), and which failures go to the crash reporter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "activitymonitor/http_api.h"
#include "apiserver/support.h"
#include "instr/sentry/fake_sentry.h"
#include "instr/sentry/sentry.h"
#include "models/am/sender_object.h"
#include "support/proc.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace json = boost::json;
namespace v1 = vq::activitymonitor::generated::api::v1;
using vq::core::Error;

namespace {

// Records every call; answers with what the test set.
class FakeActivityAPI : public vq::activitymonitor::API {
public:
    // One PostWhitelist call with its arguments as they arrived, kept in call order so a test can
    // compare side, operation and items together.
    struct Post {
        std::string side, operation;
        std::vector<v1::WhitelistPostReq> items;
    };

    // The request and the MTA id are recorded before any outcome is chosen, so failed and
    // cancelled calls count too. Both vectors grow together: analyzed[i] and mtaIDs[i] belong to
    // the same call.
    vq::core::Result<v1::TessarinResponse> Analyze(const vq::core::Context& ctx, const v1::TessarinReq& req) override {
        std::unique_lock lk(mu);
        analyzed.push_back(req);
        mtaIDs.push_back(vq::models::am::MTAIDFromContext(ctx));
        if (waitForClient) {
            // The lock must go before the wait: the test polls analyzed under mu to learn that the
            // call has begun, and would block if this thread slept while holding it.
            lk.unlock();
            ctx.Wait();
            // Err() is dereferenced, so this has to follow Wait(), which returns once the context
            // has ended. The wrapped text becomes "count ham: context canceled".
            return vq::core::Fail(vq::core::Wrap(*ctx.Err(), "count ham"));
        }
        // A set error takes precedence over verdict and stays in force for later calls until the
        // test replaces or clears it.
        if (analyzeErr) return vq::core::Fail(*analyzeErr);
        return verdict;
    }
    // Succeeds without leaving a trace, so a test cannot tell from this double whether it was
    // called. WhitelistOperation below behaves the same way.
    vq::core::Status UpdateLimit(const vq::core::Context&, const std::string&, const std::string&,
                                 const v1::SOLimit&) override {
        return vq::core::Ok();
    }
    vq::core::Status WhitelistOperation(const vq::core::Context&, const std::string&, const std::string&,
                                        const std::string&, const std::string&) override {
        return vq::core::Ok();
    }
    // The side is recorded before the error is looked at, so a listing that fails still adds an
    // entry to listedSides.
    vq::core::Result<v1::WhitelistGetResp> GetWhitelisted(const vq::core::Context&, const std::string& side) override {
        std::lock_guard lk(mu);
        listedSides.push_back(side);
        if (listErr) return vq::core::Fail(*listErr);
        return listing;
    }
    // Recorded before postErr is considered, as in GetWhitelisted: an entry in posts shows that
    // the route let the change through, not that it succeeded.
    vq::core::Status PostWhitelist(const vq::core::Context&, const std::string& side, const std::string& operation,
                                   const std::vector<v1::WhitelistPostReq>& items) override {
        std::lock_guard lk(mu);
        posts.push_back({side, operation, items});
        if (postErr) return vq::core::Fail(*postErr);
        return vq::core::Ok();
    }

    // Held by the recording methods, which run on the server's side. Tests mostly read the fields
    // without it once the response has arrived; a test that looks while a call is still running
    // must take it.
    std::mutex mu;
    v1::TessarinResponse verdict;
    std::optional<Error> analyzeErr, listErr, postErr;
    // Makes Analyze block until its context ends. A client that stays connected and waits for an
    // answer would hang with this set.
    bool waitForClient = false;
    v1::WhitelistGetResp listing;
    std::vector<v1::TessarinReq> analyzed;
    // Optional so that a context without an id (nullopt) can be told from one carrying an empty id
    // ("").
    std::vector<std::optional<std::string>> mtaIDs;
    std::vector<std::string> listedSides;
    std::vector<Post> posts;
};

// Each test gets its own server, facade double and report collector, so the recorded calls, the
// log and seenReports start empty every time.
class TessarinRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reporter is pointed at the fake before the server starts, so reports from the very
        // first request land there.
        vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
        vq::apiserver::ServerDeps deps;
        deps.activityAPI = api;
        // The empty settings are filled in by RunningServer, among them kFilterToken as the
        // filter's token, which filter() relies on. The facade is shared with the server, so the
        // test can change its answers between requests.
        server = std::make_unique<apitest::RunningServer>(vq::apiserver::ServerSettings{}, deps);
    }
    void TearDown() override {
        // Destroying the server cancels it and joins its thread, so it is no longer running when
        // the reporter is switched away from the fake.
        server.reset();
        vq::instr::sentry::Init(false, "", false, "");
    }

    // Headers the mail filter sends. An empty mtaID leaves the MTA-ID header out altogether
    // instead of sending it with a blank value.
    std::vector<std::string> filter(const std::string& mtaID = "1a2b3c-000001-XY") {
        std::vector<std::string> h = {"Authorization: Bearer " + apitest::kFilterToken, "Content-Type: application/json"};
        if (!mtaID.empty()) h.push_back("MTA-ID: " + mtaID);
        return h;
    }
    // Goes over TCP, where the caller's headers carry the bearer token. The headers have no
    // default, so each test states who is asking.
    apitest::Resp verdict(const std::string& body, std::vector<std::string> headers) {
        return server->overTCP(apitest::request("POST", server->base() + "/tessarin", headers, body));
    }
    // Goes over the unix socket and sends no Authorization header by default; the whitelist routes
    // accept it as root on that basis.
    apitest::Resp root(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::string> headers = {}) {
        return server->overUnix(apitest::request(method, server->base() + target, headers, body));
    }
    // The error of the last "request failed" line.
    std::string lastError() {
        // Searches from the end of the log, so the result may stem from an earlier request if the
        // latest one logged no failure. Check the status first, or wait for the text expected.
        auto text = server->logText();
        auto at = text.rfind("\trequest failed\t");
        if (at == std::string::npos) return "";
        auto e = text.find("\"error\": \"", at);
        // 10 is the length of the marker searched for above, up to and including the opening quote
        // of the value. Reading stops at the next double quote, so a message that contains one
        // would come back shortened.
        return e == std::string::npos ? "" : text.substr(e + 10, text.find('"', e + 10) - e - 10);
    }
    // The crash reports sent since the last call.
    std::vector<std::string> newReports() {
        // Reports are delivered asynchronously; without the flush a report just raised could be
        // missed here and turn up in the next call.
        vq::instr::sentry::Flush(2s);
        auto all = sentry.Requests();
        std::vector<std::string> out;
        // Starts where the last call stopped: with 3 reports seen and 5 received, it returns those
        // at index 3 and 4. A call therefore consumes reports, and a second call straight after it
        // returns none.
        for (size_t i = seenReports; i < all.size(); ++i) out.push_back(all[i].body);
        seenReports = all.size();
        return out;
    }

    // Declared before the server so that it is destroyed after it.
    vqtest::FakeSentry sentry;
    size_t seenReports = 0;
    std::shared_ptr<FakeActivityAPI> api = std::make_shared<FakeActivityAPI>();
    std::unique_ptr<apitest::RunningServer> server;
};

// A request that passes the route's own checks, so the outcome depends on what the double answers.
// The cut-off body test also uses its length.
const std::string kRequest =
    R"({"accounts":[{"name":"alice","sender_info":[{"domain_name":"example.com","mail_from":"a@example.com"}]}],)"
    R"("rcpt_count":2,"rcpt_emails":["r1@y.org","r2@y.org"]})";

TEST_F(TessarinRoutesTest, VerdictAnswersTheChainsResultWithTheMTAIdInItsContext) {
    // One sender object with a single hit. The result 1.0 is expected in the JSON as 1, without a
    // fraction.
    api->verdict.Tessarin = {{{{"rate", 1.0}}, "example.com", "domain"}};
    auto r = verdict(kRequest, filter());
    ASSERT_EQ(r.status, 200) << server->logText();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Compared byte for byte, so the four-space indentation and the order of the keys are part of
    // what is checked.
    EXPECT_EQ(r.body, "{\n    \"tessarin\": [\n        {\n            \"hits\": [\n                {\n"
                      "                    \"name\": \"rate\",\n                    \"result\": 1\n"
                      "                }\n            ],\n            \"name\": \"example.com\",\n"
                      "            \"type\": \"domain\"\n        }\n    ]\n}");
    ASSERT_EQ(api->analyzed.size(), 1u);
    EXPECT_EQ(api->analyzed[0].RcptCount, 2);
    EXPECT_EQ(api->analyzed[0].Accounts.at(0).SenderInfo.at(0).MailFrom, "a@example.com");
    EXPECT_EQ(api->mtaIDs[0], "1a2b3c-000001-XY");

    // Nothing hit: an empty list, never null.
    api->verdict = {};
    r = verdict(kRequest, filter());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\n    \"tessarin\": []\n}");
    // Covers both requests above, as newReports has not been called before in this test.
    EXPECT_TRUE(newReports().empty());
}

TEST_F(TessarinRoutesTest, VerdictRefusals) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> headers;
        int status;
        std::string error;    // of the "request failed" line; empty when the request succeeds
        std::string report;   // text of the one crash report expected; empty for none
        bool reachesFacade;
    };
    // The second object's count of 0 would be refused on its own, so a 200 shows that only the
    // first object is read.
    const std::string two = R"({"rcpt_count":1}{"rcpt_count":0})";
    // Row order matters: the checks after the loop take the first two recorded calls to be "two
    // objects read as the first" and "no MTA-ID". A new row that reaches the facade belongs after
    // those. The bound is tested from both sides: 1000000 passes and 1000001 is refused.
    const std::vector<Case> cases = {
        {"count zero", R"({"rcpt_count":0})", filter(), 400, "wrong count '0' in tessarin request",
         "wrong count '0' in tessarin request", false},
        {"count absent", R"({"accounts":[]})", filter(), 400, "wrong count '0' in tessarin request",
         "wrong count '0' in tessarin request", false},
        {"count null", R"({"rcpt_count":null})", filter(), 400, "wrong count '0' in tessarin request",
         "wrong count '0' in tessarin request", false},
        {"count negative", R"({"rcpt_count":-3})", filter(), 400, "wrong count '-3' in tessarin request",
         "wrong count '-3' in tessarin request", false},
        {"count past the bound", R"({"rcpt_count":1000001})", filter(), 400,
         "wrong count '1000001' in tessarin request", "wrong count '1000001' in tessarin request", false},
        {"count at the end of int64", R"({"rcpt_count":9223372036854775807})", filter(), 400,
         "wrong count '9223372036854775807' in tessarin request",
         "wrong count '9223372036854775807' in tessarin request", false},
        {"count fraction", R"({"rcpt_count":1.5})", filter(), 400,
         "failed to parse body: json: cannot unmarshal number 1.5 into field rcpt_count of type int64",
         "failed to parse body", false},
        {"not JSON", "rcpt_count=1", filter(), 400, "failed to parse body: invalid JSON at offset 0",
         "failed to parse body", false},
        {"empty body", "", filter(), 400, "failed to parse body: EOF", "failed to parse body: EOF", false},
        {"cut-off body", R"({"rcpt_count":)", filter(), 400, "failed to parse body: unexpected EOF",
         "failed to parse body: unexpected EOF", false},
        {"two objects read as the first", two, filter(), 200, "", "", true},
        {"no MTA-ID", R"({"rcpt_count":1})", filter(""), 200, "", "MTA-ID header is empty", true},
        {"wrong token", R"({"rcpt_count":1})", {"Authorization: Bearer nope", "MTA-ID: x"}, 401, "", "token mismatch", false},
        {"count at the bound", R"({"rcpt_count":1000000})", filter(), 200, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The double is shared by all rows and keeps growing, so each row compares the difference:
        // 1 if it reached the facade, 0 if not.
        size_t before = api->analyzed.size();
        auto r = verdict(c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(r.body.empty()) << r.body;
        }
        // Rows with an empty error are skipped, because lastError() would still return the text of
        // an earlier row. That includes the wrong token, which answers 401.
        if (!c.error.empty()) {
            EXPECT_THAT(lastError(), testing::StartsWith(c.error));
        }
        EXPECT_EQ(api->analyzed.size() - before, c.reachesFacade ? 1u : 0u);
        // Called for every row, also where nothing is expected, so that one row's report is not
        // counted against the next.
        auto reports = newReports();
        if (c.report.empty()) {
            // The streamed value is evaluated only when the check fails, that is when reports is
            // not empty, so front() has an element to return.
            EXPECT_TRUE(reports.empty()) << reports.front();
        } else {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_THAT(reports[0], HasSubstr(c.report));
        }
    }
    // The first of two objects was the one analysed; without the header the id is empty, not absent.
    EXPECT_EQ(api->analyzed.at(0).RcptCount, 1);
    // Index 1 is the "no MTA-ID" row. The optional holds an empty string here; nullopt would fail
    // the comparison.
    EXPECT_EQ(api->mtaIDs.at(1), "");
}

TEST_F(TessarinRoutesTest, FailedAnalysisIsA500WithItsCauseAndIsReported) {
    api->analyzeErr = Error::New("failed to increment ham: database is locked");
    auto r = verdict(kRequest, filter());
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
    // The log carries the facade's message as it is, with no prefix from the route.
    EXPECT_EQ(lastError(), "failed to increment ham: database is locked");
    auto reports = newReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], HasSubstr("failed to increment ham: database is locked"));
}

// What the request lacks is the caller's fault, as a zero count is: 400 and no report. The
// store's and the plugins' failures stay 500 with a report.
TEST_F(TessarinRoutesTest, AnalysisFailuresOfTheRequestAre400WithoutReport) {
    namespace am = vq::models::am;
    // Two rows are wrapped in the same text, "failed to increment ham", yet one expects 400 and
    // the other 500. The status has to follow the underlying error, which must stay recognisable
    // through Wrap, and not the message.
    const std::pair<Error, int> cases[] = {
        {am::ErrEmptyAccountsMap, 400},
        {am::ErrEmptyAccountName, 400},
        {vq::core::Wrap(am::ErrEmptyAddress, "plugin rate failed: populate failed"), 400},
        {vq::core::Wrap(am::ErrEmptyName, "failed to increment ham"), 400},
        {am::ErrEmptyRecipientCount, 400},
        {am::ErrRecipientCountTooLarge, 400},
        {am::VerdictRequestError("2 is wrong accounts list size for the sender email payload"), 400},
        {Error::New("plugin rate failed: se populate failed: integer overflow"), 500},
        {vq::core::Wrap(am::ErrSenderObjectDoesNotExist, "failed to increment ham"), 500},
    };
    for (const auto& [err, status] : cases) {
        SCOPED_TRACE(err.Message());
        api->analyzeErr = err;
        auto r = verdict(kRequest, filter());
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(lastError(), err.Message());
        // Read in each round, so a report from one error cannot be counted for the next.
        EXPECT_EQ(newReports().size(), status == 500 ? 1u : 0u);
    }
}

TEST_F(TessarinRoutesTest, FilterThatGoesAwayGets499WithoutReport) {
    // During the analysis: the facade sees its context end.
    api->waitForClient = true;
    {
        // The connection's destructor closes the socket at the end of this block; that is how the
        // filter goes away.
        apitest::Conn conn(apitest::dialTCP(server->tcp));
        conn.send(apitest::request("POST", server->base() + "/tessarin", filter(), kRequest));
        // Leaving before the facade was entered would test a different moment, so the block is
        // held open until the call has been recorded.
        ASSERT_TRUE(vqtest::WaitUntil([&] { std::lock_guard lk(api->mu); return !api->analyzed.empty(); }, 5s));
    }
    // The client is gone and can read no answer, so the status is taken from the log.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return server->logText().find("\"status\": 499") != std::string::npos; }, 5s))
        << server->logText();
    EXPECT_THAT(lastError(), testing::StartsWith("tessarin failed: count ham: context canceled"));

    // In the middle of the body.
    api->waitForClient = false;
    {
        apitest::Conn conn(apitest::dialTCP(server->tcp));
        std::string head = apitest::request("POST", server->base() + "/tessarin", filter(), kRequest);
        // Sends the headers and about the first half of the body, while Content-Length still
        // announces all of it, so the server is left waiting for the rest.
        conn.send(head.substr(0, head.size() - kRequest.size() / 2));
        // Gives the server time to start reading the body before the socket closes.
        std::this_thread::sleep_for(100ms);
    }
    // Waits for the new error text and not for a 499, since the first half of the test has already
    // put a 499 in the log.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return lastError().rfind("failed to parse body", 0) == 0; }, 5s))
        << server->logText();
    EXPECT_THAT(server->logText(), HasSubstr("\"status\": 499"));
    // Still the one call from the first half: the incomplete body did not get as far as the
    // facade.
    EXPECT_EQ(api->analyzed.size(), 1u);
    EXPECT_TRUE(newReports().empty());
}

TEST_F(TessarinRoutesTest, WhitelistListing) {
    // The second list is empty and is expected to be left out of the answer, not written as an
    // empty array.
    api->listing = {{"a@x.org", "b@x.org"}, {}};
    auto r = root("GET", "/whitelist/sender");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\n    \"emails\": [\n        \"a@x.org\",\n        \"b@x.org\"\n    ]\n}");

    api->listing = {};
    r = root("GET", "/whitelist/recipient");
    EXPECT_EQ(r.status, 200);
    // With both lists empty the answer is an empty object, unlike the verdict route, which keeps
    // its key with an empty list.
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(api->listedSides, (std::vector<std::string>{"sender", "recipient"}));

    // Sides are matched with case. This request must not add to listedSides, which the count of 3
    // further down confirms.
    r = root("GET", "/whitelist/Sender");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(lastError(), "wrong path, unknown parameter Sender in the path");

    api->listErr = Error::New("database is locked");
    r = root("GET", "/whitelist/recipient");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(lastError(), "whitelist request failed for recipient: database is locked");
    // The two successful listings plus the failed one; the refused "Sender" is not among them.
    EXPECT_EQ(api->listedSides.size(), 3u);
    // A failing store gives a 500 here but no crash report, whereas the verdict route reports its
    // 500s.
    EXPECT_TRUE(newReports().empty());

    // Root only: an account owner's token is turned away before the facade.
    std::string owner = apitest::token(apitest::kSecret, R"({"sub":"alice","role":"user","exp":)" +
                                                             std::to_string(apitest::now() + 600) + "}");
    // The token is signed with the secret the server was given and expires ten minutes ahead, so
    // neither signature nor expiry explains the refusal.
    r = server->overTCP(apitest::request("GET", server->base() + "/whitelist/sender", {"Authorization: Bearer " + owner}));
    EXPECT_GE(r.status, 400);
    EXPECT_EQ(api->listedSides.size(), 3u);
}

TEST_F(TessarinRoutesTest, WhitelistChanges) {
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        int status;
        std::string error;  // empty for success
    };
    // Errors are compared in full, so these texts must match the service's letter for letter. In
    // the last row the first item is valid: one bad item refuses the whole list, and nothing of it
    // is passed on.
    const std::vector<Case> refused = {
        {"side", "/whitelist/senders/add", R"([])", 400, "wrong path, unknown parameter senders in the path"},
        {"operation", "/whitelist/sender/delete", R"([])", 400, "unknonwn whitelist operation delete"},
        {"operation case", "/whitelist/sender/Add", R"([])", 400, "unknonwn whitelist operation Add"},
        {"no body", "/whitelist/sender/add", "", 400, "missing body"},
        {"not an array", "/whitelist/sender/add", R"({"type":"email"})", 400,
         "failed to decode body: json: cannot unmarshal object into field  of type array"},
        {"cut off", "/whitelist/sender/add", R"([{"type":)", 400, "failed to decode body: unexpected EOF"},
        {"second item of another type", "/whitelist/recipient/add",
         R"([{"type":"email","value":"a@x.org"},{"type":"Domain","value":"x.org"}])", 400,
         "invalid type Domain for x.org"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // For the "no body" row the request helper adds no Content-Length, so the request really
        // comes without a body.
        auto r = root("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(lastError(), c.error);
    }
    EXPECT_TRUE(api->posts.empty()) << "a refused change reached the facade";

    auto r = root("POST", "/whitelist/recipient/add", R"([{"type":"email","value":"a@x.org"},{"type":"domain","value":"x.org"}])");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.has("Content-Type"));
    // An empty array is a valid change and reaches the facade with no items, unlike a missing
    // body, which is refused.
    r = root("POST", "/whitelist/sender/remove", "[]");
    EXPECT_EQ(r.status, 200);
    // Stops the test here if a post is missing, as the lines below index into the vector.
    ASSERT_EQ(api->posts.size(), 2u);
    EXPECT_EQ(api->posts[0].side, "recipient");
    EXPECT_EQ(api->posts[0].operation, "add");
    // The items must arrive in the order they were sent.
    EXPECT_EQ(api->posts[0].items, (std::vector<v1::WhitelistPostReq>{{"email", "a@x.org"}, {"domain", "x.org"}}));
    EXPECT_EQ(api->posts[1].operation, "remove");
    EXPECT_TRUE(api->posts[1].items.empty());

    api->postErr = Error::New("database is locked");
    r = root("POST", "/whitelist/sender/add", R"([{"type":"email","value":"a@x.org"}])");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(lastError(), "whitelist operation failed: database is locked");
    EXPECT_TRUE(newReports().empty());
}

}  // namespace

namespace {

// A server built without the facade keeps each route's steps and refuses with 501.
TEST(TessarinRoutesWithoutFacade, AnswerNotImplementedBehindTheirSteps) {
    // CompleteDeps fills in other dependencies but not activityAPI, so the facade stays unset.
    apitest::RunningServer server(vq::apiserver::ServerSettings{}, vq::apiserver::ServerDeps{});
    auto verdict = [&](const std::string& token) {
        return server.overTCP(apitest::request("POST", server.base() + "/tessarin",
                                               {"Authorization: Bearer " + token}, R"({"rcpt_count":1})"));
    };
    EXPECT_EQ(verdict(apitest::kFilterToken).status, 501);
    // The token is checked before the missing facade is noticed, so a wrong one gets 401 and not
    // 501.
    EXPECT_EQ(verdict("wrong-token").status, 401);
    EXPECT_EQ(server.overUnix(apitest::request("GET", server.base() + "/whitelist/sender", {}, "")).status, 501);
    EXPECT_EQ(server.overUnix(apitest::request("POST", server.base() + "/whitelist/sender/add", {}, "[]")).status, 501);
    EXPECT_THAT(server.logText(), testing::HasSubstr("tessarin is not implemented in this build"));
}

}  // namespace
