// The statistics view over a seeded activity-monitor database: the tree with its limits, flags
// and counts, the order table, paging, filters (a quote among them), the only-filters, and the
// counting rules around Since and the daily fold; also where and how long it reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <thread>

#include "activitymonitor/view_json.h"
#include "core/test_tz.h"
#include "models/am/fixture.h"
#include "models/am/view/view.h"
#include "support/log_capture.h"

namespace vq::models::am::view {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Bg;
using testing::Unix;

const int64_t kToday = Unix(2026, 5, 1);  // the fixture's clock stands at 14:20 UTC of this day

// Fills the tables with plain SQL and reads them through the view, so a test decides exactly which
// rows exist. A limit of -1 means that the object has none of its own: the view then shows the
// server's default with `exclusion` false. Zero and above are shown as they are, with `exclusion`
// true.
class ViewTest : public testing::AMDBTest {
protected:
    void Account(const std::string& id, const std::string& name, int64_t limits = -1) {
        Exec(fmt::format("INSERT INTO so_accounts (id, account_name, limits) VALUES ('{}', '{}', {})", id, esc(name),
                         limits));
    }
    void Domain(const std::string& id, const std::string& account, const std::string& name, int64_t limits = -1) {
        Exec(fmt::format("INSERT INTO so_domains (id, account_id, domain_name, limits) VALUES ('{}', '{}', '{}', {})",
                         id, account, esc(name), limits));
    }
    void Sender(const std::string& id, const std::string& account, const std::string& domain, const std::string& name,
                int64_t limits = -1) {
        Exec(fmt::format("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email, limits) VALUES "
                         "('{}', '{}', '{}', '{}', {})",
                         id, account, domain, esc(name), limits));
    }
    void Script(const std::string& id, const std::string& account, const std::string& name, int64_t limits = -1) {
        Exec(fmt::format("INSERT INTO so_scripts (id, account_id, script_name, limits) VALUES ('{}', '{}', '{}', {})",
                         id, account, esc(name), limits));
    }
    // One message at ts counted for each object: a raw row of `recipients` ham or spam.
    void Message(int64_t ts, std::initializer_list<std::string> ids, bool spam = false, int recipients = 1) {
        // Each object gets a row of its own because the view does not add up the tree: an
        // account's count is not derived from its children. A message from an address is therefore
        // given with the ids of address, domain and account, and an id left out misses the count.
        for (const auto& id : ids)
            Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('{}', {}, {}, {})",
                             id, ts, spam ? 0 : recipients, spam ? recipients : 0));
    }
    // An aggregate row: by-senders counts, and by-recipients counts of ten times as much.
    void Hourly(constants::SoType t, const std::string& id, const std::string& datetime, int ham, int spam = 0) {
        // The factor of ten makes the limit mode visible in a total: a ham of 3 reads as 3 by
        // senders and 30 by recipients.
        Exec(fmt::format("INSERT INTO {} (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                         "ham_count_by_recipients, spam_count_by_recipients) VALUES ('{}', '{}', {}, {}, {}, {})",
                         constants::HourlyTable(t), id, datetime, ham, spam, ham * 10, spam * 10));
    }
    void Daily(constants::SoType t, const std::string& id, const std::string& day, int ham, int spam = 0) {
        Exec(fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, spam_count_by_senders, "
                         "ham_count_by_recipients, spam_count_by_recipients) VALUES ('{}', '{}', {}, {}, {}, {})",
                         constants::DailyTable(t), id, day, ham, spam, ham * 10, spam * 10));
    }
    // The marks the midnight fold leaves: yesterday's last hour of raw rows, all stored so far,
    // counted in the daily rows and kept for the rate window.
    void KeptByTheMidnightFold() {
        // kept_from and kept_to bound the hour from 23:00 to midnight, and the ELSE branch sets
        // kept_upto_id to the highest raw row id so far. Call this after the rows that the daily
        // row already contains and before any late ones: a row inserted afterwards has a higher id
        // and is not taken for folded.
        Exec(fmt::format("UPDATE so_aggregation_marks SET value = CASE name WHEN 'kept_from' THEN {} WHEN 'kept_to' "
                         "THEN {} ELSE (SELECT MAX(id) FROM so_stats) END "
                         "WHERE name IN ('kept_from', 'kept_to', 'kept_upto_id')",
                         kToday - 3600, kToday));
    }
    void RateLimited(const std::string& id, int64_t ts) {
        Exec(fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('{}', {})", id, ts));
    }
    void Whitelist(const std::string& type, const std::string& name) {
        Exec(fmt::format("INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('{}', '{}', 1)", type,
                         name));
    }

    // An account with one domain and one address that sent `ham` messages today.
    void Simple(const std::string& id, const std::string& name, int ham, int64_t limits = -1) {
        Account(id, name, limits);
        Domain(id + "-d", id, name + ".example");
        Sender(id + "-s", id, id + "-d", "info@" + name + ".example");
        for (int i = 0; i < ham; ++i) Message(kToday + 3600 + i, {id, id + "-d", id + "-s"});
    }

    // acme (see Simple) with a second domain and its address, and a script, each with a message.
    void AcmeWithScript(const std::string& domain) {
        // The account ends up with three messages: one from each of its two addresses and one from
        // the script, which has no domain to count for.
        Simple("a1", "acme", 1);
        Domain("a1-d2", "a1", domain);
        Sender("a1-s2", "a1", "a1-d2", "x@" + domain);
        Message(kToday + 10, {"a1", "a1-d2", "a1-s2"});
        Script("a1-x", "a1", "send.php");
        Message(kToday + 11, {"a1", "a1-x"});
    }

    std::vector<v1::AccountSO> Select(AggregatedView v) {
        // A failed read is reported as a test failure before it turns into an empty page, so a
        // test that expects no accounts still notices the error.
        auto page = v.Select(Bg(), *env_);
        EXPECT_TRUE(page) << page.error().Message();
        return page ? *page : std::vector<v1::AccountSO>{};
    }
    static std::vector<std::string> Names(const std::vector<v1::AccountSO>& page) {
        std::vector<std::string> out;
        for (const auto& a : page) out.push_back(a.Name);
        return out;
    }
    // Doubles each single quote, the SQL way to write one inside a literal: o'brien becomes
    // o''brien. The seeding pastes names into the statement text and needs this; ids are pasted as
    // they are and must be free of quotes.
    static std::string esc(const std::string& s) {
        std::string out;
        for (char c : s) {
            out += c;
            if (c == '\'') out += c;
        }
        return out;
    }
};

// Two accounts with every kind of child, one with counts only before Since and one without
// children; limits, flags and counts from all three sources.
TEST_F(ViewTest, AnswersTheTreeWithLimitsFlagsAndCounts) {
    // The defaults are account 100, domain 50, script 5 and sender address 10. Four different
    // numbers show which default an object with limit -1 took, such as 50 for d1 and 10 for se3.
    SetServerLimits({constants::LimitModeBySender, 100, 50, 5, 10});
    Account("a1", "acme");
    Domain("d1", "a1", "shop.example");
    Sender("se1", "a1", "d1", "ann@shop.example", 0);
    // The view shows this stored name without the domain id, as plain "UNMANAGED".
    Sender("se2", "a1", "d1", "UNMANAGED-d1", 3);
    Domain("d2", "a1", "blog.example", 0);
    Sender("se3", "a1", "d2", "bob@blog.example");
    Script("s1", "a1", "cron.php");
    Account("a2", "beta", 20);
    Script("s2", "a2", "mail.php", 7);
    Account("a3", "gamma");
    Account("a4", "delta");

    // This is 14:00 UTC, twenty minutes before the fixture's clock, so the last message at t +
    // 1000 still lies in the past.
    const int64_t t = kToday + 14 * 3600;
    Message(t, {"se1", "d1", "a1"});
    Message(t + 300, {"se1", "d1", "a1"});
    Message(t + 600, {"se1", "d1", "a1"}, true);
    Message(t + 700, {"se2", "d1", "a1"});
    Message(t + 800, {"se3", "d2", "a1"});
    for (int i = 0; i < 4; ++i) Message(t + 900 + i, {"s1", "a1"});
    Message(t + 1000, {"s2", "a2"});
    Message(kToday - 100, {"a3"});  // before Since
    Message(t, {"a4"});             // an account's own count without children
    // The hourly rows add to the raw ones. se1 has 2 raw and 3 hourly ham, so 5 messages, and 1 +
    // 1 quarantined. d1 reaches 2 + 1 + 3 = 6 with se2's message, and a1 reaches 11 with one more
    // from se3 and four from the script.
    Hourly(constants::SoTypeSenderEmail, "se1", "2026-05-01 12:00:00", 3, 1);
    Hourly(constants::SoTypeDomain, "d1", "2026-05-01 12:00:00", 3, 1);
    Hourly(constants::SoTypeAccount, "a1", "2026-05-01 12:00:00", 3, 1);
    Daily(constants::SoTypeSenderEmail, "se1", "2026-04-30", 7);  // before Since
    Whitelist("domain", "shop.example");
    Whitelist("sender_email", "bob@blog.example");
    Whitelist("account", "acme");  // accounts are never shown white-listed
    // A limited address marks its domain and account as well, so se2 alone makes d1 and a1 show
    // rateLimited. The window is one hour without its far end: 3599 seconds ago counts and 3600
    // does not.
    RateLimited("se2", Now() - 100);
    RateLimited("s2", Now() - 3599);
    RateLimited("d2", Now() - 3600);  // an hour ago: no longer

    AggregatedView v;
    v.Since = kToday;
    auto page = Select(v);
    auto want = json::parse(R"([
      {"domains": [
         {"account_id": "a1", "exclusion": true, "id": "d2", "limit": 0, "messages": 1, "name": "blog.example",
          "quarantined": 0, "rateLimited": false, "whitelisted": false, "sender_emails": [
            {"account_id": "a1", "domain_id": "d2", "exclusion": false, "id": "se3", "limit": 10, "messages": 1,
             "name": "bob@blog.example", "quarantined": 0, "rateLimited": false, "whitelisted": true}]},
         {"account_id": "a1", "exclusion": false, "id": "d1", "limit": 50, "messages": 6, "name": "shop.example",
          "quarantined": 2, "rateLimited": true, "whitelisted": true, "sender_emails": [
            {"account_id": "a1", "domain_id": "d1", "exclusion": true, "id": "se2", "limit": 3, "messages": 1,
             "name": "UNMANAGED", "quarantined": 0, "rateLimited": true, "whitelisted": false},
            {"account_id": "a1", "domain_id": "d1", "exclusion": true, "id": "se1", "limit": 0, "messages": 5,
             "name": "ann@shop.example", "quarantined": 2, "rateLimited": false, "whitelisted": false}]}],
       "exclusion": false, "id": "a1", "limit": 100, "messages": 11, "name": "acme", "quarantined": 2,
       "rateLimited": true, "whitelisted": false, "scripts": [
         {"account_id": "a1", "exclusion": false, "id": "s1", "limit": 5, "messages": 4, "name": "cron.php",
          "quarantined": 0, "rateLimited": false, "whitelisted": false}]},
      {"domains": null, "exclusion": true, "id": "a2", "limit": 20, "messages": 1, "name": "beta", "quarantined": 0,
       "rateLimited": true, "whitelisted": false, "scripts": [
         {"account_id": "a2", "exclusion": true, "id": "s2", "limit": 7, "messages": 1, "name": "mail.php",
          "quarantined": 0, "rateLimited": true, "whitelisted": false}]}
    ])");
    EXPECT_EQ(json::value_from(page), want) << json::serialize(json::value_from(page));
}

TEST_F(ViewTest, NoCountsSinceSinceIsAnEmptyList) {
    Simple("a1", "acme", 2);
    AggregatedView v;
    // The two messages date from 01:00, long before Since. The answer must be a list without
    // entries and not null, which the serialized text tells apart.
    v.Since = Now();
    auto page = v.Select(Bg(), *env_);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_TRUE(page->empty());
    EXPECT_EQ(json::serialize(json::value_from(*page)), "[]");
}

TEST_F(ViewTest, OrdersEveryLevelByTheOrderTable) {
    // acme: 3 messages, limit 5; beta: 1 message and 2 spam, limit -1; coda: 2 messages, limit 0.
    Simple("a1", "acme", 3, 5);
    Simple("a2", "beta", 1);
    Message(kToday + 7200, {"a2", "a2-d", "a2-s"}, true);
    Message(kToday + 7201, {"a2", "a2-d", "a2-s"}, true);
    Simple("a3", "coda", 2, 0);
    // Two more domains of acme: "zed" sent 5, "abc" sent 1 (its own address each).
    Domain("a1-z", "a1", "zed.example");
    Sender("a1-zs", "a1", "a1-z", "x@zed.example");
    // These count for acme too, whose total goes from 3 to 9 together with the message for
    // abc.example below. Its domains then have 5, 3 and 1 messages, three different values to
    // order by.
    for (int i = 0; i < 5; ++i) Message(kToday + 100 + i, {"a1", "a1-z", "a1-zs"});
    Domain("a1-a", "a1", "abc.example");
    Sender("a1-as", "a1", "a1-a", "x@abc.example");
    Message(kToday + 200, {"a1", "a1-a", "a1-as"});

    // Ties show the second sort key. Nothing is white-listed here, and "whitelisted-" turns the
    // names round as well, while "quarantined-" keeps acme before coda, both at zero. The limit
    // order goes by the stored value, so beta's -1 sorts below coda's 0 although -1 stands for a
    // default. An order that is not in the table falls back to the names.
    struct Case {
        std::string orderBy;
        std::vector<std::string> accounts;
        std::vector<std::string> acmeDomains;
    } cases[] = {
        {"", {"acme", "beta", "coda"}, {"abc.example", "acme.example", "zed.example"}},
        {"messages+", {"beta", "coda", "acme"}, {"abc.example", "acme.example", "zed.example"}},
        {"messages-", {"acme", "coda", "beta"}, {"zed.example", "acme.example", "abc.example"}},
        {"quarantined-", {"beta", "acme", "coda"}, {"abc.example", "acme.example", "zed.example"}},
        {"quarantined+", {"acme", "coda", "beta"}, {"abc.example", "acme.example", "zed.example"}},
        {"limit+", {"beta", "coda", "acme"}, {"abc.example", "acme.example", "zed.example"}},
        {"limit-", {"acme", "coda", "beta"}, {"abc.example", "acme.example", "zed.example"}},
        {"whitelisted+", {"acme", "beta", "coda"}, {"abc.example", "acme.example", "zed.example"}},
        {"whitelisted-", {"coda", "beta", "acme"}, {"zed.example", "acme.example", "abc.example"}},
        {"name; DROP TABLE so_accounts", {"acme", "beta", "coda"}, {"abc.example", "acme.example", "zed.example"}},
    };
    auto& logs = vqtest::LogCapture::Get();
    for (const auto& c : cases) {
        // The capture is shared by the cases, so the mark limits the search to what this one
        // wrote.
        auto mark = logs.Mark();
        AggregatedView v;
        v.Since = kToday;
        v.OrderBy = c.orderBy;
        auto page = Select(v);
        EXPECT_EQ(Names(page), c.accounts) << c.orderBy;
        std::vector<std::string> domains;
        for (const auto& a : page)
            if (a.Name == "acme" && a.Domains)
                for (const auto& d : *a.Domains) domains.push_back(d.Name);
        EXPECT_EQ(domains, c.acmeDomains) << c.orderBy;
        bool known = viewOrderings().contains(c.orderBy);
        auto lines = logs.Since(mark);
        // The warning must appear exactly for an unknown order: the left side says whether it was
        // logged, the right side whether the order is missing from the table.
        EXPECT_EQ(lines.find("wrong order by parameter, default will be used") != std::string::npos, !known)
            << c.orderBy;
        if (!known) {
            EXPECT_THAT(lines, HasSubstr("\"orderBy\": \"name; DROP TABLE so_accounts\""));
        }
    }
    // The accounts are still there, so the text of the last order did not run as SQL.
    EXPECT_EQ(Int("SELECT count(*) FROM so_accounts"), 3);
}

TEST_F(ViewTest, PagesAccountsWithCapsAndAStableOrder) {
    // Three digits with leading zeros make the order by name equal to the order by number, so
    // offset 125 starts at acct125.
    for (int i = 0; i < 130; ++i) Simple(fmt::format("a{:03d}", i), fmt::format("acct{:03d}", i), 1);
    // A limit of 0 gives the default page of 25, while 500 and -1 both give the cap of 100. Offset
    // 125 of 130 leaves 5 accounts, and an offset beyond the end gives an empty page and no error.
    struct Case {
        int64_t limit, offset;
        size_t want;
        std::string first;
    } cases[] = {
        {0, 0, 25, "acct000"}, {500, 0, 100, "acct000"}, {-1, 0, 100, "acct000"},
        {10, 125, 5, "acct125"}, {10, 20, 10, "acct020"}, {10, 200, 0, ""},
    };
    for (const auto& c : cases) {
        AggregatedView v;
        v.Since = kToday;
        v.Limit = c.limit;
        v.Offset = c.offset;
        auto page = Select(v);
        EXPECT_EQ(page.size(), c.want) << c.limit << "/" << c.offset;
        if (!page.empty()) {
            EXPECT_EQ(page.front().Name, c.first) << c.limit << "/" << c.offset;
        }
    }
    // Equal counts: pages under "messages-" still hold every account exactly once.
    std::set<std::string> seen;
    // Offsets 0, 30, 60, 90 and 120 give four pages of 30 and a last one of 10. With one message
    // per account the order rests on the tie-break alone; if that could vary between queries, one
    // account might appear twice and another be lost. The failed insert finds the first, the final
    // size the second.
    for (int64_t offset = 0; offset < 130; offset += 30) {
        AggregatedView v;
        v.Since = kToday;
        v.OrderBy = "messages-";
        v.Limit = 30;
        v.Offset = offset;
        for (const auto& a : Select(v)) EXPECT_TRUE(seen.insert(a.Name).second) << a.Name;
    }
    EXPECT_EQ(seen.size(), 130u);
}

TEST_F(ViewTest, FiltersAreBoundPatterns) {
    Simple("a1", "o'brien", 1);
    Simple("a2", "obrien", 1);
    Simple("a3", "50%off", 1);
    Script("a2-x", "a2", "send.php");
    // The view leaves out a child without a count since Since, so the script and the second
    // address get a message each. Otherwise their filters would find nothing.
    Message(kToday + 10, {"a2", "a2-x"});
    Domain("a2-d2", "a2", "other.example");
    Sender("a2-s2", "a2", "a2-d2", "x@other.example");
    Message(kToday + 11, {"a2", "a2-d2", "a2-s2"});

    // The text goes in as a value and matches anywhere in the name. A lone quote thus finds
    // o'brien, and the injected condition is just a name that no account has. "0%o" fits 50%off:
    // the 0, then the percent sign taken up by the wildcard, then the o.
    struct Case {
        std::string account, domain, sender, script;
        std::vector<std::string> want;
    } cases[] = {
        {"'", "", "", "", {"o'brien"}},
        {"o'b", "", "", "", {"o'brien"}},
        {"' OR 1=1 --", "", "", "", {}},
        {"BRIEN", "", "", "", {"o'brien", "obrien"}},  // LIKE ignores ASCII case
        {"0%o", "", "", "", {"50%off"}},               // "%" keeps its LIKE meaning
        {"", "other", "", "", {"obrien"}},
        {"", "", "x@", "", {"obrien"}},
        {"", "", "", "send", {"obrien"}},
    };
    for (const auto& c : cases) {
        AggregatedView v;
        v.Since = kToday;
        v.AccountName = c.account;
        v.Domain = c.domain;
        v.SenderEmail = c.sender;
        v.ScriptName = c.script;
        EXPECT_EQ(Names(Select(v)), c.want) << c.account << c.domain << c.sender << c.script;
    }
}

TEST_F(ViewTest, ADomainFilterDropsScriptsAndOtherDomainsAddresses) {
    AcmeWithScript("other.example");

    auto& logs = vqtest::LogCapture::Get();
    auto mark = logs.Mark();
    AggregatedView v;
    v.Since = kToday;
    v.Domain = "other";
    auto page = Select(v);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_FALSE(page[0].Scripts);
    ASSERT_TRUE(page[0].Domains);
    ASSERT_EQ(page[0].Domains->size(), 1u);
    EXPECT_EQ((*page[0].Domains)[0].Name, "other.example");
    EXPECT_THAT(logs.Since(mark), HasSubstr("sender email without domain"));
    EXPECT_THAT(logs.Since(mark), HasSubstr("info@acme.example"));

    // A script filter without an address filter: the matching scripts only, "domains" null.
    AggregatedView s;
    s.Since = kToday;
    s.ScriptName = "send";
    page = Select(s);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_FALSE(page[0].Domains);
    ASSERT_TRUE(page[0].Scripts);
    EXPECT_EQ(page[0].Scripts->size(), 1u);
}

TEST_F(ViewTest, OnlyFiltersKeepWhatHoldsAMatch) {
    AcmeWithScript("listed.example");
    Simple("a2", "beta", 1);
    Sender("a2-s2", "a2", "a2-d", "y@beta.example");
    Message(kToday + 12, {"a2", "a2-d", "a2-s2"});
    Simple("a3", "coda", 1);
    Account("a4", "solo");
    Message(kToday + 13, {"a4"});
    Whitelist("domain", "listed.example");
    Whitelist("sender_email", "info@beta.example");
    RateLimited("a2-s2", Now() - 10);
    RateLimited("a4", Now() - 10);

    // White-listed only: acme through its listed domain (which shows no address), beta through
    // its listed address; never a script.
    AggregatedView w;
    w.Since = kToday;
    w.WhitelistedOnly = true;
    auto page = Select(w);
    ASSERT_THAT(Names(page), ElementsAre("acme", "beta"));
    EXPECT_FALSE(page[0].Scripts);
    ASSERT_EQ(page[0].Domains->size(), 1u);
    EXPECT_EQ((*page[0].Domains)[0].Name, "listed.example");
    EXPECT_TRUE((*page[0].Domains)[0].SenderEmails->empty());
    ASSERT_EQ(page[1].Domains->size(), 1u);
    // beta.example is not listed itself. It stays as the parent of the one listed address, and its
    // second address is gone.
    ASSERT_EQ((*page[1].Domains)[0].SenderEmails->size(), 1u);
    EXPECT_EQ((*(*page[1].Domains)[0].SenderEmails)[0].Name, "info@beta.example");

    // Rate-limited only: beta's address marks its domain and account; solo is listed without
    // children.
    AggregatedView r;
    r.Since = kToday;
    r.RateLimitedOnly = true;
    page = Select(r);
    ASSERT_THAT(Names(page), ElementsAre("beta", "solo"));
    EXPECT_TRUE(page[0].RateLimited);
    ASSERT_EQ(page[0].Domains->size(), 1u);
    const auto& d = (*page[0].Domains)[0];
    EXPECT_TRUE(d.RateLimited);
    ASSERT_EQ(d.SenderEmails->size(), 1u);
    EXPECT_EQ((*d.SenderEmails)[0].Name, "y@beta.example");
    // Without the filter an account that has no child is not shown. Here its own rate-limit entry
    // is enough.
    EXPECT_TRUE(page[1].RateLimited);
    EXPECT_FALSE(page[1].Domains);
    EXPECT_FALSE(page[1].Scripts);
}

TEST_F(ViewTest, BucketsThatStartBeforeSinceAreLeftOut) {
    Simple("a1", "acme", 0);
    // The 10:00 bucket also covers the time after 10:30, but it cannot be split, so its 100
    // messages are left out as a whole. The expected 2 are the 11:00 bucket and the raw row one
    // second after Since.
    Hourly(constants::SoTypeAccount, "a1", "2026-05-01 10:00:00", 100);
    Hourly(constants::SoTypeAccount, "a1", "2026-05-01 11:00:00", 1);
    // Address and domain need counts of their own, or the account would have no child and drop out
    // of the page.
    Hourly(constants::SoTypeSenderEmail, "a1-s", "2026-05-01 11:00:00", 1);
    Hourly(constants::SoTypeDomain, "a1-d", "2026-05-01 11:00:00", 1);
    Message(kToday + 10 * 3600 + 1799, {"a1"});  // before Since
    Message(kToday + 10 * 3600 + 1801, {"a1"});
    AggregatedView v;
    v.Since = kToday + 10 * 3600 + 1800;  // 10:30
    auto page = Select(v);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].Messages, 2);

    // Local midnight east of UTC lies in yesterday's UTC day: that day's daily row (and its
    // raw rows) stay out, today's hours and messages count.
    ScopedTZ tz("Europe/Moscow");
    if (!tz.Available()) GTEST_SKIP() << "no zone data";
    Daily(constants::SoTypeAccount, "a1", "2026-04-30", 1000);
    Message(kToday - 3600, {"a1"});  // 23:00 UTC yesterday, after Moscow's midnight
    KeptByTheMidnightFold();
    AggregatedView m;
    // With Since unset the view starts at local midnight, which in Moscow is 21:00 UTC of the day
    // before. Both hourly rows now start after it and give 100 + 1, and the raw rows of 10:29:59
    // and 10:30:01 give 2. The daily row starts too early, and the 23:00 message is marked as part
    // of it.
    page = Select(m);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].Messages, 100 + 1 + 2);
}

TEST_F(ViewTest, RowsOfADayWithADailyRowAreNotCountedTwice) {
    // 00:30 UTC: the daily fold has folded yesterday, whose last hour it counted and kept raw
    // (the marks name those rows; an hourly row of that hour may still stand). A count of that
    // hour committed after the fold is raw only, and counts.
    SetNow(kToday + 1800);
    Simple("a1", "acme", 0);
    Daily(constants::SoTypeAccount, "a1", "2026-04-30", 10);
    Daily(constants::SoTypeDomain, "a1-d", "2026-04-30", 10);
    Daily(constants::SoTypeSenderEmail, "a1-s", "2026-04-30", 10);
    // This message is already among the 10 of the daily row, so it has to be in the table before
    // the marks are set.
    Message(kToday - 600, {"a1", "a1-d", "a1-s"});  // in yesterday's daily row
    KeptByTheMidnightFold();
    // This hour is part of the daily row too; counting it again would raise the account by 4 and
    // leave domain and address as they are.
    Hourly(constants::SoTypeAccount, "a1", "2026-04-30 23:00:00", 4);
    // It falls into the same kept hour as the folded message, but its id is above kept_upto_id,
    // which sets it apart from the rows that were folded.
    Message(kToday - 300, {"a1", "a1-d", "a1-s"});  // late: committed after the fold
    Message(kToday + 600, {"a1", "a1-d", "a1-s"});  // today
    AggregatedView v;
    v.Since = kToday - 86400;
    auto page = Select(v);
    ASSERT_EQ(page.size(), 1u);
    // 10 from the daily row, 1 late message and 1 of today.
    EXPECT_EQ(page[0].Messages, 12);
    EXPECT_EQ((*page[0].Domains)[0].Messages, 12);
    EXPECT_EQ((*(*page[0].Domains)[0].SenderEmails)[0].Messages, 12);
}

TEST_F(ViewTest, LimitModeByRecipientsCountsRecipients) {
    Simple("a1", "acme", 0);
    Message(kToday + 10, {"a1", "a1-d", "a1-s"}, false, 5);
    Message(kToday + 20, {"a1", "a1-d", "a1-s"}, true, 2);
    // By senders this row adds 1 and 1, by recipients 10 and 10. Raw rows store recipients, and by
    // senders each counts as one message, whether it went to 5 of them or to 2.
    Hourly(constants::SoTypeAccount, "a1", "2026-05-01 01:00:00", 1, 1);
    struct Case {
        constants::LimitMode mode;
        int64_t messages, quarantined;
    } cases[] = {{constants::LimitModeBySender, 1 + 1, 1 + 1}, {constants::LimitModeByRecipients, 5 + 10, 2 + 10}};
    for (const auto& c : cases) {
        SetServerLimits({c.mode, 0, 0, 0, 0});
        AggregatedView v;
        v.Since = kToday;
        auto page = Select(v);
        ASSERT_EQ(page.size(), 1u);
        EXPECT_EQ(page[0].Messages, c.messages) << c.mode;
        EXPECT_EQ(page[0].Quarantined, c.quarantined) << c.mode;
    }
}

// One row of a huge count an older build stored (it took any recipient count), raw, hourly or
// daily, fails no page: that object's counts stop at the top of the range, and the other
// object's stay exact at every level.
TEST_F(ViewTest, AHugeCountOfAnOlderBuildSaturatesItsObjectOnly) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const std::string max = std::to_string(kMax);
    // Statements are built in two passes. The table and id given here can themselves be
    // placeholders such as {1} and {0}; this pass copies them as plain text, and the loop over the
    // objects fills them in.
    auto aggregate = [&](const char* table, const char* key, const char* when, const std::string& id) {
        return fmt::format("INSERT INTO {} (id, {}, ham_count_by_senders, spam_count_by_senders, "
                           "ham_count_by_recipients, spam_count_by_recipients) VALUES ('{}', '{}', {}, 1, {}, 1)",
                           table, key, id, when, max, max);
    };
    // The doubled braces come out of this pass as {0}, ready for the later one.
    const std::string raw = fmt::format(
        "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('{{0}}', {}, {}, 0)", kToday + 60, max);
    // By senders a raw row is one message whatever count it holds, so the huge account has 1 + 1 =
    // 2 there. In the other cases the maximum plus the account's own message would overflow and
    // must stop at kMax. The 1 quarantined comes from the spam columns of the aggregate rows.
    struct Case {
        const char* name;
        std::string row;  // {0}: the object's id
        constants::LimitMode mode;
        int64_t messages, quarantined;  // of the huge account, beside its own one message
    } cases[] = {
        {"raw, by recipients", raw, constants::LimitModeByRecipients, kMax, 0},
        {"raw, by senders", raw, constants::LimitModeBySender, 2, 0},
        {"hourly, by recipients", aggregate("{1}", "datetime", "2026-05-01 09:00:00", "{0}"),
         constants::LimitModeByRecipients, kMax, 1},
        {"hourly, by senders", aggregate("{1}", "datetime", "2026-05-01 09:00:00", "{0}"), constants::LimitModeBySender,
         kMax, 1},
        {"daily, by recipients", aggregate("{2}", "day", "2026-04-30", "{0}"), constants::LimitModeByRecipients, kMax,
         1},
        {"daily, by senders", aggregate("{2}", "day", "2026-04-30", "{0}"), constants::LimitModeBySender, kMax, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use the same ids again, so rows left by the last one would add to the counts
        // of the next.
        for (const char* t : {"so_accounts", "so_domains", "so_sender_emails", "so_stats", "so_accounts_stat_hourly",
                              "so_domains_stat_hourly", "so_sender_emails_stat_hourly", "so_accounts_stat_daily",
                              "so_domains_stat_daily", "so_sender_emails_stat_daily"})
            Exec(fmt::format("DELETE FROM {}", t));
        SetServerLimits({c.mode, 0, 0, 0, 0});
        Simple("h1", "huge", 1);
        Simple("n1", "normal", 2);
        Message(kToday + 120, {"n1", "n1-d", "n1-s"}, true, 3);
        // Account, domain and address each get the huge row. The aggregate tables differ by type,
        // so both table names are passed and the statement uses {1}, {2} or neither.
        for (auto [id, type] : {std::pair{"h1", constants::SoTypeAccount}, {"h1-d", constants::SoTypeDomain},
                                {"h1-s", constants::SoTypeSenderEmail}})
            Exec(fmt::format(fmt::runtime(c.row), id, constants::HourlyTable(type), constants::DailyTable(type)));

        AggregatedView v;
        v.Since = kToday - 86400;
        // This puts huge first in each case: with the raw row counted by senders both accounts
        // have 2 messages, and the name decides.
        v.OrderBy = "messages-";
        auto page = v.Select(Bg(), *env_);
        ASSERT_TRUE(page) << page.error().Message();
        ASSERT_EQ(Names(*page), (std::vector<std::string>{"huge", "normal"}));
        const bool byRecipients = c.mode == constants::LimitModeByRecipients;
        for (const auto& a : *page) {
            const bool huge = a.Name == "huge";
            SCOPED_TRACE(a.Name);
            // The normal account has two ham messages to one recipient each, so 2 in both modes,
            // and one spam message to three recipients, so 3 by recipients and 1 by senders.
            const int64_t messages = huge ? c.messages : 2, quarantined = huge ? c.quarantined : byRecipients ? 3 : 1;
            EXPECT_EQ(a.Messages, messages);
            EXPECT_EQ(a.Quarantined, quarantined);
            ASSERT_TRUE(a.Domains && a.Domains->size() == 1);
            EXPECT_EQ((*a.Domains)[0].Messages, messages);
            EXPECT_EQ((*a.Domains)[0].Quarantined, quarantined);
            ASSERT_TRUE((*a.Domains)[0].SenderEmails && (*a.Domains)[0].SenderEmails->size() == 1);
            EXPECT_EQ((*(*a.Domains)[0].SenderEmails)[0].Messages, messages);
        }
    }
}

// An object whose rows hold no count at all (NULL columns) sorts before one that counted zero,
// as a sum over no values is no number.
TEST_F(ViewTest, CountsOfOnlyNullsSortBeforeZero) {
    SetServerLimits({constants::LimitModeByRecipients, 0, 0, 0, 0});
    Account("a1", "zero");
    Account("a2", "none");
    Script("a1-x", "a1", "x.php");  // an account without children is not shown
    Script("a2-x", "a2", "x.php");
    Message(kToday + 10, {"a1-x", "a2-x"});
    // Zero recipients give a sum of 0, whereas the rows for a2 below hold NULL, and in SQL a SUM
    // over nothing but NULLs is NULL. SQLite sorts NULL before numbers in ascending order.
    Message(kToday + 10, {"a1"}, false, 0);
    Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('a2', {}, NULL, NULL)",
                     kToday + 10));
    // With NULL in the daily table too, combining the two sources must not turn the missing number
    // into 0.
    Exec("INSERT INTO so_accounts_stat_daily (id, day, ham_count_by_recipients, spam_count_by_recipients) VALUES "
         "('a2', '2026-04-30', NULL, NULL)");
    for (const char* order : {"messages+", "quarantined+"}) {
        AggregatedView v;
        v.Since = kToday - 86400;
        v.OrderBy = order;
        auto page = Select(v);
        EXPECT_EQ(Names(page), (std::vector<std::string>{"none", "zero"})) << order;
        // The answer no longer shows the difference: a missing sum is given as 0.
        for (const auto& a : page) EXPECT_EQ(a.Messages, 0) << a.Name;
    }
}

TEST_F(ViewTest, ReadsBesideAHeldWriteTransaction) {
    Simple("a1", "acme", 1);
    // The verdicts' counting holds the only write connection; the view must not queue for it.
    auto held = W().Begin(Bg(), db::sql::TxLock::Immediate);
    ASSERT_TRUE(held);
    // With this row pending, a view on the write connection would either wait or count it.
    ASSERT_TRUE(held->Exec(Bg(), "INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('a1', ?, 1)",
                           kToday + 7200));
    // Turns a wait for the connection into a failed Select() after five seconds. The held
    // transaction is ended further down on this same thread, so a view that queued for it without
    // a deadline would hang the test.
    auto [ctx, cancel] = core::Context::WithTimeout(Bg(), std::chrono::seconds(5));
    AggregatedView v;
    v.Since = kToday;
    auto page = v.Select(ctx, *env_);
    cancel();
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].Messages, 1);  // the uncommitted row is not seen
    ASSERT_TRUE(held->Commit());
}

TEST_F(ViewTest, ADeadlineEndsTheViewWithTheQuerysError) {
    Simple("a1", "acme", 0);
    // Enough raw rows that the accounts query outlives a deadline a few milliseconds away.
    Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
         "INSERT INTO so_stats (so_id, timestamp, ham_count) SELECT 'a1', " + std::to_string(kToday + 60) +
         " + i % 3600, 1 FROM n");
    // With 0 ms the context has ended before Select() is called, since Wait() comes first; with 5
    // ms it should end while the query goes through some 400,000 rows. Either way the caller must
    // get the deadline error and no partial page.
    for (auto d : {std::chrono::milliseconds(0), std::chrono::milliseconds(5)}) {
        auto [ctx, cancel] = core::Context::WithTimeout(Bg(), d);
        if (d.count() == 0) ctx.Wait();
        AggregatedView v;
        v.Since = kToday;
        auto page = v.Select(ctx, *env_);
        cancel();
        ASSERT_FALSE(page) << d.count();
        EXPECT_TRUE(core::Is(page.error(), core::ErrDeadlineExceeded)) << page.error().Message();
        // Which step meets the deadline depends on timing, so either message will do.
        EXPECT_THAT(page.error().Message(),
                    ::testing::AnyOf(HasSubstr("failed to start transaction to collect view"),
                                   HasSubstr("failed to select accounts")));
    }
    // The connection went back to the pool usable.
    AggregatedView v;
    v.Since = kToday;
    // Reads through the same handles without a deadline, so a connection left inside a broken
    // transaction would show here. The account's domain and address exist but have no counts,
    // which leaves it without children on the page.
    auto page = Select(v);
    EXPECT_TRUE(page.empty());  // no children: nothing to show, but no error
}

}  // namespace
}  // namespace vq::models::am::view
