// The statistics and server-defaults routes of the built service over its unix socket, with
// sender objects seeded into its activity-monitor database beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "apiserver/support.h"
#include "db/dbutil.h"
#include "support/scratch.h"

namespace json = boost::json;

namespace {

TEST(ActivityService, ViewAndServerDefaultsFromTheBuiltBinary) {
    // Declared before the service, so it is destroyed after it and the directory outlives the
    // process that stores its files there.
    vqtest::ScratchDir dir;
    apitest::ServiceConfig cfg{dir.path()};
    apitest::ServiceProcess svc(cfg);
    // The service must be up before its database is opened: this test creates no tables and only
    // inserts into those it finds there.
    ASSERT_TRUE(svc.ok());

    auto am = vq::db::testing::OpenFile(dir.path() + "/storage/am.db");
    ASSERT_TRUE(am);
    // The service is a separate process with its own clock, so the rows are placed relative to the
    // real time and not to a fixed day.
    const int64_t now = std::time(nullptr);
    // Each message is a row for account, domain and address whose ham_count is the number of
    // recipients. The domain gets a limit of 0 of its own. Names are pasted in between quotes, so
    // the caller must double an apostrophe, as in "o''brien" below.
    auto seed = [&](const std::string& id, const std::string& name, int messages, int recipients) {
        vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_accounts (id, account_name) VALUES ('{}', '{}')", id, name));
        vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_domains (id, account_id, domain_name, limits) VALUES "
                                               "('{0}-d', '{0}', '{0}.example', 0)",
                                               id));
        vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email) "
                                               "VALUES ('{0}-s', '{0}', '{0}-d', 'info@{0}.example')",
                                               id));
        for (int i = 0; i < messages; ++i)
            for (auto suffix : {"", "-d", "-s"})
                vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES "
                                                       "('{}{}', {}, {})",
                                                       id, suffix, now - 60 - i, recipients));
    };
    // By senders this account counts 2 messages, by recipients 2 * 5 = 10; the second account has
    // 3 either way.
    seed("a1", "acme", 2, 5);
    seed("a2", "o''brien", 3, 1);
    vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('a1-s', {})", now - 5));
    const std::string since = fmt::format("/so/stats?since={}", now - 3600);

    auto view = svc.Call("GET", since);
    ASSERT_EQ(view.status, 200);
    EXPECT_EQ(view.header("Content-Type"), "application/json");
    auto page = json::parse(view.body);
    ASSERT_EQ(page.as_array().size(), 2u);
    // acme comes first although it has 2 messages against 3, so the default order does not go by
    // count. With no defaults set yet, the address shows a limit of 0 without being an exclusion.
    EXPECT_EQ(page.at(0), json::parse(R"({"domains": [{"account_id": "a1", "exclusion": true, "id": "a1-d",
        "limit": 0, "messages": 2, "name": "a1.example", "quarantined": 0, "rateLimited": true, "whitelisted": false,
        "sender_emails": [{"account_id": "a1", "domain_id": "a1-d", "exclusion": false, "id": "a1-s", "limit": 0,
          "messages": 2, "name": "info@a1.example", "quarantined": 0, "rateLimited": true, "whitelisted": false}]}],
        "exclusion": false, "id": "a1", "limit": 0, "messages": 2, "name": "acme", "quarantined": 0,
        "rateLimited": true, "scripts": null, "whitelisted": false})"));

    // Gives the name of the first account on the page, or an empty string if the page has none.
    auto first = [&](const std::string& query) {
        auto r = svc.Call("GET", since + query);
        EXPECT_EQ(r.status, 200) << query;
        auto v = json::parse(r.body);
        return v.as_array().empty() ? std::string() : std::string(v.at(0).at("name").as_string());
    };
    EXPECT_EQ(first("&order_by=messages-"), "o'brien");
    EXPECT_EQ(first("&limit=1&offset=1"), "o'brien");
    EXPECT_EQ(first("&account_name=%27"), "o'brien");
    // The value decodes to ' OR '1'='1 and is looked for as plain text, which is part of neither
    // name, so the page is empty.
    EXPECT_EQ(first("&account_name=%27%20OR%20%271%27=%271"), "");

    auto both = svc.Call("GET", since + "&whitelisted_only=true&rate_limited_only=1");
    EXPECT_EQ(both.status, 200);
    EXPECT_TRUE(both.body.empty());

    // New defaults: the next read and the next view see them (and count recipients in mode 2).
    auto set = svc.Call("POST", "/so/limits/defaults", {},
                        R"({"account": 100, "domain": 50, "limit_mode": 2, "script": 5, "sender_email": 10})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(json::parse(svc.Call("GET", "/so/limits/defaults").body),
              json::parse(R"({"account": 100, "domain": 50, "limit_mode": 2, "script": 5, "sender_email": 10})"));
    page = json::parse(svc.Call("GET", since).body);
    // The account has no limit of its own and so takes the new default at once, without a restart
    // of the service.
    EXPECT_EQ(page.at(0).at("limit"), 100);
    // The same two rows now count their 5 recipients each, where the first view showed 2.
    EXPECT_EQ(page.at(0).at("messages"), 10);
    EXPECT_EQ(page.at(0).at("domains").at(0).at("limit"), 0);  // its own: no limit
    EXPECT_EQ(page.at(0).at("domains").at(0).at("sender_emails").at(0).at("limit"), 10);
    // Read over the test's own connection, so the change is in the database and not just in the
    // memory of the service.
    EXPECT_EQ(vq::db::testing::Int(*am, "SELECT limit_mode FROM so_server_settings WHERE id = 0"), 2);

    EXPECT_EQ(svc.Call("POST", "/so/limits/defaults", {}, R"({"script": -1})").status, 400);
}

// A daily row of a huge count an older build stored (it took any recipient count) fails no page,
// in either limit mode: that account's counts stop at the top of the range, the other's are exact.
TEST(ActivityService, AHugeStoredCountStillAnswersTheView) {
    vqtest::ScratchDir dir;
    apitest::ServiceConfig cfg;
    cfg.dir = dir.path();
    apitest::ServiceProcess svc(cfg);
    ASSERT_TRUE(svc.ok());

    auto am = vq::db::testing::OpenFile(dir.path() + "/storage/am.db");
    ASSERT_TRUE(am);
    const int64_t now = std::time(nullptr);
    // Kept as text because it goes into the SQL statements and is later compared digit by digit
    // with the serialized count.
    const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
    // An account with its domain and address, each with the same rows.
    auto seed = [&](const std::string& id, bool huge) {
        vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_accounts (id, account_name) VALUES ('{0}', '{0}')", id));
        vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_domains (id, account_id, domain_name) VALUES "
                                               "('{0}-d', '{0}', '{0}.example')",
                                               id));
        vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email) "
                                               "VALUES ('{0}-s', '{0}', '{0}-d', 'info@{0}.example')",
                                               id));
        // Each kind of object has its own daily table, while the single messages of all three
        // share so_stats.
        for (auto [suffix, daily] : {std::pair{"", "so_accounts_stat_daily"}, {"-d", "so_domains_stat_daily"},
                                     {"-s", "so_sender_emails_stat_daily"}}) {
            // The row is dated yesterday. A `since` of two days ago lies before the start of that
            // day at any hour, so the whole day falls inside the requested period.
            if (huge)
                vq::db::testing::Exec(
                    *am, fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, spam_count_by_senders, "
                                     "ham_count_by_recipients, spam_count_by_recipients) VALUES ('{}{}', "
                                     "DATE({}, 'unixepoch'), {}, 1, {}, 1)",
                                     daily, id, suffix, now - 86400, max, max));
            for (int i = 0; i < (huge ? 1 : 2); ++i)
                vq::db::testing::Exec(*am, fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES "
                                                       "('{}{}', {}, 2)",
                                                       id, suffix, now - 60 - i));
        }
    };
    seed("h1", true);
    seed("n1", false);
    const std::string since = fmt::format("/so/stats?since={}&order_by=messages-", now - 2 * 86400);

    // The stored rows stay the same; only the mode changes, and with it the column of the daily
    // row that is counted.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto set = svc.Call("POST", "/so/limits/defaults", {},
                            fmt::format(R"({{"account": 0, "domain": 0, "limit_mode": {}, "script": 0, "sender_email": 0}})",
                                        mode));
        ASSERT_EQ(set.status, 200) << set.body;
        auto view = svc.Call("GET", since);
        ASSERT_EQ(view.status, 200) << view.body;
        auto page = json::parse(view.body);
        ASSERT_EQ(page.as_array().size(), 2u);
        // Sorted by falling count, the capped account must lead; a sum that had wrapped to a
        // negative number would put it last.
        EXPECT_EQ(page.at(0).at("id"), "h1");
        // The recent message would add 1 in mode 1 and 2 in mode 2, but the count stays at the
        // maximum. The address further down must show the same.
        EXPECT_EQ(json::serialize(page.at(0).at("messages")), max);
        // The single spam message is still counted exactly beside the capped number.
        EXPECT_EQ(page.at(0).at("quarantined"), 1);
        EXPECT_EQ(json::serialize(page.at(0).at("domains").at(0).at("sender_emails").at(0).at("messages")), max);
        EXPECT_EQ(page.at(1).at("id"), "n1");
        // Two messages to 2 recipients each: 2 by senders, 4 by recipients.
        EXPECT_EQ(page.at(1).at("messages"), mode == 2 ? 4 : 2);
        EXPECT_EQ(page.at(1).at("domains").at(0).at("sender_emails").at(0).at("messages"), mode == 2 ? 4 : 2);
    }
}

}  // namespace
