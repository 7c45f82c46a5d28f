// The verdict and white-list routes of the built service, end to end: a real activity-monitor
// database in the storage root, all six verdict plugins, a listener on the notifier socket, and
// a quarantined message whose stream names its senders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apiserver/support.h"
#include "brask/protocol/stream_fixture.h"
#include "controllers/release_fixture.h"
#include "db/db.h"
#include "db/dbutil.h"
#include "peers/peers.h"
#include "peers/notice_receiver.h"

using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

constexpr int64_t kDomainLimit = 2;
constexpr const char* kPlugins = "[whitelist, rate, spbl, pbl, age, burst]";

class VerdictServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        vq::instr::log::InitLogger("info", false, {dir.path() + "/test.log"});
        // The databases exist before the service starts, so that it loads the server limits set
        // here; the test keeps its own handles for reading what the service counted.
        ASSERT_TRUE(db.Init(root));
        vq::db::testing::Exec(*db.AMDB(), "UPDATE so_server_settings SET domain_limit = " +
                                                   std::to_string(kDomainLimit) + " WHERE id = 0");
        cfg.dir = dir.path();
        cfg.moreSections = sections();
        service = std::make_unique<apitest::ServiceProcess>(cfg);
        ASSERT_TRUE(service->ok()) << vqtest::ReadFile(dir.path() + "/service.log");
    }

    // The configuration's sections after the common ones.
    virtual std::string sections() const {
        return std::string("tessarin:\n  plugins: ") + kPlugins + "\nnotifications:\n  enabled: true\n  socketpath: " +
               noticeSocket + "\n  interval: 200ms\n";
    }

    apitest::Resp verdict(const std::string& body, const std::string& token = apitest::kFilterToken) {
        return service->Call("POST", "/tessarin", {"Authorization: Bearer " + token, "MTA-ID: 1a2b3c-0001"}, body);
    }
    static std::string outgoing(const std::string& account, const std::string& address) {
        std::string domain = address.substr(address.find('@') + 1);
        return R"({"accounts":[{"name":")" + account + R"(","sender_info":[{"domain_name":")" + domain +
               R"(","mail_from":")" + address + R"("}]}],"auth_name":")" + address + R"(","rcpt_count":1})";
    }
    // The hits of the answer, "type name plugin=result", in the answer's order.
    static std::vector<std::string> hits(const apitest::Resp& r) {
        std::vector<std::string> out;
        const json::value answer = json::parse(r.body);
        for (const auto& o : answer.at("tessarin").as_array())
            for (const auto& h : o.at("hits").as_array())
                out.push_back(std::string(o.at("type").as_string()) + " " + std::string(o.at("name").as_string()) +
                              " " + std::string(h.at("name").as_string()) + "=" + json::serialize(h.at("result")));
        return out;
    }
    // Ham and spam counted for a sender object, "ham/spam".
    std::string counted(const std::string& table, const std::string& nameColumn, const std::string& name) {
        const std::string so = "(SELECT id FROM " + table + " WHERE " + nameColumn + " = '" + name + "')";
        auto& r = *db.AMReadDB();
        return std::to_string(vq::db::testing::Int(r, "SELECT COALESCE(SUM(ham_count), 0) FROM so_stats WHERE so_id = " + so)) +
               "/" +
               std::to_string(vq::db::testing::Int(r, "SELECT COALESCE(SUM(spam_count), 0) FROM so_stats WHERE so_id = " + so));
    }
    // The counts reach the table behind the answer: the sender's counts once they are `want`,
    // or what they are after five seconds.
    std::string senderCounted(const std::string& a, const std::string& want) {
        std::string got;
        vqtest::WaitUntil([&] { return (got = counted("so_sender_emails", "sender_email", a)) == want; }, 5s);
        return got;
    }

    vqtest::ScratchDir dir;
    std::string root = dir.path() + "/storage";
    std::string noticeSocket = dir.path() + "/notifier.sock";
    vq::db::testing::Service db;
    apitest::ServiceConfig cfg;
    std::unique_ptr<apitest::ServiceProcess> service;
};

TEST_F(VerdictServiceTest, WhiteListedSenderGetsOneWhitelistHitAndStillCountsHam) {
    auto add = service->Call("POST", "/whitelist/sender/add", {}, R"([{"type":"email","value":"wl@white.org"}])");
    ASSERT_EQ(add.status, 200) << add.body;
    auto listed = service->Call("GET", "/whitelist/sender");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse(listed.body), json::parse(R"({"emails":["wl@white.org"]})"));

    auto r = verdict(outgoing("alice", "wl@white.org"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(hits(r), (std::vector<std::string>{"sender_email wl@white.org whitelist=1"}));
    EXPECT_EQ(senderCounted("wl@white.org", "1/0"), "1/0");

    auto removed = service->Call("POST", "/whitelist/sender/remove", {}, R"([{"type":"email","value":"wl@white.org"}])");
    EXPECT_EQ(removed.status, 200);
    listed = service->Call("GET", "/whitelist/sender");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, "{}");
    r = verdict(outgoing("alice", "wl@white.org"));
    ASSERT_EQ(r.status, 200);
    EXPECT_THAT(hits(r), testing::Not(testing::Contains(testing::HasSubstr("whitelist"))));
    EXPECT_EQ(senderCounted("wl@white.org", "2/0"), "2/0");

    // The administrator's refusals come from the built routes.
    auto bad = service->Call("POST", "/whitelist/sender/add", {}, R"([{"type":"ip","value":"192.0.2.1"}])");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(service->Call("GET", "/whitelist/Sender").status, 400);
}

TEST_F(VerdictServiceTest, DomainOverItsLimitGetsARateHitAndOneNotice) {
    vqtest::NoticeReceiver listener(noticeSocket);
    for (int i = 0; i < kDomainLimit; ++i) {
        auto r = verdict(outgoing("bob", "a@limited.org"));
        ASSERT_EQ(r.status, 200);
        EXPECT_THAT(hits(r), testing::Not(testing::Contains(testing::HasSubstr("rate"))));
    }
    auto r = verdict(outgoing("bob", "a@limited.org"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(hits(r), (std::vector<std::string>{"domain limited.org rate=1"}));
    // The rate hit stops the chain but not the count.
    EXPECT_EQ(senderCounted("a@limited.org", "3/0"), "3/0");

    auto docs = listener.Wait(1, 5s);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], R"({"message_type":"VELimit","params":{"subject":"Sender limit exceeded for the domain",)"
                       R"("limits":[{"account":"bob","domain":"limited.org","sender":"","limit":2}]}})");
    // Several intervals later nothing more has come.
    EXPECT_EQ(listener.Wait(2, 1s).size(), 1u);
}

TEST_F(VerdictServiceTest, IncomingVerdictChecksRecipientsAndCountsNothing) {
    auto add = service->Call("POST", "/whitelist/recipient/add", {},
                             R"([{"type":"email","value":"r1@in.org"},{"type":"domain","value":"dom.org"}])");
    ASSERT_EQ(add.status, 200);
    EXPECT_EQ(json::parse(service->Call("GET", "/whitelist/recipient").body),
              json::parse(R"({"emails":["r1@in.org"],"domains":["dom.org"]})"));
    // The sender side holds nothing of it.
    EXPECT_EQ(service->Call("GET", "/whitelist/sender").body, "{}");

    const std::string account = R"("accounts":[{"name":"dave","sender_info":[{"mail_from":"x@far.org"}]}])";
    auto r = verdict("{" + account + R"(,"direction":"in","rcpt_emails":["r1@in.org","x@dom.org"],"rcpt_count":2})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = hits(r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"domain dom.org whitelist=1", "sender_email r1@in.org whitelist=1"}));

    r = verdict("{" + account + R"(,"direction":"in","rcpt_emails":["r1@in.org","y@other.org"],"rcpt_count":2})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\n    \"tessarin\": []\n}");
    // An empty recipient is on no list.
    r = verdict("{" + account + R"(,"direction":"in","rcpt_emails":["r1@in.org",""],"rcpt_count":2})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\n    \"tessarin\": []\n}");
    EXPECT_EQ(vq::db::testing::Int(*db.AMReadDB(), "SELECT count(*) FROM so_stats"), 0);
}

TEST_F(VerdictServiceTest, RequestsTheVerdictRouteRefuses) {
    const std::pair<std::string, int> cases[] = {
        {R"({"accounts":[{"name":"eve"}],"rcpt_count":0})", 400},
        {R"({"accounts":[{"name":"eve"}]})", 400},
        {R"({"accounts":[{"name":"eve"}],"rcpt_count":null})", 400},
        {"this is not JSON", 400},
        // A count no message has, which would pass every limit and stop the folds' sums.
        {R"({"accounts":[{"name":"eve","sender_info":[{"domain_name":"eve.org","mail_from":"e@eve.org"}]}],)"
         R"("auth_name":"e@eve.org","rcpt_count":9223372036854775807})", 400},
        {R"({"accounts":[{"name":"eve"}],"auth_name":"e@eve.org","rcpt_count":1000001})", 400},
        // What the analysis needs and the request lacks.
        {R"({"accounts":[],"rcpt_count":1})", 400},
        {R"({"accounts":[{"name":""}],"auth_name":"e@eve.org","rcpt_count":1})", 400},
        {R"({"accounts":[{"name":"eve"},{"name":"mallory"}],"auth_name":"e@eve.org","rcpt_count":1})", 400},
    };
    for (const auto& [body, status] : cases) {
        auto r = verdict(body);
        EXPECT_EQ(r.status, status) << body;
        EXPECT_TRUE(r.body.empty()) << body;
    }
    EXPECT_EQ(verdict(outgoing("eve", "e@eve.org"), "wrong-token").status, 401);
    EXPECT_EQ(vq::db::testing::Int(*db.AMReadDB(), "SELECT count(*) FROM so_stats"), 0);
}

TEST_F(VerdictServiceTest, QuarantinedMessageReMarksItsSendersNewestHamRowsAsSpam) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(verdict(outgoing("carol", "s@spam.org")).status, 200);
    ASSERT_EQ(senderCounted("s@spam.org", "2/0"), "2/0");

    auto stream = release_test::Incoming("carol", release_test::kMessage);
    stream.push_back({'u', outgoing("carol", "s@spam.org")});
    auto saved = service->Call("POST", "/emails",
                               {"Authorization: Bearer " + apitest::kFilterToken,
                                "Content-Type: application/octet-stream", "MTA-ID: 1a2b3c-0002"},
                               brask_test::pack(2, stream));
    ASSERT_EQ(saved.status, 201);
    // The count runs after the answer, on its own.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return senderCounted("s@spam.org", "1/1") == "1/1"; }, 5s))
        << senderCounted("s@spam.org", "1/1") << "\n" << vqtest::ReadFile(dir.path() + "/service.log");
    EXPECT_EQ(counted("so_domains", "domain_name", "spam.org"), "1/1");
    EXPECT_EQ(counted("so_accounts", "account_name", "carol"), "1/1");
}

// The held copy of a message that the midnight pass has counted in yesterday's daily rows, and
// kept raw for the rate window, is saved today: the message leaves yesterday's rows and is
// counted once, as today's spam.
TEST_F(VerdictServiceTest, AHeldCopyOfAMessageCountedInYesterdaysDailyRowLeavesIt) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t today = now - now % 86400;
    auto& am = *db.AMDB();
    // As the midnight pass leaves them: the rows of hour 23 in the daily rows, and still raw.
    vq::db::testing::Exec(am, "INSERT INTO so_accounts (id, account_name, limits) VALUES ('dora', 'dora', -1)");
    vq::db::testing::Exec(am, "INSERT INTO so_domains (id, account_id, domain_name, limits) VALUES ('late.org', 'dora', 'late.org', -1)");
    vq::db::testing::Exec(am, "INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email, limits) "
                              "VALUES ('d@late.org', 'dora', 'late.org', 'd@late.org', -1)");
    for (const auto& [daily, id] : {std::pair{"so_sender_emails_stat_daily", "d@late.org"},
                                    std::pair{"so_domains_stat_daily", "late.org"}, std::pair{"so_accounts_stat_daily", "dora"}}) {
        vq::db::testing::Exec(am, fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('{}', {}, 1)", id,
                                              today - 5));
        vq::db::testing::Exec(am, fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, ham_count_by_recipients) "
                                              "VALUES ('{}', date({}, 'unixepoch'), 1, 1)",
                                              daily, id, today - 5));
    }
    for (const auto& [name, value] : {std::pair{"kept_from", today - 3600}, std::pair{"kept_to", today},
                                      std::pair{"kept_upto_id", int64_t{1000}}})
        vq::db::testing::Exec(am, fmt::format("UPDATE so_aggregation_marks SET value = {} WHERE name = '{}'", value, name));

    auto stream = release_test::Incoming("dora", release_test::kMessage);
    stream.push_back({'u', outgoing("dora", "d@late.org")});
    auto saved = service->Call("POST", "/emails",
                               {"Authorization: Bearer " + apitest::kFilterToken,
                                "Content-Type: application/octet-stream", "MTA-ID: 1a2b3c-0003"},
                               brask_test::pack(2, stream));
    ASSERT_EQ(saved.status, 201);
    auto yesterday = [&](const std::string& table) {
        return vq::db::testing::Text(*db.AMReadDB(), "SELECT ham_count_by_senders || '/' || ham_count_by_recipients || '/' || "
                                                     "spam_count_by_senders FROM " + table);
    };
    EXPECT_TRUE(vqtest::WaitUntil([&] { return yesterday("so_accounts_stat_daily") == "0/0/0"; }, 5s))
        << yesterday("so_accounts_stat_daily");
    for (const char* table : {"so_sender_emails_stat_daily", "so_domains_stat_daily"}) EXPECT_EQ(yesterday(table), "0/0/0") << table;
    EXPECT_EQ(vq::db::testing::Int(*db.AMReadDB(), fmt::format("SELECT COUNT(*) FROM so_stats WHERE ham_count = 0 AND "
                                                               "spam_count = 1 AND timestamp >= {}",
                                                               today)),
              3);
}

// The administrator's limit and white-list switches of one object, and the server defaults, are
// what the very next verdict sees: no cached copy of the object outlives them.
TEST_F(VerdictServiceTest, ActivityRoutesChangeWhatTheNextVerdictSees) {
    ASSERT_EQ(verdict(outgoing("frank", "f@obj.org")).status, 200);
    const std::string domainID =
        vq::db::testing::Text(*db.AMReadDB(), "SELECT id FROM so_domains WHERE domain_name = 'obj.org'");

    auto set = service->Call("PUT", "/so/" + domainID + "/domain/limit", {}, R"({"limit": 1})");
    ASSERT_EQ(set.status, 200) << set.body;
    auto r = verdict(outgoing("frank", "f@obj.org"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(hits(r), (std::vector<std::string>{"domain obj.org rate=1"}));

    set = service->Call("PUT", "/so/" + domainID + "/domain/whitelist", {}, R"({"name": "obj.org", "whitelisted": true})");
    ASSERT_EQ(set.status, 200) << set.body;
    r = verdict(outgoing("frank", "f@obj.org"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(hits(r), (std::vector<std::string>{"domain obj.org whitelist=1"}));

    set = service->Call("POST", "/so/limits/defaults", {},
                        R"({"account": 0, "domain": 0, "limit_mode": 1, "script": 0, "sender_email": 1})");
    ASSERT_EQ(set.status, 200) << set.body;
    ASSERT_EQ(verdict(outgoing("gina", "g@fresh.org")).status, 200);
    r = verdict(outgoing("gina", "g@fresh.org"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(hits(r), (std::vector<std::string>{"sender_email g@fresh.org rate=1"}));
}

// Two senders with the same history but for their one spam message, stamped on the first second of
// the previous hour for one and a second later for the other: the service reads each history
// whole, and decides the same for both.
TEST_F(VerdictServiceTest, AMessageOnThePreviousHoursFirstSecondCountsInTheWholeHistory) {
    // Seeded and decided within one hour of the wall clock, whose previous hour the rows name.
    const auto wall = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    if (wall() % 3600 > 3590) std::this_thread::sleep_for(std::chrono::seconds(3600 - wall() % 3600 + 1));
    const int64_t now = wall();
    const int64_t today = now - now % 86400, hour = (now - today) / 3600;
    const int64_t start = hour > 0 ? today + (hour - 1) * 3600 : today;
    auto& am = *db.AMDB();
    auto pbl = [&](const std::string& account, int64_t spamAt) {
        const std::string address = "x@" + account + ".org";
        // Stored before the service first meets them: yesterday's eleven messages, and one spam
        // message stamped at spamAt.
        vq::db::testing::Exec(am, fmt::format("INSERT INTO so_accounts (id, account_name, limits) VALUES ('{0}', '{0}', -1)",
                                              account));
        vq::db::testing::Exec(am, fmt::format("INSERT INTO so_domains (id, account_id, domain_name, limits) "
                                              "VALUES ('{0}.org', '{0}', '{0}.org', -1)",
                                              account));
        vq::db::testing::Exec(am, fmt::format("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email, limits) "
                                              "VALUES ('{1}', '{0}', '{0}.org', '{1}', -1)",
                                              account, address));
        for (const auto& [daily, id] : {std::pair{"so_sender_emails_stat_daily", address},
                                        std::pair{"so_domains_stat_daily", account + ".org"},
                                        std::pair{"so_accounts_stat_daily", account}}) {
            vq::db::testing::Exec(am, fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, ham_count_by_recipients) "
                                                  "VALUES ('{}', date({}, 'unixepoch'), 11, 11)",
                                                  daily, id, today - 86400));
            vq::db::testing::Exec(am, fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) "
                                                  "VALUES ('{}', {}, 0, 1)",
                                                  id, spamAt));
        }
        auto r = verdict(outgoing(account, address));
        EXPECT_EQ(r.status, 200);
        std::vector<std::string> out;
        for (const auto& h : hits(r))
            if (h.find(" pbl=") != std::string::npos) out.push_back(h.substr(0, h.find(' ')) + h.substr(h.find(" pbl=")));
        return out;
    };
    const auto onTheStart = pbl("first", start), after = pbl("second", start + 1);
    EXPECT_EQ(onTheStart.size(), 3u);
    EXPECT_EQ(onTheStart, after);
}

// A limit body that names no limit is refused and leaves the object's own limit as it was: a
// typo must not lift a sender's limit to the server default.
TEST_F(VerdictServiceTest, ALimitBodyWithoutALimitChangesNothing) {
    ASSERT_EQ(verdict(outgoing("hal", "h@obj.org")).status, 200);
    const std::string domainID =
        vq::db::testing::Text(*db.AMReadDB(), "SELECT id FROM so_domains WHERE domain_name = 'obj.org'");
    ASSERT_EQ(service->Call("PUT", "/so/" + domainID + "/domain/limit", {}, R"({"limit": 100})").status, 200);
    for (const char* body : {"{}", R"({"limit": null})", R"({"limitt": 5})"}) {
        SCOPED_TRACE(body);
        auto r = service->Call("PUT", "/so/" + domainID + "/domain/limit", {}, body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(vq::db::testing::Int(*db.AMReadDB(), "SELECT limits FROM so_domains WHERE id = '" + domainID + "'"), 100);
    }
    EXPECT_THAT(vqtest::ReadFile(dir.path() + "/service.log"), testing::HasSubstr("empty limit field for sender object"));
}

// Verdict after verdict on the built service, each decision counts what the ones before it
// counted, whatever they queued with their rows (a script's tracking row, a refused message's
// mark); a restart, which commits the queue first, decides the same as before it.
TEST_F(VerdictServiceTest, EachVerdictCountsForTheNextAndARestartDecidesTheSame) {
    auto set = service->Call("POST", "/so/limits/defaults", {},
                             R"({"account": 0, "domain": 0, "limit_mode": 2, "script": 2, "sender_email": 3})");
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string script = R"({"accounts":[{"name":"sam"}],"script_name":"cron.php","rcpt_count":1})";
    auto toTwo = [](int rcpt) {
        return R"({"accounts":[{"name":"tom","sender_info":[{"domain_name":"two.org"}]}],"auth_name":"m@two.org",)"
               R"("rcpt_count":)" + std::to_string(rcpt) + "}";
    };
    // The rate hits of the answer (the describing plugins answer on every verdict).
    auto decided = [&](const std::string& body) {
        auto r = verdict(body);
        EXPECT_EQ(r.status, 200) << body;
        if (r.status != 200) return std::vector<std::string>{"status " + std::to_string(r.status)};
        std::vector<std::string> rate;
        for (auto& h : hits(r))
            if (h.find(" rate=") != std::string::npos) rate.push_back(h);
        return rate;
    };
    const std::vector<std::string> none, scriptHit{"script cron.php rate=1"}, senderHit{"sender_email m@two.org rate=1"};
    // A script of limit 2: its third verdict is the first one over it.
    EXPECT_EQ(decided(script), none);
    EXPECT_EQ(decided(script), none);
    EXPECT_EQ(decided(script), scriptHit);
    // In limit mode 2, 3 recipients an hour: 2, then 2 more is over, and the refused two count.
    EXPECT_EQ(decided(toTwo(2)), none);
    EXPECT_EQ(decided(toTwo(2)), senderHit);
    EXPECT_EQ(decided(toTwo(1)), senderHit);
    auto after = [&] { return std::vector<std::vector<std::string>>{decided(script), decided(toTwo(1))}; };
    const auto before = after();
    EXPECT_EQ(before, (std::vector<std::vector<std::string>>{scriptHit, senderHit}));

    service->proc().Signal(SIGTERM);
    EXPECT_EQ(service->proc().Wait(20s).status, 0);
    service = std::make_unique<apitest::ServiceProcess>(cfg);
    ASSERT_TRUE(service->ok()) << vqtest::ReadFile(dir.path() + "/service.log");
    EXPECT_EQ(after(), before);
    EXPECT_EQ(senderCounted("m@two.org", "7/0"), "7/0");
    EXPECT_EQ(vq::db::testing::Int(*db.AMReadDB(), "SELECT SUM(ham) FROM script_message_tracking"), 5);
}

// The sender-object cache on, and verdicts of one sender running all the time in other threads,
// each of them loading the sender anew whenever a change has dropped its cached copy: every
// white-list change of the sender's address or of its domain, through either route, is followed
// by the first verdict after its answer. The sender's own limit is 1, so the sender is refused
// whenever neither is listed.
class CachedVerdictServiceTest : public VerdictServiceTest {
protected:
    std::string sections() const override {
        return "tessarin:\n  plugins: [whitelist, rate]\nsenderobject:\n  cacheenabled: true\n";
    }
};

TEST_F(CachedVerdictServiceTest, WhiteListChangesRacingTheSendersVerdictsReachTheNextVerdict) {
    const std::string address = "w@race.org", domain = "race.org", body = outgoing("rita", address);
    ASSERT_EQ(verdict(body).status, 200);
    const auto idOf = [&](const std::string& table, const std::string& column, const std::string& name) {
        return vq::db::testing::Text(*db.AMReadDB(), "SELECT id FROM " + table + " WHERE " + column + " = '" + name + "'");
    };
    const std::string senderID = idOf("so_sender_emails", "sender_email", address),
                      domainID = idOf("so_domains", "domain_name", domain);
    auto set = service->Call("PUT", "/so/" + senderID + "/sender_email/limit", {}, R"({"limit": 1})");
    ASSERT_EQ(set.status, 200) << set.body;

    std::atomic<bool> stop{false};
    std::atomic<int> verdicts{0}, failed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            while (!stop) {
                if (verdict(body).status != 200) ++failed;
                ++verdicts;
            }
        });

    // One change: the route, and the object it lists or unlists.
    struct Change {
        const char* route;
        bool address;
    };
    const Change changes[] = {{"POST", true}, {"PUT", true}, {"POST", false}, {"PUT", false}};
    const std::vector<std::string> refused{"sender_email " + address + " rate=1"},
        byAddress{"sender_email " + address + " whitelist=1"}, byDomain{"domain " + domain + " whitelist=1"};
    std::vector<std::string> missed;
    int made = 0;
    for (int round = 0; round < 10; ++round)
        for (const auto& c : changes)
            for (bool add : {true, false}) {
                apitest::Resp r;
                if (std::string(c.route) == "POST") {
                    r = service->Call("POST", std::string("/whitelist/sender/") + (add ? "add" : "remove"), {},
                                      fmt::format(R"([{{"type":"{}","value":"{}"}}])", c.address ? "email" : "domain",
                                                  c.address ? address : domain));
                } else {
                    r = service->Call("PUT",
                                      "/so/" + (c.address ? senderID + "/sender_email" : domainID + "/domain") +
                                          "/whitelist",
                                      {},
                                      fmt::format(R"({{"name":"{}","whitelisted":{}}})", c.address ? address : domain,
                                                  add ? "true" : "false"));
                }
                ASSERT_EQ(r.status, 200) << r.body;
                ++made;
                auto next = verdict(body);
                ASSERT_EQ(next.status, 200);
                const auto& want = !add ? refused : c.address ? byAddress : byDomain;
                if (hits(next) != want)
                    missed.push_back(fmt::format("round {}: {} {} of the {}: got [{}]", round, c.route,
                                                 add ? "add" : "remove", c.address ? "address" : "domain",
                                                 fmt::join(hits(next), ", ")));
            }
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_THAT(missed, testing::IsEmpty()) << missed.size() << " of " << made << " changes not followed";
    EXPECT_EQ(failed, 0);
    EXPECT_GT(verdicts, made);
}

// A plugin name the chain does not know (they are case-sensitive) is an API server that cannot
// be built: the service ends at start-up.
TEST(VerdictServiceStart, UnknownPluginNameEndsTheService) {
    vqtest::ScratchDir dir;
    apitest::ServiceConfig cfg;
    cfg.dir = dir.path();
    cfg.moreSections = "tessarin:\n  plugins: [whitelist, Rate]\n";
    vqtest::Proc proc({VQ_BINARY, "run", "--config", cfg.Write()}, {{"TQ_PROCESSES_TO_RUN", "apiServer"}});
    auto res = proc.Wait(20s);
    EXPECT_EQ(res.status, 1);
    std::string log = vqtest::ReadFile(dir.path() + "/service.log");
    EXPECT_THAT(log, testing::HasSubstr("error initializing API server"));
    EXPECT_THAT(log, testing::HasSubstr(R"(unknown tessarin plugin name \"Rate\")"));
}

}  // namespace
