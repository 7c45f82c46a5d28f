// The activity-monitor routes with the server in this process over the unix socket as root: the
// statistics tree over a seeded activity-monitor database, the limit and white-list switches
// against a double of the facade, and the server defaults against the database and the caches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "activitymonitor/http_api.h"
#include "apiserver/support.h"
#include "instr/sentry/fake_sentry.h"
#include "instr/sentry/sentry.h"
#include "models/am/fixture.h"
#include "support/recorder.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace json = boost::json;
namespace am = vq::models::am;
namespace v1 = vq::activitymonitor::generated::api::v1;
using vq::core::Error;

namespace {

// Serves as the `since` of the requests; Seed puts its rows from one hour after it, well before
// the fixture's present time.
const int64_t kToday = am::testing::Unix(2026, 5, 1);  // the fixture's clock stands at 14:20 UTC

// The facade as far as these routes go: records each call and fails when told to.
class FakeAPI : public vq::activitymonitor::API {
public:
    // One shape serves both operations. A limit change has op "limit" and an empty name; a
    // white-list change has its operation as op and a limit of 0. The defaulted comparison lets a
    // test check a whole call at once.
    struct Call {
        std::string op, soType, id, name;
        int64_t limit = 0;
        bool operator==(const Call&) const = default;
    };

    // Methods that these routes have no need of return an error, so a route that did reach one
    // would not look like a success.
    vq::core::Result<v1::TessarinResponse> Analyze(const vq::core::Context&, const v1::TessarinReq&) override {
        return vq::core::Fail("not used here");
    }
    vq::core::Status UpdateLimit(const vq::core::Context&, const std::string& soType, const std::string& id,
                                 const v1::SOLimit& limit) override {
        // An absent limit is recorded as -999, which keeps it apart from 0 and from -1, both of
        // which are values a request may carry.
        return record({"limit", soType, id, "", limit.Limit.value_or(-999)});
    }
    // The id comes before the type here, while UpdateLimit takes the type first. All are strings,
    // so swapped arguments would still compile; record receives them in the order of Call's
    // fields, and the tests compare them there.
    vq::core::Status WhitelistOperation(const vq::core::Context&, const std::string& operation, const std::string& id,
                                        const std::string& soType, const std::string& name) override {
        return record({operation, soType, id, name, 0});
    }
    vq::core::Result<v1::WhitelistGetResp> GetWhitelisted(const vq::core::Context&, const std::string&) override {
        return vq::core::Fail("not used here");
    }
    vq::core::Status PostWhitelist(const vq::core::Context&, const std::string&, const std::string&,
                                   const std::vector<v1::WhitelistPostReq>&) override {
        return vq::core::Fail("not used here");
    }

    // The error stays in force for every later call until it is replaced; std::nullopt brings
    // success back.
    void failWith(std::optional<Error> e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }
    std::vector<Call> calls() { return calls_.All(); }

private:
    // The call is stored before the failure is decided, so a refused call also counts as having
    // reached the facade. The limit test depends on this when it counts calls.
    vq::core::Status record(Call c) {
        calls_.Add(std::move(c));
        std::lock_guard lk(mu_);
        if (fail_) return vq::core::Fail(*fail_);
        return vq::core::Ok();
    }
    std::mutex mu_;
    vqtest::Recorder<Call> calls_;
    std::optional<Error> fail_;
};

class ActivityRoutesTest : public am::testing::AMDBTest {
protected:
    // The base fixture goes first because Start hands its env_ to the server.
    void SetUp() override {
        AMDBTest::SetUp();
        Start(api);
    }
    // Replaces the running server, so a test can start again with another facade or with none. The
    // old server is destroyed first; with the assignment alone, the new one would be built while
    // the old one still ran.
    void Start(std::shared_ptr<vq::activitymonitor::API> facade) {
        server.reset();
        vq::apiserver::ServerDeps deps;
        deps.activityAPI = std::move(facade);
        deps.activityEnv = env_;
        server = std::make_unique<apitest::RunningServer>(vq::apiserver::ServerSettings{}, deps);
    }
    // The target is given relative to the server's base path, which is put in front here.
    apitest::Resp call(const std::string& method, const std::string& target, const std::string& body = "") {
        return server->overUnix(apitest::request(method, server->base() + target, {}, body));
    }
    // The error of the last failed request as the chain logged it.
    std::string lastError() {
        // Searches from the end, so that only the latest failure counts, and cuts at the end of
        // its line. If no newline follows, find gives npos and substr simply takes the rest of the
        // text. Without a failure the result is empty.
        auto text = server->logText();
        auto at = text.rfind("request failed");
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }
    // An account with one domain and one address that sent `ham` messages today.
    void Seed(const std::string& id, const std::string& name, int ham) {
        // Only the name is quoted; the id is pasted into the statements as it is and must hold no
        // apostrophe.
        Exec(fmt::format("INSERT INTO so_accounts (id, account_name) VALUES ('{}', {})", id, quoted(name)));
        Exec(fmt::format("INSERT INTO so_domains (id, account_id, domain_name) VALUES ('{0}-d', '{0}', '{0}.example')",
                         id));
        Exec(fmt::format("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email) VALUES "
                         "('{0}-s', '{0}', '{0}-d', 'info@{0}.example')",
                         id));
        // Every message is stored once for the account, once for the domain and once for the
        // address, since each has its own rows under its own so_id. With ham = 3 that makes nine
        // rows, three for each object, one second apart.
        for (int i = 0; i < ham; ++i)
            for (auto suffix : {"", "-d", "-s"})
                Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('{}{}', {}, 1)", id,
                                 suffix, kToday + 3600 + i));
    }
    // Doubles each apostrophe, as an SQL string literal requires: o'brien becomes 'o''brien'.
    static std::string quoted(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    // Gives the account names in the order of the page. It also checks the content type, and
    // parsing throws on an empty body, so it suits only answers that carry a page.
    std::vector<std::string> names(const apitest::Resp& r) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        std::vector<std::string> out;
        const json::value page = json::parse(r.body);
        for (const auto& a : page.as_array()) out.emplace_back(a.at("name").as_string());
        return out;
    }

    // Created with the fixture object, so it exists before SetUp passes it on. It is declared
    // before the server, and members are destroyed in reverse order, so the server goes first.
    std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
    std::unique_ptr<apitest::RunningServer> server;
};

TEST_F(ActivityRoutesTest, StatisticsAnswerTheTreeWithOrderPagingAndFilters) {
    Seed("a1", "acme", 3);
    Seed("a2", "o'brien", 1);
    Seed("a3", "coda", 2);
    // A limit of 0 set on the domain itself shows as an exclusion and is not replaced by the
    // domain default of 50 set below.
    Exec("UPDATE so_domains SET limits = 0 WHERE id = 'a1-d'");
    // Only the address is rate limited, yet the expected tree shows the flag on its domain and
    // account too. The white-list entry added next stays with the address alone.
    Exec(fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('a1-s', {})", Now() - 60));
    Exec("INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('sender_email', 'info@a1.example', 1)");
    // The order is mode, account, domain, script, sender address. The account therefore shows 100
    // and the address 10, as neither has a limit of its own.
    SetServerLimits({am::constants::LimitModeBySender, 100, 50, 5, 10});
    const std::string since = fmt::format("since={}", kToday);

    auto all = call("GET", "/so/stats?" + since);
    ASSERT_EQ(all.status, 200) << lastError();
    // With counts of 3, 2 and 1 the order by name and the order by falling count give the same
    // list here.
    EXPECT_EQ(names(all), (std::vector<std::string>{"acme", "coda", "o'brien"}));
    const auto acme = json::parse(all.body).at(0);
    // Both sides are parsed values, and Boost.JSON compares objects without regard to member
    // order, so this checks the content only.
    EXPECT_EQ(acme, json::parse(R"({"domains": [{"account_id": "a1", "exclusion": true, "id": "a1-d", "limit": 0,
        "messages": 3, "name": "a1.example", "quarantined": 0, "rateLimited": true, "whitelisted": false,
        "sender_emails": [{"account_id": "a1", "domain_id": "a1-d", "exclusion": false, "id": "a1-s", "limit": 10,
          "messages": 3, "name": "info@a1.example", "quarantined": 0, "rateLimited": true, "whitelisted": true}]}],
        "exclusion": false, "id": "a1", "limit": 100, "messages": 3, "name": "acme", "quarantined": 0,
        "rateLimited": true, "scripts": null, "whitelisted": false})"));

    // The sign after the field gives the direction: "-" puts the largest count first, and "+" the
    // smallest. The plus is sent as %2B because a bare one in a query is commonly read as a space.
    // Paging applies after sorting: limit 1 with offset 1 leaves coda, the second of three.
    struct Case {
        std::string query;
        std::vector<std::string> want;
    } cases[] = {
        {"&order_by=messages-", {"acme", "coda", "o'brien"}},
        {"&order_by=messages%2B", {"o'brien", "coda", "acme"}},
        {"&order_by=messages-&limit=1&offset=1", {"coda"}},
        {"&limit=2&offset=2", {"o'brien"}},
        {"&account_name=%27", {"o'brien"}},
        {"&account_name=o%27b&order_by=nonsense", {"o'brien"}},
        {"&domain=a3.", {"coda"}},
        {"&sender_email=nobody", {}},
        {"&limit=abc", {"acme", "coda", "o'brien"}},  // a malformed number reads as 0
    };
    // The name, domain and address filters match a part of the text, so "a3." finds a3.example,
    // and %27 finds the one name with an apostrophe. An unknown order falls back to the default
    // one, and a limit that reads as 0 does not restrict the page.
    for (const auto& c : cases) {
        auto r = call("GET", "/so/stats?" + since + c.query);
        ASSERT_EQ(r.status, 200) << c.query << " " << lastError();
        EXPECT_EQ(names(r), c.want) << c.query;
    }
    // All seeded rows are older than this moment, so no account is left, and the answer is an
    // empty array, not null.
    EXPECT_EQ(call("GET", "/so/stats?since=" + std::to_string(Now())).body, "[]");
    // These two messages come from the cases above with the order "nonsense" and the limit "abc".
    EXPECT_THAT(server->logText(), HasSubstr("wrong order by parameter, default will be used"));
    EXPECT_THAT(server->logText(), HasSubstr("failed to convert param to int"));
}

TEST_F(ActivityRoutesTest, BothOnlyFiltersAnswerOKWithoutABody) {
    Seed("a1", "acme", 1);
    // The flags count as set both as "true" and as "1". A client gets status 200 here but nothing
    // to parse, not even an empty array.
    auto r = call("GET", "/so/stats?whitelisted_only=true&rate_limited_only=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Content-Type"), "");
    EXPECT_THAT(server->logText(), HasSubstr("whitelisted_only and rate_limited_only params can't be used simultaneously"));
}

TEST_F(ActivityRoutesTest, FailuresAnswerAndReportAsTheRoutesSay) {
    vqtest::FakeSentry sentry;
    // The reporting set up here is global to the process, so the end of the test switches it off
    // again for the tests that follow.
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    // The number of reports expected so far, raised just before each wait for a failure that must
    // be reported.
    size_t reports = 0;

    // The limit route reports nothing.
    api->failWith(Error::New("disk I/O error"));
    EXPECT_EQ(call("PUT", "/so/x/domain/limit", R"({"limit": 3})").status, 500);
    EXPECT_THAT(lastError(), HasSubstr("failed to update limit: disk I/O error"));
    // Flushing first gives a pending report the time to arrive; without it the unchanged count
    // would prove little.
    vq::instr::sentry::Flush(2s);
    EXPECT_EQ(sentry.Requests().size(), reports);

    // The facade still fails with the same error, but this route reports it, so the count goes
    // from 0 to 1.
    EXPECT_EQ(call("PUT", "/so/x/domain/whitelist", R"({"name": "x", "whitelisted": true})").status, 500);
    EXPECT_THAT(lastError(), HasSubstr("failed to update whitelisted: disk I/O error"));
    // Reports are delivered in the background, hence a wait with a time limit instead of a direct
    // comparison.
    ASSERT_TRUE(sentry.WaitForRequests(++reports, 5s));

    // Seeding has to come before the drop, because Seed itself inserts into so_domains.
    Seed("a1", "acme", 1);
    Exec("DROP TABLE so_domains");
    auto view = call("GET", fmt::format("/so/stats?since={}", kToday));
    EXPECT_EQ(view.status, 500);
    // The cause is found only in the log; the client gets the bare status.
    EXPECT_TRUE(view.body.empty());
    EXPECT_THAT(lastError(), HasSubstr("failed to select domains: no such table: so_domains"));
    ASSERT_TRUE(sentry.WaitForRequests(++reports, 5s));

    Exec("DROP TABLE so_server_settings");
    auto defaults = call("POST", "/so/limits/defaults", R"({"account": 1})");
    EXPECT_EQ(defaults.status, 500);
    EXPECT_THAT(lastError(), HasSubstr("no such table: so_server_settings"));
    ASSERT_TRUE(sentry.WaitForRequests(++reports, 5s));
    // The request asked for 1. The cached defaults must keep their old value when the database
    // refuses the change, or the two would disagree.
    EXPECT_EQ(limits_->GetServerLimits().Account, 0);

    // A last flush lets any surplus report come in, so the total must be exactly the three counted
    // above.
    vq::instr::sentry::Flush(2s);
    EXPECT_EQ(sentry.Requests().size(), reports);
    vq::instr::sentry::Init(false, "", false, "");
}

TEST_F(ActivityRoutesTest, LimitRouteChecksTheBodyAndMapsTheMonitorsErrors) {
    struct Case {
        std::string name, body;
        // What the facade answers if the request gets that far; the two errors about the sender
        // object must become 400, also when wrapped, and any other error 500.
        std::optional<Error> fail;
        int status;
        std::string logged;  // in the chain's "request failed" line; empty for success
    } cases[] = {
        {"default mark", R"({"limit": -1})", std::nullopt, 200, ""},
        {"no limit", R"({"LIMIT": 0})", std::nullopt, 200, ""},
        {"below -1", R"({"limit": -2})", std::nullopt, 400, "limit must be a positive integer, got - -2"},
        // A body that names no limit is no request for the server default.
        {"empty record", R"({})", std::nullopt, 400, "empty limit field for sender object"},
        {"null limit", R"({"limit": null})", std::nullopt, 400, "empty limit field for sender object"},
        {"misspelt key", R"({"limt": 5})", std::nullopt, 400, "empty limit field for sender object"},
        {"no body", "", std::nullopt, 400, "missing body"},
        {"two values, the first counts", R"({"limit": 5} {"limit": -7})", std::nullopt, 200, ""},
        {"fraction", R"({"limit": 1.5})", std::nullopt, 400, "failed to parse body: "},
        {"unknown type", R"({"limit": 5})", am::ErrUnknownSenderObjectType, 400, "\"error\": \"unknown sender object type\""},
        {"no such object", R"({"limit": 5})", vq::core::Wrap(am::ErrSenderObjectDoesNotExist, "lookup"), 400,
         "\"error\": \"lookup: sender object does not exist\""},
        {"store failure", R"({"limit": 5})", Error::New("database is locked"), 500,
         "failed to update limit: database is locked"},
    };
    // The case with two values proves its point by its status: -7 would be refused with 400, so
    // 200 means that only the first value was read. An explicit 0 or -1 passes, while a missing or
    // null limit is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, also with std::nullopt, so that no failure carries over.
        api->failWith(c.fail);
        size_t before = api->calls().size();
        auto r = call("PUT", "/so/id-1/accounts/limit", c.body);
        EXPECT_EQ(r.status, c.status) << lastError();
        EXPECT_TRUE(r.body.empty());
        if (!c.logged.empty()) {
            EXPECT_THAT(lastError(), HasSubstr(c.logged));
        }
        // The facade is reached on success and when it is the facade that fails. The other cases
        // are refused while the body is checked and must leave the number of calls unchanged.
        bool reached = c.status == 200 || c.fail;
        ASSERT_EQ(api->calls().size(), before + (reached ? 1 : 0));
        if (reached) {
            // The type in the path is handed on as it is, here in the plural; judging it is left
            // to the facade.
            EXPECT_EQ(api->calls().back().soType, "accounts");
        }
    }
    // The last case left a store failure in force, which would turn the next request into a 500.
    api->failWith(std::nullopt);
    EXPECT_EQ(call("PUT", "/so/id-7/sender_email/limit", R"({"limit": 12})").status, 200);
    EXPECT_EQ(api->calls().back(), (FakeAPI::Call{"limit", "sender_email", "id-7", "", 12}));
}

TEST_F(ActivityRoutesTest, WhitelistSwitchCreatesOrDeletes) {
    struct Case {
        std::string body;
        int status;
        // An empty op marks a body that must be refused before the facade is called.
        std::string op, logged;
    } cases[] = {
        {R"({"name": "x@y", "whitelisted": true})", 200, "create", ""},
        {R"({"Name": "x@y", "Whitelisted": false})", 200, "delete", ""},
        {R"({"name": "x@y"})", 400, "", "empty whitelisted field for sender object"},
        {R"({"name": "x@y", "whitelisted": null})", 400, "", "empty whitelisted field for sender object"},
        {R"({"name": "x@y", "whitelisted": "yes"})", 400, "", "failed to parse body: "},
        {"", 400, "", "missing body"},
    };
    // The flag selects the operation: true creates the entry and false deletes it. A missing or
    // null flag must be refused, because reading it as false would delete an entry nobody asked to
    // remove.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        size_t before = api->calls().size();
        auto r = call("PUT", "/so/id-3/sender_email/whitelist", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.empty());
        if (!c.logged.empty()) {
            EXPECT_THAT(lastError(), HasSubstr(c.logged));
        }
        if (c.op.empty()) {
            EXPECT_EQ(api->calls().size(), before);
        } else {
            ASSERT_EQ(api->calls().size(), before + 1);
            EXPECT_EQ(api->calls().back(), (FakeAPI::Call{c.op, "sender_email", "id-3", "x@y", 0}));
        }
    }
}

TEST_F(ActivityRoutesTest, ServerDefaultsChangeTheLimitsCacheAndEmptyTheObjectCache) {
    auto got = call("GET", "/so/limits/defaults");
    ASSERT_EQ(got.status, 200);
    // Compared as text, so the indentation by four spaces and the member order are pinned too.
    // Without any change the mode is 1 and each limit is 0.
    EXPECT_EQ(got.body, "{\n    \"account\": 0,\n    \"domain\": 0,\n    \"limit_mode\": 1,\n    \"script\": 0,\n"
                        "    \"sender_email\": 0\n}");

    // An object cached before the change holds limits resolved from the old defaults.
    auto se = am::NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(am::testing::Bg(), am::constants::PeriodNone));
    cache_->putSenderEmail(*se, cache_->Epoch());
    // Makes sure the object really is in the cache; otherwise the check after the change would
    // pass without proving anything.
    ASSERT_NE(cache_->getSenderEmail("a@shop"), nullptr);

    auto changed = call("POST", "/so/limits/defaults",
                        R"({"account": 10, "domain": 20, "limit_mode": 7, "script": 0, "sender_email": 40})");
    ASSERT_EQ(changed.status, 200) << lastError();
    // The answer repeats the request, including mode 7, whereas the cached defaults and the next
    // read hold mode 1.
    EXPECT_EQ(json::parse(changed.body), json::parse(R"({"account": 10, "domain": 20, "limit_mode": 7, "script": 0,
                                                         "sender_email": 40})"));
    EXPECT_EQ(limits_->GetServerLimits(), (am::serverlimits::ServerLimits{am::constants::LimitModeBySender, 10, 20, 0, 40}));
    // 10 + 20 + 0 + 40 = 70, so the limits have reached the database as well as the cache.
    EXPECT_EQ(Int("SELECT account_limit + domain_limit + script_limit + sender_email_limit FROM so_server_settings"), 70);
    EXPECT_EQ(cache_->getSenderEmail("a@shop"), nullptr);
    EXPECT_EQ(json::parse(call("GET", "/so/limits/defaults").body).at("limit_mode"), 1);

    ASSERT_EQ(call("POST", "/so/limits/defaults", R"({"limit_mode": 2, "account": 1})").status, 200);
    EXPECT_EQ(limits_->GetLimitMode(), am::constants::LimitModeByRecipients);
    // A mode beyond the enumeration's range does not wrap into 2.
    ASSERT_EQ(call("POST", "/so/limits/defaults", R"({"limit_mode": 4294967298})").status, 200);
    EXPECT_EQ(limits_->GetLimitMode(), am::constants::LimitModeBySender);

    // One negative limit refuses the whole body, and the log shows every field, with 0 for those
    // the body left out.
    struct Case {
        std::string body, logged;
    } refused[] = {
        {R"({"script": -1})",
         "limit must be a positive integer, got - v1.LimitsDefault{Account:0, Domain:0, LimitMode:0, Script:-1, "
         "SenderEmail:0}"},
        {R"({"account": 5, "sender_email": -3, "limit_mode": 2})",
         "limit must be a positive integer, got - v1.LimitsDefault{Account:5, Domain:0, LimitMode:2, Script:0, "
         "SenderEmail:-3}"},
        {"[]", "failed to parse body: "},
        {"", "missing body"},
    };
    for (const auto& c : refused) {
        auto r = call("POST", "/so/limits/defaults", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_THAT(lastError(), HasSubstr(c.logged)) << c.body;
    }
    // The second refused body carried mode 2 and account 5. Neither may have been applied, so the
    // state is that of the last accepted change.
    EXPECT_EQ(limits_->GetServerLimits().LimitMode, am::constants::LimitModeBySender);
    EXPECT_EQ(limits_->GetServerLimits().Account, 0);
}

// The three changes answer "missing body" for a request without one, before they read or reach
// the facade; an empty chunked body is read and refused by the decoder.
TEST_F(ActivityRoutesTest, ChangesWithoutABodyAnswerMissingBody) {
    // The first element spells out std::pair so that the list has a type; the others are converted
    // to it.
    for (auto [method, target] : {std::pair{"PUT", "/so/id-1/accounts/limit"}, {"PUT", "/so/id-3/sender_email/whitelist"},
                                  {"POST", "/so/limits/defaults"}}) {
        for (const auto& req : apitest::bodilessRequests(method, server->base() + target)) {
            SCOPED_TRACE(std::string(method) + " " + target + ", " + req.name);
            // Sent as raw text, so that the framing of each variant reaches the server exactly as
            // written.
            auto r = server->overUnix(req.raw);
            EXPECT_EQ(r.status, 400);
            EXPECT_TRUE(r.body.empty());
            // An empty chunked body announces a body, so it passes the check for a missing one and
            // fails only when the decoder finds no data.
            EXPECT_THAT(lastError(), HasSubstr(req.chunked ? "failed to parse body: EOF" : "\"error\": \"missing body\""));
        }
    }
    EXPECT_TRUE(api->calls().empty());
    EXPECT_EQ(limits_->GetServerLimits().Account, 0);
}

TEST_F(ActivityRoutesTest, WithoutTheFacadeTheSwitchesAnswerNotImplemented) {
    // Replaces the server from SetUp. The two switches need the facade, and even a valid body gets
    // 501, while the statistics and the defaults work from activityEnv and go on answering.
    Start(nullptr);
    EXPECT_EQ(call("PUT", "/so/x/domain/limit", R"({"limit": 1})").status, 501);
    EXPECT_EQ(call("PUT", "/so/x/domain/whitelist", R"({"name": "x", "whitelisted": true})").status, 501);
    EXPECT_EQ(call("GET", "/so/limits/defaults").status, 200);
    EXPECT_EQ(call("GET", "/so/stats").status, 200);
}

}  // namespace
