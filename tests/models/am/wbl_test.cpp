/*
 * Checks how allow and block list records are validated, stored, looked up, listed and cleaned up,
 * together with the cleanup of the so_stats and so_rate_limited tables. The tests share one
 * fixture that supplies the database, the object cache and a clock they can set. Many rows are
 * written with plain SQL, so that expiries Create would replace can be stored; then the code under
 * test runs and the tables are read back as text. Expected times are offsets from one Now()
 * reading, and SetNow moves the clock across a boundary. Forced INSERT or DELETE failures show
 * what must remain in the tables.
 */
#include "models/am/wbl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/dbutil.h"
#include "models/am/fixture.h"
#include "support/db_faults.h"
#include "support/log_capture.h"

namespace vq::models::am {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::Bg;
using testing::Unix;
using namespace constants;

// Takes the same whole seconds as the expiration_date column, so a number passed here shows up
// unchanged in the stored row.
ExpiryTime Exp(int64_t secs) { return ExpiryTime(std::chrono::seconds(secs)); }

class WBLTest : public testing::AMDBTest {
protected:
    // so_type|so_name|expiration_date|list_type|who of every row, in id order.
    std::vector<std::string> Rows() {
        return Column("SELECT so_type || '|' || so_name || '|' || expiration_date || '|' || "
                                        "list_type || '|' || who FROM so_white_black_list ORDER BY id");
    }
    // Writes straight to the table and so skips the checks and defaults of Create, which lets a
    // test store an expiry that has already passed. The values are pasted into the SQL text
    // unescaped, so they must not contain a single quote.
    void Insert(const std::string& type, const std::string& name, int64_t expiry, int list, const std::string& who) {
        Exec(fmt::format("INSERT INTO so_white_black_list (so_type, so_name, expiration_date, list_type, who) "
                         "VALUES ('{}', '{}', {}, {}, '{}')",
                         type, name, expiry, list, who));
    }
};

// An expiry equal to the current second or later is kept, while an earlier or unset one is stored
// as 253402300799. With the clock at now, the value now stays as it is but now - 60 is replaced,
// so a past date yields a long-lived record, not an expired one. An empty who is stored as sender.
TEST_F(WBLTest, CreateStoresTheRecordAndReplacesAPastOrUnsetExpiry) {
    int64_t now = Now();
    struct Case {
        const char* name;
        WhiteBlackList rec;
        std::string row;
    } cases[] = {
        {"future expiry kept", {0, SoTypeDomain, "shop", Exp(now + 60), SoWBListWhitelist, "recipient"},
         fmt::format("domain|shop|{}|1|recipient", now + 60)},
        {"expiry now kept", {0, SoTypeScript, "cron.php", Exp(now), SoWBListBlacklist, "sender"},
         fmt::format("script|cron.php|{}|2|sender", now)},
        {"one minute ago", {0, SoTypeSenderEmail, "a@shop", Exp(now - 60), SoWBListWhitelist, "sender"},
         "sender_email|a@shop|253402300799|1|sender"},
        {"unset expiry, empty who", {0, SoTypeAccount, "acme", {}, SoWBListWhitelist, ""},
         "account|acme|253402300799|1|sender"},
    };
    for (const auto& c : cases) {
        // ElementsAre expects exactly one row, so what the previous case stored has to go first.
        Exec("DELETE FROM so_white_black_list");
        auto st = c.rec.Create(Bg(), *env_);
        ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
        EXPECT_THAT(Rows(), ::testing::ElementsAre(c.row)) << c.name;
    }
}

// Both operations check the type and the name, though they word a bad type differently. Only
// Create checks the list type, because Delete does not use it to choose rows.
TEST_F(WBLTest, CreateAndDeleteRefuseInvalidRecordsBeforeWriting) {
    struct Case {
        const char* name;
        WhiteBlackList rec;
        std::string createErr, deleteErr;  // empty: the operation accepts the record
    } cases[] = {
        {"type 0", {0, SoTypeUndefined, "x", {}, SoWBListWhitelist, ""}, "0 is unsupported sender object type",
         "unsupported soType: 0"},
        {"type 5", {0, SoType(5), "x", {}, SoWBListWhitelist, ""}, "5 is unsupported sender object type",
         "unsupported soType: 5"},
        {"list type 3", {0, SoTypeDomain, "x", {}, SoWBListType(3), ""}, "3 is unsupported list type", ""},
        {"empty name", {0, SoTypeDomain, "", {}, SoWBListWhitelist, ""}, "empty name", "empty name"},
    };
    // This row matches the type and name of the list type 3 case. The count of one after each case
    // shows both that Create added nothing and that a refused Delete removed nothing.
    Insert("domain", "x", Unix(2027, 1, 1), 1, "sender");
    for (const auto& c : cases) {
        auto st = c.rec.Create(Bg(), *env_);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().Message(), c.createErr) << c.name;
        // The empty name must also be recognisable by error identity, so callers need not compare
        // message text.
        if (c.rec.SoName.empty()) {
            EXPECT_TRUE(core::Is(st.error(), ErrEmptyName));
        }
        auto del = c.rec.Delete(Bg(), *env_);
        if (c.deleteErr.empty()) {
            EXPECT_TRUE(del) << c.name;
            // The accepted Delete has just removed the seed row, so it is put back to bring the
            // count to one again.
            Insert("domain", "x", Unix(2027, 1, 1), 1, "sender");
        } else {
            ASSERT_FALSE(del) << c.name;
            EXPECT_EQ(del.error().Message(), c.deleteErr) << c.name;
        }
        EXPECT_EQ(Rows().size(), 1u) << c.name;
    }
}

// A cached sender object carries its whitelist state, so a change to the list has to evict it or
// later lookups would see the old answer. The eviction is expected even when Create returns an
// error.
TEST_F(WBLTest, CreateDropsTheCachedObjectEvenWhenItRefusesTheRecord) {
    ASSERT_TRUE(NewSenderEmail(env_, "a@shop", "shop", "acme", 1)->Populate(Bg(), PeriodNone));
    // Proves that Populate filled the cache; without this the null check after Create would pass
    // for no reason.
    ASSERT_NE(cache_->getSenderEmail("a@shop"), nullptr);
    WhiteBlackList rec{0, SoTypeSenderEmail, "a@shop", {}, SoWBListType(3), ""};
    EXPECT_FALSE(rec.Create(Bg(), *env_));
    EXPECT_EQ(cache_->getSenderEmail("a@shop"), nullptr);

    ASSERT_TRUE(NewSenderEmail(env_, "a@shop", "shop", "acme", 1)->Populate(Bg(), PeriodNone));
    // The same record becomes valid by changing its list type alone, so the accepted path is tried
    // against a freshly cached object.
    rec.ListType = SoWBListWhitelist;
    ASSERT_TRUE(rec.Create(Bg(), *env_));
    EXPECT_EQ(cache_->getSenderEmail("a@shop"), nullptr);
    // With the cache entry gone, a new object has to pick up the stored record when it is
    // populated.
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    EXPECT_TRUE(se->IsWhitelisted());

    ASSERT_TRUE(rec.Delete(Bg(), *env_));
    EXPECT_EQ(cache_->getSenderEmail("a@shop"), nullptr);
}

// Delete selects by type, name and who, and ignores list type and expiry. Of the six rows, the two
// created ones and the expired black-list one go, leaving three that each differ from the key in
// one part: who, type or name.
TEST_F(WBLTest, DeleteRemovesEveryRecordOfTypeNameAndWho) {
    WhiteBlackList rec{0, SoTypeDomain, "shop", {}, SoWBListWhitelist, ""};
    ASSERT_TRUE(rec.Create(Bg(), *env_));
    // Creating the same record twice is accepted and adds a second row, which is why Delete must
    // be able to remove several.
    ASSERT_TRUE(rec.Create(Bg(), *env_));
    Insert("domain", "shop", 1, 2, "sender");  // expired black-list record
    Insert("domain", "shop", Unix(2027, 1, 1), 1, "recipient");
    Insert("sender_email", "shop", Unix(2027, 1, 1), 1, "sender");
    Insert("domain", "other", Unix(2027, 1, 1), 1, "sender");
    ASSERT_EQ(Rows().size(), 6u);

    // Asks with the black-list type on purpose: the white-list rows must disappear as well.
    WhiteBlackList byBlacklist{0, SoTypeDomain, "shop", {}, SoWBListBlacklist, "sender"};
    ASSERT_TRUE(byBlacklist.Delete(Bg(), *env_));
    EXPECT_THAT(Rows(), UnorderedElementsAre(fmt::format("domain|shop|{}|1|recipient", Unix(2027, 1, 1)),
                                             fmt::format("sender_email|shop|{}|1|sender", Unix(2027, 1, 1)),
                                             fmt::format("domain|other|{}|1|sender", Unix(2027, 1, 1))));
    EXPECT_TRUE(byBlacklist.Delete(Bg(), *env_));  // nothing left to remove
}

// The database error text is kept behind a prefix that names the failed operation. The inner block
// ends the INSERT refusal, since the row for the Delete half could not be inserted while it was
// active.
TEST_F(WBLTest, WriteFailuresAreWrappedAndStoreNothing) {
    {
        vqtest::RefuseOn refuse(W(), "INSERT", "so_white_black_list", "disk full");
        auto st = WhiteBlackList{0, SoTypeDomain, "shop", {}, SoWBListWhitelist, ""}.Create(Bg(), *env_);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), "failed to create wb record: disk full");
    }
    EXPECT_TRUE(Rows().empty());
    Insert("domain", "shop", Unix(2027, 1, 1), 1, "sender");
    vqtest::RefuseOn refuse(W(), "DELETE", "so_white_black_list", "locked");
    auto st = WhiteBlackList{0, SoTypeDomain, "shop", {}, SoWBListWhitelist, ""}.Delete(Bg(), *env_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to delete wb record: locked");
    EXPECT_EQ(Rows().size(), 1u);
}

// A record counts while its expiry is strictly later than the clock, so now + 1 matches and now
// does not. Type, name and who must all match, with an empty who meaning sender. The list type
// plays no part in this lookup, as the black@shop case shows.
TEST_F(WBLTest, IsWhitelistedSeesOnlyUnexpiredRecordsOfTheSameWho) {
    int64_t now = Now();
    Insert("sender_email", "live@shop", now + 1, 1, "sender");
    Insert("sender_email", "gone@shop", now, 1, "sender");  // expires at this very second
    Insert("sender_email", "old@shop", kLegacyNoExpiryUnix, 1, "sender");
    Insert("sender_email", "black@shop", now + 1, 2, "sender");
    Insert("sender_email", "in@shop", now + 1, 1, "recipient");
    // Shares its name with a live sender_email record but has expired, so a lookup that ignored
    // the type would wrongly report the domain as whitelisted.
    Insert("domain", "live@shop", now - 100, 1, "sender");
    struct Case {
        SoType type;
        const char* name;
        const char* who;
        bool want;
    } cases[] = {
        {SoTypeSenderEmail, "live@shop", "", true},      {SoTypeSenderEmail, "live@shop", "recipient", false},
        {SoTypeSenderEmail, "gone@shop", "", false},     {SoTypeSenderEmail, "old@shop", "sender", true},
        {SoTypeSenderEmail, "black@shop", "", true},     {SoTypeSenderEmail, "in@shop", "", false},
        {SoTypeSenderEmail, "in@shop", "recipient", true}, {SoTypeDomain, "live@shop", "", false},
        {SoTypeSenderEmail, "none@shop", "", false},
    };
    for (const auto& c : cases) {
        auto got = WhiteBlackList{0, c.type, c.name, {}, SoWBListWhitelist, ""}.IsWhitelisted(Bg(), *env_, c.who);
        ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.name << " who=" << c.who;
    }
    auto whitelisted = [&](const char* name) {
        WhiteBlackList rec{0, SoTypeSenderEmail, name, {}, SoWBListWhitelist, ""};
        return *rec.IsWhitelisted(Bg(), *env_, "");
    };
    SetNow(now + 1);
    EXPECT_FALSE(whitelisted("live@shop"));
    // The clock is now past the legacy value itself, yet the record still counts: that value is
    // treated as a marker for no expiry, not as a date.
    SetNow(kLegacyNoExpiryUnix + 1);
    EXPECT_TRUE(whitelisted("old@shop"));

    // An unsupported type and an empty name are errors with one shared message, not a plain false.
    for (auto rec : {WhiteBlackList{0, SoType(5), "live@shop", {}, SoWBListWhitelist, ""},
                     WhiteBlackList{0, SoTypeSenderEmail, "", {}, SoWBListWhitelist, ""}}) {
        auto got = rec.IsWhitelisted(Bg(), *env_, "");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "soName and soType empty");
    }
}

// Unlike IsWhitelisted, the listing filters by list type. Record 3 is left out because it expires
// at now, 4 because it is black-listed and 5 because it belongs to the recipient side. A stored
// legacy expiry comes back as defaultExpirationDate, so callers see a single no-expiry value.
TEST_F(WBLTest, GetWhitelistedObjectsListsUnexpiredWhitelistRecordsOfOneSide) {
    int64_t now = Now();
    Exec(fmt::format("INSERT INTO so_white_black_list (id, so_type, so_name, expiration_date, list_type, who) VALUES "
                     "(1, 'domain', 'shop', {0}, 1, 'sender'), (2, 'sender_email', 'a@shop', {1}, 1, 'sender'), "
                     "(3, 'account', 'acme', {2}, 1, 'sender'), (4, 'domain', 'black', {1}, 2, 'sender'), "
                     "(5, 'domain', 'in', {1}, 1, 'recipient'), (6, 'script', 'cron.php', {1}, 1, 'sender')",
                     now + 3600, kLegacyNoExpiryUnix, now));
    auto got = GetWhitelistedObjects(Bg(), *env_, "");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, UnorderedElementsAre(
                          WhiteBlackList{1, SoTypeDomain, "shop", Exp(now + 3600), SoWBListWhitelist, "sender"},
                          WhiteBlackList{2, SoTypeSenderEmail, "a@shop", defaultExpirationDate, SoWBListWhitelist, "sender"},
                          WhiteBlackList{6, SoTypeScript, "cron.php", defaultExpirationDate, SoWBListWhitelist, "sender"}));

    auto in = GetWhitelistedObjects(Bg(), *env_, "recipient");
    ASSERT_TRUE(in);
    EXPECT_THAT(*in, UnorderedElementsAre(
                         WhiteBlackList{5, SoTypeDomain, "in", defaultExpirationDate, SoWBListWhitelist, "recipient"}));

    // Record 1 expires at exactly this second and drops out, leaving records 2 and 6.
    SetNow(now + 3600);
    EXPECT_EQ(GetWhitelistedObjects(Bg(), *env_, "sender")->size(), 2u);
}

// Cleanup removes rows whose expiry is strictly before the clock, whatever their list type or who.
// A row expiring at now is kept for the moment, although lookups already treat it as expired.
TEST_F(WBLTest, CleanExpiredRecordsKeepsLiveAndLegacyNoExpiryRecords) {
    int64_t now = Now();
    Insert("domain", "past", now - 1, 1, "sender");
    Insert("domain", "black-past", now - 1, 2, "recipient");
    Insert("domain", "now", now, 1, "sender");
    Insert("domain", "legacy", kLegacyNoExpiryUnix, 1, "sender");
    Insert("domain", "never", kNoExpiryUnix, 1, "sender");
    ASSERT_TRUE(CleanExpiredWhiteBlackListRecords(Bg(), *env_));
    EXPECT_THAT(Column("SELECT so_name FROM so_white_black_list"),
                UnorderedElementsAre("now", "legacy", "never"));

    // One day past the legacy value, an ordinary comparison would delete the legacy row too; it
    // has to be exempted by value. The row named now has expired by this point and goes.
    SetNow(kLegacyNoExpiryUnix + 86400);
    ASSERT_TRUE(CleanExpiredWhiteBlackListRecords(Bg(), *env_));
    EXPECT_THAT(Column("SELECT so_name FROM so_white_black_list"),
                UnorderedElementsAre("legacy", "never"));

    // The clock stands 86400 seconds past the legacy value, so this expiry of one second past it
    // is due for removal. The refused DELETE must leave it beside legacy and never, three rows in
    // all.
    Insert("domain", "past", kLegacyNoExpiryUnix + 1, 1, "sender");
    vqtest::RefuseOn refuse(W(), "DELETE", "so_white_black_list", "locked");
    auto st = CleanExpiredWhiteBlackListRecords(Bg(), *env_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("locked"));
    EXPECT_EQ(Rows().size(), 3u);
}

// Rows survive up to and including the age limit: 97200 seconds (27 hours) for so_stats and 3600
// seconds (one hour) for so_rate_limited. One second more and the row is deleted, so each table
// loses just its drop row and logs a count of 1.
TEST_F(WBLTest, CleanActivityMonitorTablesDeletesOldRowsAtTheirBoundaries) {
    int64_t now = Now();
    Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp) VALUES ('keep', {}), ('edge', {}), ('drop', {})",
                     now - 97199, now - 97200, now - 97201));
    Exec(fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('keep', {}), ('edge', {}), ('drop', {})",
                     now - 3599, now - 3600, now - 3601));
    vqtest::ScratchDir logDir;
    vqtest::LogCapture logs(logDir);
    size_t mark = logs.Mark();
    ASSERT_TRUE(CleanActivityMonitorTables(Bg(), *env_));
    EXPECT_THAT(Column("SELECT so_id FROM so_stats"), UnorderedElementsAre("keep", "edge"));
    EXPECT_THAT(Column("SELECT so_id FROM so_rate_limited"), UnorderedElementsAre("keep", "edge"));
    EXPECT_THAT(logs.Since(mark), HasSubstr(R"(CleanActivityMonitorTables	{"table": "so_stats", "cleaned": 1})"));
    EXPECT_THAT(logs.Since(mark), HasSubstr(R"(CleanActivityMonitorTables	{"table": "so_rate_limited", "cleaned": 1})"));

    mark = logs.Mark();  // a second run finds nothing to delete and says nothing
    ASSERT_TRUE(CleanActivityMonitorTables(Bg(), *env_));
    EXPECT_THAT(logs.Since(mark), ::testing::Not(HasSubstr("CleanActivityMonitorTables")));
}

// The two deletions succeed or fail together. Both tables hold a row old enough to delete, and
// each table is made to fail in turn, so whichever is cleaned first, its deletion must not remain
// when the other fails.
TEST_F(WBLTest, CleanActivityMonitorTablesDeletesNothingWhenOneTableFails) {
    int64_t now = Now();
    Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp) VALUES ('old', {})", now - 100000));
    Exec(fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('old', {})", now - 100000));
    struct Case {
        const char* table;
        const char* err;
    } cases[] = {
        {"so_stats", "failed to clean so_stats: failed to clean old records from so_stats table: locked"},
        {"so_rate_limited",
         "failed to clean so_rate_limited: failed to clean old records from so_rate_limited table: locked"},
    };
    for (const auto& c : cases) {
        // The refusal lasts for one pass of the loop, so the next case has only its own table
        // failing.
        vqtest::RefuseOn refuse(W(), "DELETE", c.table, "locked");
        auto st = CleanActivityMonitorTables(Bg(), *env_);
        ASSERT_FALSE(st) << c.table;
        EXPECT_EQ(st.error().Message(), c.err);
        EXPECT_EQ(Int("SELECT count(*) FROM so_stats"), 1) << c.table;
        EXPECT_EQ(Int("SELECT count(*) FROM so_rate_limited"), 1) << c.table;
    }
}

// Find-or-create reads the sender-side flag once; a copy kept in the cache must still stop
// counting when the record expires.
TEST_F(WBLTest, SenderObjectsCompareTheWhitelistExpiryWithTheClockAtEachUse) {
    int64_t now = Now();
    Insert("sender_email", "a@shop", now + 60, 1, "sender");
    Insert("sender_email", "a@shop", now + 600, 1, "sender");  // the later of two records counts
    Insert("domain", "shop", now - 1, 1, "sender");
    Insert("sender_email", "b@shop", kLegacyNoExpiryUnix, 1, "sender");
    auto a = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(a->Populate(Bg(), PeriodNone));  // creates the rows
    auto b = NewSenderEmail(env_, "b@shop", "shop", "acme", 1);
    ASSERT_TRUE(b->Populate(Bg(), PeriodNone));
    // With the cache off, the next Populate has to read the stored rows instead of returning the
    // object cached by the first one.
    cacheOn_ = false;
    a = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(a->Populate(Bg(), PeriodNone));
    cacheOn_ = true;
    EXPECT_TRUE(a->IsWhitelisted());
    // The domain has its own record, expired one second ago, so the flag of the address must not
    // carry over to it.
    EXPECT_FALSE(a->domain().IsWhitelisted());
    cache_->putSenderEmail(*a, cache_->Epoch());
    // The first record ran out at now + 60, so a true answer here depends on the now + 600 one.
    // The object is not populated again: it keeps the expiry and compares it with the clock,
    // turning false at exactly now + 600.
    SetNow(now + 599);
    EXPECT_TRUE(a->IsWhitelisted());
    SetNow(now + 600);
    EXPECT_FALSE(a->IsWhitelisted());
    auto cached = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    EXPECT_FALSE(cached->IsWhitelisted());

    // A sender object must honour the legacy marker as the direct lookup does, even when it is
    // loaded after that moment has passed.
    SetNow(kLegacyNoExpiryUnix + 1);
    cacheOn_ = false;
    b = NewSenderEmail(env_, "b@shop", "shop", "acme", 1);
    ASSERT_TRUE(b->Populate(Bg(), PeriodNone));
    EXPECT_TRUE(b->IsWhitelisted());
}

}  // namespace
}  // namespace vq::models::am
