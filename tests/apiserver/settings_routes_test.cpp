// The account settings and defaults routes with the server, the account model and a real
// e-mail controller in this process, over the unix socket as root: the answers and bodies of
// each route, the refusals of the defaults route, and the guards of every route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "models/repo/email/release_claims.h"
#include "apiserver/conns.h"
#include "apiserver/support.h"
#include "controllers/release_fixture.h"
#include "db/dbutil.h"
#include "models/accounts.h"
#include "peers/peers.h"
#include "support/fake_config_manager.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace json = boost::json;
namespace ctl = vq::controllers;
namespace models = vq::models;

namespace {

const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/accounts/settings/default"},     {"POST", "/accounts/settings/default"},
    {"GET", "/accounts"},                      {"GET", "/accounts/alice/settings"},
    {"PUT", "/accounts/alice/settings"},       {"DELETE", "/accounts/alice/settings"},
    {"PATCH", "/accounts/alice/settings/reset"},
};

class SettingsRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        vq::instr::log::InitLogger("info", false, {dir.path() + "/setup.log"});
        ASSERT_TRUE(svc.Init(root)) << "database init";
        models::AccountDefaultSettings seed{{{"limit_bytes", 104857600}, {"releases_limit", 5},
                                             {"incoming_filtration_enabled", 1}}};
        defaults = std::make_shared<models::WTCAccountDefaultSettings>(svc.Quarantine());
        ASSERT_TRUE(defaults->Update(seed));
        auto store = std::make_shared<vq::models::repo::email::MessageStore>(root, vq::helpers::SystemFileOps());
        auto repo = vq::models::repo::email::NewRepo(store, svc.Quarantine());
        ctl::ControllerDeps deps;
        deps.store = store;
        deps.repo = repo;
        deps.spamCounter = std::make_shared<ctl_fixture::NoSpamCount>();
        deps.rspamdClient = std::make_shared<release_test::RecordingRspamd>();
        deps.httpClient = vq::helpers::DefaultHTTPClient();
        deps.stats = std::make_shared<const models::Stats>(
            svc.Quarantine(), vq::core::SystemClock(),
            [d = defaults] { return d->ReleasesLimit(); });
        deps.clock = vq::core::SystemClock();
        deps.detachedTasks = &tasks;
        deps.claims = std::make_shared<const vq::models::repo::email::ReleaseClaims>(
            svc.Quarantine(), vq::core::SystemClock(), vq::helpers::SystemProcessTable());
        auto c = ctl::NewDefaultEmailController(brask.Url("/upload"), "t", root,
                                                std::make_shared<release_test::RecordingMTA>(), deps);
        ASSERT_TRUE(c);
        vq::apiserver::ServerDeps sd;
        sd.emailController = *c;
        sd.emailRepo = repo;
        models::AccountsDeps ad;
        ad.db = svc.Quarantine();
        ad.defaults = [d = defaults]() -> models::WTCAccountDefaultSettings& { return *d; };
        ad.incoming = config;
        ad.emails = repo;
        sd.accounts = std::make_shared<models::Accounts>(std::move(ad));
        // The cache the accounts model reads, so that the defaults routes and the account routes agree.
        sd.accountDefaults = [d = defaults]() -> models::WTCAccountDefaultSettings& { return *d; };
        server = std::make_unique<apitest::RunningServer>(vq::apiserver::ServerSettings{}, sd);
    }

    apitest::Resp call(const std::string& method, const std::string& target, const std::string& body = "") {
        return server->overUnix(apitest::request(method, server->base() + target, {}, body));
    }
    json::value parsed(const apitest::Resp& r) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        return json::parse(r.body);
    }
    std::string lastError() {
        auto text = server->logText();
        auto at = text.rfind("request failed");
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }
    void save(const std::string& account, const std::string& message) {
        auto r = server->overUnix(apitest::request(
            "POST", server->base() + "/emails",
            {"Authorization: Bearer " + apitest::kFilterToken, "Content-Type: application/octet-stream"},
            brask_test::pack(2, release_test::Incoming(account, message))));
        EXPECT_EQ(r.status, 201);
    }
    int64_t Int(const std::string& q) { return vq::db::testing::Int(*svc.QuarantineDB(), q); }

    vqtest::ScratchDir dir;
    std::string root = dir.path() + "/storage";
    vq::db::testing::Service svc;
    // The server defaults of the account settings on the test's database.
    std::shared_ptr<models::WTCAccountDefaultSettings> defaults;
    release_test::FakeBraskNode brask;
    std::shared_ptr<vq::testing::FakeConfigManager> config = std::make_shared<vq::testing::FakeConfigManager>();
    vq::core::WaitGroup tasks;
    std::unique_ptr<apitest::RunningServer> server;
};

json::value setting(int64_t value, bool isDefault) { return {{"value", value}, {"default", isDefault}}; }

TEST_F(SettingsRoutesTest, ChangeReadResetAndDelete) {
    // Never seen: 200 without a body.
    auto none = call("GET", "/accounts/alice/settings");
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(none.body.empty());

    auto put = call("PUT", "/accounts/alice/settings", R"({"releases_limit": 10})");
    ASSERT_EQ(put.status, 200) << lastError();
    EXPECT_EQ(put.body,
              "{\n    \"name\": \"alice\",\n    \"limit_bytes\": {\n        \"value\": 104857600,\n        \"default\": "
              "true\n    },\n    \"releases_limit\": {\n        \"value\": 10,\n        \"default\": false\n    },\n    "
              "\"incoming_filtration_enabled\": {\n        \"value\": 1,\n        \"default\": true\n    }\n}");
    EXPECT_TRUE(config->Calls().empty());

    // A null member leaves the stored value; the incoming switch goes to the config file.
    auto change = call("PUT", "/accounts/alice/settings",
                       R"({"limit_bytes": null, "releases_limit": 3, "incoming_filtration_enabled": 0})");
    ASSERT_EQ(change.status, 200) << lastError();
    EXPECT_EQ(parsed(change), (json::value{{"name", "alice"},
                                           {"limit_bytes", setting(104857600, true)},
                                           {"releases_limit", setting(3, false)},
                                           {"incoming_filtration_enabled", setting(0, false)}}));
    EXPECT_THAT(config->Calls(), testing::ElementsAre("disable alice"));
    EXPECT_EQ(Int("SELECT limit_bytes FROM al WHERE account_name = 'alice'"), -1);

    auto read = call("GET", "/accounts/alice/settings");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(parsed(read), (json::value{{"items", json::array{json::value{
                                                       {"name", "alice"},
                                                       {"limit_bytes", setting(104857600, true)},
                                                       {"releases_limit", setting(3, false)},
                                                       {"incoming_filtration_enabled", setting(0, false)}}}},
                                         {"max_count", 1}}));

    auto reset = call("PATCH", "/accounts/alice/settings/reset");
    ASSERT_EQ(reset.status, 200) << lastError();
    EXPECT_EQ(parsed(reset), (json::value{{"name", "alice"},
                                          {"limit_bytes", setting(104857600, true)},
                                          {"releases_limit", setting(5, true)},
                                          {"incoming_filtration_enabled", setting(1, true)}}));
    EXPECT_THAT(config->Calls(), testing::ElementsAre("disable alice", "enable alice"));

    save("alice", release_test::kMessage);
    auto del = call("DELETE", "/accounts/alice/settings");
    EXPECT_EQ(del.status, 200);
    EXPECT_TRUE(del.body.empty());
    EXPECT_EQ(Int("SELECT count(*) FROM ea"), 0);
    EXPECT_TRUE(call("GET", "/accounts/alice/settings").body.empty());
}

TEST_F(SettingsRoutesTest, ChangeRefusals) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string logged;
    } cases[] = {
        {"no body", "", 400, "missing body"},
        {"not an object", "[1]", 400,
         "failed to unmarshal body: json: cannot unmarshal array into value of type apiserver.putAccountSettingsReq"},
        {"a text for a number", R"({"limit_bytes": "10"})", 400,
         "failed to unmarshal body: json: cannot unmarshal string into field limit_bytes of type int64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("PUT", "/accounts/alice/settings", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.empty());
        EXPECT_THAT(lastError(), HasSubstr(c.logged));
    }
    config->FailWith("read-only file system");
    auto r = call("PUT", "/accounts/alice/settings", R"({"incoming_filtration_enabled": 1})");
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(lastError(), HasSubstr("failed to update account alice: failed to enable filtration for account "
                                       "alice: read-only file system"));
    EXPECT_EQ(Int("SELECT count(*) FROM al"), 0);
}

// Both changes answer "missing body" for a request without one, before they read; an empty
// chunked body is read and refused by the decoder.
TEST_F(SettingsRoutesTest, ChangesWithoutABodyAnswerMissingBody) {
    for (auto [method, target] : {std::pair{"PUT", "/accounts/alice/settings"}, {"POST", "/accounts/settings/default"}}) {
        for (const auto& req : apitest::bodilessRequests(method, server->base() + target)) {
            SCOPED_TRACE(std::string(method) + " " + target + ", " + req.name);
            auto r = server->overUnix(req.raw);
            EXPECT_EQ(r.status, 400);
            EXPECT_TRUE(r.body.empty());
            if (req.chunked) EXPECT_THAT(lastError(), HasSubstr("failed to unmarshal body: unexpected end of JSON input"));
            else EXPECT_THAT(lastError(), HasSubstr("\"error\": \"missing body\""));
        }
    }
    EXPECT_EQ(Int("SELECT count(*) FROM al"), 0);
}

TEST_F(SettingsRoutesTest, ListingPagesSearchesAndOrders) {
    for (auto [name, limit] : {std::pair{"alice", 300}, {"bob", 100}, {"carol", 200}, {"dave", 400}})
        ASSERT_EQ(call("PUT", std::string("/accounts/") + name + "/settings",
                       "{\"limit_bytes\": " + std::to_string(limit) + "}")
                      .status,
                  200);
    auto names = [&](const std::string& query) {
        auto r = call("GET", "/accounts" + query);
        EXPECT_EQ(r.status, 200) << lastError();
        auto v = json::parse(r.body).as_object();
        std::vector<std::string> out;
        for (const auto& item : v.at("items").as_array()) out.emplace_back(item.at("name").as_string());
        out.push_back("max=" + std::to_string(v.at("max_count").as_int64()));
        return out;
    };
    using testing::ElementsAre;
    EXPECT_THAT(names("?order_by=limit_bytes-"), ElementsAre("dave", "alice", "carol", "bob", "max=4"));
    EXPECT_THAT(names("?order_by=account_name%2B&limit=2&offset=1"), ElementsAre("bob", "carol", "max=4"));
    // An unknown column orders by name, in the direction asked for.
    EXPECT_THAT(names("?order_by=nonsense-"), ElementsAre("dave", "carol", "bob", "alice", "max=4"));
    EXPECT_THAT(names("?account_name=a&order_by=account_name%2B"), ElementsAre("alice", "carol", "dave", "max=3"));
    EXPECT_THAT(names("?limit=abc&order_by=xx"), testing::SizeIs(5));

    // Used bytes come from the index; "used" with another comparison than gte or lte is equality.
    save("bob", release_test::kMessage);
    int64_t bobBytes = Int("SELECT SUM(size_bytes) FROM eh");
    EXPECT_THAT(names("?used=" + std::to_string(bobBytes) + "&used_type=gt"), ElementsAre("bob", "max=1"));
    EXPECT_THAT(names("?used=1&used_type=gte"), ElementsAre("bob", "max=1"));
    EXPECT_THAT(names("?used=" + std::to_string(bobBytes) + "&used_type=lte&order_by=account_name-"),
                ElementsAre("dave", "carol", "bob", "alice", "max=4"));
}

TEST_F(SettingsRoutesTest, UsedBytesFollowTheSavedMail) {
    save("alice", release_test::kMessage);
    save("alice", release_test::kMessage + "more text\n");
    save("bob", release_test::kMessage);
    const std::string sum =
        "SELECT SUM(eh.size_bytes) FROM eh JOIN ea ON ea.eh_id_int = eh.id_int WHERE ea.account_name = 'alice'";
    int64_t expected = Int(sum);
    ASSERT_GT(expected, 0);

    auto read = call("GET", "/accounts/alice/settings");
    ASSERT_EQ(read.status, 200) << lastError();
    EXPECT_EQ(json::parse(read.body).at("items").at(0).at("used_bytes").as_int64(), expected);
    EXPECT_EQ(Int("SELECT used_bytes_out FROM al WHERE account_name = 'alice'"), expected);
    // Reading one account leaves the others to the listing.
    EXPECT_EQ(Int("SELECT count(*) FROM al WHERE account_name = 'bob'"), 0);

    save("alice", release_test::kMessage);
    auto list = call("GET", "/accounts?order_by=account_name%2B");
    ASSERT_EQ(list.status, 200);
    auto items = json::parse(list.body).at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].at("used_bytes").as_int64(), Int(sum));
    EXPECT_GT(Int(sum), expected);
    EXPECT_EQ(Int("SELECT used_bytes_out FROM al WHERE account_name = 'bob'"),
              items[1].at("used_bytes").as_int64());
}

TEST_F(SettingsRoutesTest, DefaultsAnswerEveryStoredValueAndRefuseBadOnes) {
    auto all = call("GET", "/accounts/settings/default");
    ASSERT_EQ(all.status, 200);
    json::value seed = {{"settings", json::array{json::value{{"setting", "limit_bytes"}, {"int_value", 104857600}},
                                                 json::value{{"setting", "releases_limit"}, {"int_value", 5}},
                                                 json::value{{"setting", "incoming_filtration_enabled"},
                                                             {"int_value", 1}}}}};
    EXPECT_EQ(parsed(all), seed);

    struct Case {
        const char* name;
        std::string body;
        std::string logged;
    } cases[] = {
        {"no settings", R"({"settings": []})", "settings are empty"},
        {"no list at all", "{}", "settings are empty"},
        {"an unknown name", R"({"settings": [{"setting": "colour", "int_value": 1}]})", "undefined setting 'colour'"},
        {"below -1", R"({"settings": [{"setting": "limit_bytes", "int_value": -2}]})",
         "setting \\\"limit_bytes\\\" has vallue -2 (less than zero)"},
        {"the first fault stops", R"({"settings": [{"setting": "releases_limit", "int_value": 3},
                                                  {"setting": "x", "int_value": -9}]})",
         "undefined setting 'x'"},
        {"not JSON", "settings=1", "failed to unmarshal body: invalid JSON at offset 0"},
        {"no body", "", "missing body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/accounts/settings/default", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.empty());
        EXPECT_THAT(lastError(), HasSubstr(c.logged));
    }
    EXPECT_EQ(parsed(call("GET", "/accounts/settings/default")), seed);

    // One value sent, every stored default answered; -1 is accepted.
    auto up = call("POST", "/accounts/settings/default", R"({"settings": [{"setting": "limit_bytes", "int_value": -1}]})");
    ASSERT_EQ(up.status, 200) << lastError();
    seed.at("settings").as_array()[0].as_object()["int_value"] = -1;
    EXPECT_EQ(parsed(up), seed);
    EXPECT_EQ(parsed(call("GET", "/accounts/settings/default")), seed);
    EXPECT_EQ(Int("SELECT int_value FROM account_default_settings WHERE setting = 'limit_bytes'"), -1);
}

// A unix peer that is not root, whatever the connection.
class aliceProvider : public vq::users::UserProvider {
public:
    vq::core::Result<std::string> LookupUser(const vq::users::UnixConn*) const override { return std::string("alice"); }
};

TEST(SettingsRoutesGuards, OnlyRootPasses) {
    vq::apiserver::ServerDeps deps;
    deps.userProvider = std::make_shared<aliceProvider>();
    apitest::RunningServer s({}, deps);
    auto bearer = [](const std::string& sub, const std::string& role) {
        return "Authorization: Bearer " +
               apitest::token(apitest::kSecret, R"({"sub":")" + sub + R"(","role":")" + role + R"(","exp":)" +
                                                    std::to_string(apitest::now() + 600) + "}");
    };
    for (const auto& [method, path] : kRoutes) {
        SCOPED_TRACE(method + " " + path);
        std::string target = s.base() + path;
        EXPECT_EQ(s.overUnix(apitest::request(method, target)).status, 403);
        EXPECT_EQ(s.overTCP(apitest::request(method, target, {bearer("alice", "user")})).status, 403);
        EXPECT_EQ(s.overUnix(apitest::request(method, target, {bearer("bob", "user")})).status, 403);
        // An administrator's token passes the guards: without an accounts model the account
        // routes answer 501 here.
        if (path.find("default") == std::string::npos) {
            EXPECT_EQ(s.overTCP(apitest::request(method, target, {bearer("admin", "admin")})).status, 501);
        }
    }
    EXPECT_THAT(s.logText(), HasSubstr("alice is not a root user: Forbidden"));
}

}  // namespace

// The built binary's apiServer process: the account routes reach the incoming-filtration config
// file named by the configuration.
TEST(SettingsRoutesService, ChangesReachTheIncomingConfigFile) {
    vqtest::ScratchDir dir;
    const std::string d = dir.path();
    ::chmod(d.c_str(), 0755);
    const std::string incoming = d + "/incoming.json";
    vqtest::WriteFile(incoming, R"({"state": "enabled"})");
    apitest::ServiceConfig cfg{.dir = d};
    cfg.moreSections = "environment:\n  incomingconfigfile: " + incoming + "\n";
    apitest::ServiceProcess running(cfg);
    auto& service = running.proc();
    ASSERT_TRUE(running.ok()) << service.out << service.err;
    auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
        return running.Call(method, target, {}, body);
    };

    ASSERT_EQ(call("PUT", "/accounts/alice/settings", R"({"incoming_filtration_enabled": 0})").status, 200);
    EXPECT_EQ(vqtest::ReadFile(incoming),
              "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"alice\"\n    ]\n}");
    auto reset = call("PATCH", "/accounts/alice/settings/reset");
    ASSERT_EQ(reset.status, 200);
    EXPECT_TRUE(json::parse(reset.body).at("incoming_filtration_enabled").at("default").as_bool());
    EXPECT_EQ(vqtest::ReadFile(incoming), "{\n    \"state\": \"enabled\"\n}");

    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s).status, 0);
}
