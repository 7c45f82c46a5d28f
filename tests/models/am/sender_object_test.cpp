/*
 * Tests how activity-monitor requests become chains of sender objects, an edge (address or script)
 * with its parents up to the account, and how Populate finds or creates their rows and loads
 * limits, white-list flags and statistics. Most tests seed tables with SQL, build fresh objects
 * from the shared env_, populate them and compare the fields with what the tables hold. Where one
 * statement replaces several reads, both ways run over the same rows and must agree. Tests that
 * need a real database read switch cacheOn_ off first, since a cached copy could otherwise answer.
 * Limits changed by id go through NewTypedSenderObject and UpdateLimit, which also touch the
 * rate-limited marks and cached copies.
 */
#include "models/am/sender_object.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "models/am/fixture.h"

namespace vq::models::am {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Bg;
namespace v1 = activitymonitor::generated::api::v1;
using namespace constants;

// What a test sees of an edge object: kind, name and the names of its parents.
std::string Describe(const EdgeSenderObjectAPI& so) {
    // Walks the parent pointers until null, so the text also fixes the depth and order of the
    // chain: an address under shop and acme gives "sender_email me@shop < shop < acme", a script
    // only "script cron.php < acme". Only the edge carries its type word.
    std::string out = std::string(String(so.GetType())) + " " + so.GetName();
    for (const auto* p = so.GetParent(); p; p = p->GetParent()) out += " < " + p->GetName();
    return out;
}

// Builds a request with just the fields these tests vary. The defaults stand for a plain message:
// not forwarded, no authenticated user and no script, which are absent optionals and not empty
// strings.
v1::TessarinReq Req(std::vector<v1::AccountInfo> accounts, int64_t rcptCount, bool forwarded = false,
                    std::optional<std::string> authName = std::nullopt,
                    std::optional<std::string> scriptName = std::nullopt) {
    v1::TessarinReq r;
    r.Accounts = std::move(accounts);
    r.RcptCount = rcptCount;
    r.Forwarded = forwarded;
    r.AuthName = std::move(authName);
    r.ScriptName = std::move(scriptName);
    return r;
}

// Adds nothing to the shared database fixture; it only gives these tests their own suite name.
class SenderObjectTest : public testing::AMDBTest {};

// Runs TransformRateSoReq over a table of requests. Missing names are filled with placeholders
// built from the level above: account acme without a domain gives domain "acme:UNMANAGED", and the
// address becomes account, domain and UNMANAGED joined, so "acme:acme:UNMANAGED:UNMANAGED". With
// domain shop known it is "acme:shop:UNMANAGED". The address inside an entry is used only when the
// request is forwarded; otherwise the auth name or the placeholder is.
TEST_F(SenderObjectTest, RequestsBecomeEdgeObjects) {
    // Each entry is a domain, which may be absent, followed by a mail address. With no entries the
    // account stands alone.
    auto acme = [](std::vector<v1::SenderInfo> infos = {}) { return v1::AccountInfo{"acme", std::move(infos)}; };
    struct Case {
        const char* name;
        v1::TessarinReq req;
        std::vector<std::string> want;
        // Empty means the request must succeed and want is compared; otherwise the message must
        // match exactly and want is ignored.
        std::string err;
    } cases[] = {
        {"no sender info, no auth name", Req({acme()}, 1),
         {"sender_email acme:acme:UNMANAGED:UNMANAGED < acme:UNMANAGED < acme"}, ""},
        {"domain of the single entry", Req({acme({{"shop", "x@shop"}})}, 1),
         {"sender_email acme:shop:UNMANAGED < shop < acme"}, ""},
        {"auth name, not mail_from",
         Req({acme({{"shop", "x@shop"}})}, 1, false, "me@shop"),
         {"sender_email me@shop < shop < acme"}, ""},
        {"script wins over two entries",
         Req({acme({{"a", "1@a"}, {"b", "2@b"}})}, 3, false, std::nullopt, "cron.php"),
         {"script cron.php < acme"}, ""},
        {"two entries without script", Req({acme({{"a", "1@a"}, {"b", "2@b"}})}, 1), {},
         "2 is a wrong sender info map size for the sender email payload"},
        {"two accounts not forwarded", Req({acme(), acme()}, 1), {},
         "2 is wrong accounts list size for the sender email payload"},
        {"empty account name", Req({{"", {}}}, 1), {}, "empty account name"},
        {"no accounts", Req({}, 1), {}, "empty accounts map"},
        {"no recipients", Req({acme()}, 0), {}, "empty recipient count"},
        {"forwarded, in order",
         Req({acme({{"a", "1@a"}, {std::nullopt, "2@b"}}), {"beta", {}}}, 2, true),
         {"sender_email 1@a < a < acme", "sender_email 2@b < acme:UNMANAGED < acme",
          "sender_email beta:beta:UNMANAGED:UNMANAGED < beta:UNMANAGED < beta"},
         ""},
        {"forwarded, second account without name",
         Req({acme(), {"", {}}}, 2, true), {}, "empty account name"},
    };
    // A failing entry fails the whole request: in the last case the first account is valid, yet
    // the result is an error and not a list of one object.
    for (const auto& c : cases) {
        auto got = TransformRateSoReq(env_, &c.req);
        if (!c.err.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().Message(), c.err) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
        std::vector<std::string> names;
        // The order of the result is part of the check, so forwarded requests must keep the order
        // of accounts and, inside each, of their entries.
        for (const auto& so : *got) names.push_back(Describe(*so));
        EXPECT_EQ(names, c.want) << c.name;
    }
    // A null request is not an error; it gives an empty list, unlike a request whose account list
    // is empty.
    auto none = TransformRateSoReq(env_, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Index 7 is the "no accounts" case, so a row added or removed before it means this index has
    // to change too. The table compares only text; this checks that the error can also be
    // recognised by its sentinel.
    auto empty = TransformRateSoReq(env_, &cases[7].req);
    EXPECT_TRUE(core::Is(empty.error(), ErrEmptyAccountsMap));
}

// The first Populate inserts the missing account, domain and address and leaves their ids in the
// objects; the second part asks for the same address under a different domain.
TEST_F(SenderObjectTest, FirstMessageCreatesAccountDomainAndSenderLinkedByIds) {
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 2);
    // Constructing the object reads nothing; only Populate marks it as populated.
    EXPECT_FALSE(se->IsPopulated());
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    ASSERT_TRUE(se->IsPopulated());
    std::string account = Text("SELECT id FROM so_accounts WHERE account_name = 'acme'");
    std::string domain = Text("SELECT id FROM so_domains WHERE domain_name = 'shop'");
    EXPECT_EQ(se->domain().account().Id, account);
    EXPECT_EQ(se->domain().Id, domain);
    EXPECT_EQ(Text("SELECT account_id FROM so_domains"), account);
    // Joining the three ids with slashes checks both links and the row's own id in one query.
    EXPECT_EQ(Text("SELECT account_id || '/' || domain_id || '/' || id FROM so_sender_emails WHERE sender_email = 'a@shop'"),
              account + "/" + domain + "/" + se->Id);
    EXPECT_EQ(se->Id.size(), 36u);
    // The row stores -1, meaning "use the server default", and not the resolved number, so a later
    // change of the default reaches it.
    EXPECT_EQ(Int("SELECT limits FROM so_sender_emails"), -1);

    // From here the second object has to read the database and cannot take the copy left by the
    // first.
    cacheOn_ = false;
    auto again = NewSenderEmail(env_, "a@shop", "other", "acme", 1);
    ASSERT_TRUE(again->Populate(Bg(), PeriodNone));
    EXPECT_EQ(again->Id, se->Id);
    // The domain is found (here created) by its name; the stored sender row keeps its first domain.
    EXPECT_EQ(again->domain().Id, Text("SELECT id FROM so_domains WHERE domain_name = 'other'"));
    // Without a WHERE clause this relies on the address having just one row, which the count below
    // confirms.
    EXPECT_EQ(Text("SELECT domain_id FROM so_sender_emails"), domain);
    // One address row plus one account row: the second request added neither.
    EXPECT_EQ(Int("SELECT count(*) FROM so_sender_emails") + Int("SELECT count(*) FROM so_accounts"), 2);
    EXPECT_EQ(Int("SELECT count(*) FROM so_domains"), 2);  // "other" is a new domain of its own
}

// Requests that create the same new sender at once race only on the inserts; the losers take
// the stored rows.
TEST_F(SenderObjectTest, ConcurrentFirstMessagesShareOneRowPerObject) {
    // With the cache on, a late thread could take a finished copy and never reach the inserts that
    // are to collide.
    cacheOn_ = false;
    std::vector<std::unique_ptr<SenderEmail>> objects;
    // Each thread gets its own object, so the rows in the database are what they compete for.
    for (int i = 0; i < 8; ++i) objects.push_back(NewSenderEmail(env_, "a@shop", "shop", "acme", 1));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them. The statuses are checked afterwards on the main thread.
    std::vector<core::Status> results(objects.size());
    for (size_t i = 0; i < objects.size(); ++i)
        threads.emplace_back([&, i] { results[i] = objects[i]->Populate(Bg(), PeriodNone); });
    // All threads are joined before the first ASSERT, because a failing ASSERT returns from the
    // test and destroying a thread that is still joinable ends the process.
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
    // One account, one domain and one address add up to 3; a duplicate in one of the tables would
    // make the sum larger.
    EXPECT_EQ(Int("SELECT count(*) FROM so_accounts") + Int("SELECT count(*) FROM so_domains") +
                  Int("SELECT count(*) FROM so_sender_emails"),
              3);
    std::string id = Text("SELECT id FROM so_sender_emails");
    // The losers must also carry the stored ids at every level and not ids they had prepared for
    // rows that were never kept.
    for (const auto& so : objects) {
        EXPECT_EQ(so->Id, id);
        EXPECT_EQ(so->domain().Id, Text("SELECT id FROM so_domains"));
        EXPECT_EQ(so->domain().account().Id, Text("SELECT id FROM so_accounts"));
    }
}

// The numbers given to SetServerLimits after the mode are, in order, the defaults for account,
// domain, script and address, as the expectations show: 30, 20, 40 and 10. Distinct values make a
// mixed-up level visible.
TEST_F(SenderObjectTest, StoredMinusOneFollowsTheServerDefault) {
    cacheOn_ = false;
    SetServerLimits({LimitModeBySender, 30, 20, 40, 10});
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));  // created: the defaults
    EXPECT_EQ(se->Limits, 10);
    EXPECT_EQ(se->domain().Limits, 20);
    EXPECT_EQ(se->domain().account().Limits, 30);

    // Only the domain gets a limit of its own. After the defaults move up by one, the address
    // resolves to 11 and the account to 31, while the domain stays at 5.
    Exec("UPDATE so_domains SET limits = 5");
    SetServerLimits({LimitModeBySender, 31, 21, 41, 11});
    auto read = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(read->Populate(Bg(), PeriodNone));  // read: -1 resolved, own values kept
    EXPECT_EQ(read->Limits, 11);
    EXPECT_EQ(read->domain().Limits, 5);
    EXPECT_EQ(read->domain().account().Limits, 31);

    // The script is new but its account is not, so this covers a chain that is partly read and
    // partly created; the account id must be the one found above.
    auto script = NewScript(env_, "cron.php", "acme", 1);
    ASSERT_TRUE(script->Populate(Bg(), PeriodNone));
    EXPECT_EQ(script->Limits, 41);
    EXPECT_EQ(script->account().Id, read->domain().account().Id);
}

// An entry counts for an object when type and name match, list_type is 1 and who is 'sender'.
// Domain shop has one entry on the recipient side and one of list_type 2, so neither may flag it.
// The entries here give no expiration date and still count.
TEST_F(SenderObjectTest, WhiteListFlagIsReadForSenderSideRecordsOnly) {
    cacheOn_ = false;
    Exec("INSERT INTO so_white_black_list (so_type, so_name, list_type, who) VALUES "
         "('sender_email', 'a@shop', 1, 'sender'), ('domain', 'shop', 1, 'recipient'), "
         "('domain', 'shop', 2, 'sender'), ('sender_email', 'b@shop', 1, 'sender'), ('domain', 'b@shop', 1, 'sender')");
    struct Case {
        const char* address;
        bool sender;
    } cases[] = {{"a@shop", true}, {"b@shop", true}, {"c@shop", false}};
    for (const auto& c : cases) {
        auto se = NewSenderEmail(env_, c.address, "shop", "acme", 1);
        ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
        EXPECT_EQ(se->IsWhitelisted(), c.sender) << c.address;
        EXPECT_FALSE(se->domain().IsWhitelisted()) << c.address;  // recipient side and black list do not count
    }
    // The expiration date 1 lies far in the past. The domain now has an entry of the right list
    // type, so the date is what must keep it from counting.
    Exec("INSERT INTO so_white_black_list (so_type, so_name, list_type, expiration_date) VALUES ('domain', 'shop', 1, 1)");
    auto se = NewSenderEmail(env_, "c@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    EXPECT_FALSE(se->domain().IsWhitelisted());  // an expired record no longer counts
}

// A sender or domain listed before its first message is white-listed from that message on, and
// the copy that find-or-create caches carries the flag; an expired entry counts nowhere.
TEST_F(SenderObjectTest, ObjectsCreatedByTheirFirstMessageReadTheirWhiteListFlag) {
    int64_t now = Now();
    Exec(fmt::format("INSERT INTO so_white_black_list (so_type, so_name, list_type, who, expiration_date) VALUES "
                     "('sender_email', 'new@shop', 1, 'sender', {0}), ('domain', 'listed.example', 1, 'sender', {0}), "
                     "('sender_email', 'old@shop', 1, 'sender', {1}), ('domain', 'old.example', 1, 'sender', {1})",
                     kNoExpiryUnix, now - 1));
    // The cases use different addresses and domains, so each one goes through creation at both
    // levels and does not find rows left by an earlier case.
    struct Case {
        const char* address;
        const char* domain;
        bool sender, domainListed;
    } cases[] = {
        {"new@shop", "shop", true, false},
        {"x@listed.example", "listed.example", false, true},
        {"old@shop", "old.example", false, false},
    };
    for (const auto& c : cases) {
        // Guards the premise: if the address already existed, Populate would read it and the
        // creating path would go untested.
        ASSERT_EQ(Int(fmt::format("SELECT COUNT(*) FROM so_sender_emails WHERE sender_email = '{}'", c.address)), 0);
        auto first = NewSenderEmail(env_, c.address, c.domain, "acme", 1);
        ASSERT_TRUE(first->Populate(Bg(), PeriodNone));
        EXPECT_EQ(first->IsWhitelisted(), c.sender) << c.address;
        EXPECT_EQ(first->domain().IsWhitelisted(), c.domainListed) << c.address;
        // Looks at the cached copy itself, since a flag set on the returned object alone would be
        // lost for the next message served from the cache.
        auto cached = cache_->getSenderEmail(c.address);
        ASSERT_TRUE(cached) << c.address;
        EXPECT_EQ(cached->IsWhitelisted(), c.sender) << c.address;
        EXPECT_EQ(cached->domain().IsWhitelisted(), c.domainListed) << c.address;
    }
}

// The same script name under two accounts gives two rows, while repeating account and name finds
// the first one again.
TEST_F(SenderObjectTest, ScriptIsOnePerAccountAndName) {
    cacheOn_ = false;
    auto a = NewScript(env_, "cron.php", "acme", 1);
    auto b = NewScript(env_, "cron.php", "beta", 1);
    auto a2 = NewScript(env_, "cron.php", "acme", 1);
    for (auto* s : {a.get(), b.get(), a2.get()}) ASSERT_TRUE(s->Populate(Bg(), PeriodNone));
    EXPECT_NE(a->Id, b->Id);
    EXPECT_EQ(a->Id, a2->Id);
    EXPECT_EQ(Int("SELECT count(*) FROM so_scripts"), 2);

    // The two missing names give different errors: no account name is ErrEmptyName, no script name
    // is ErrEmptyAddress.
    auto unnamed = NewScript(env_, "cron.php", "", 1);
    auto st = unnamed->Populate(Bg(), PeriodNone);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrEmptyName));
    auto nameless = NewScript(env_, "", "acme", 1);
    EXPECT_TRUE(core::Is(nameless->Populate(Bg(), PeriodNone).error(), ErrEmptyAddress));
}

// What a chain's reads left in its objects: id, effective limit and white-listing of each.
std::string Identity(const senderObject& so) {
    return fmt::format("{}:{}:{}:{}:{}", String(so.Type), so.Id, so.Limits, so.Whitelisted, so.WhitelistedUntil);
}

// The one statement that reads a known sender's chain against the three reads one by one that
// it stands for, over rows that disagree with the request (an address first seen under another
// account and domain), own and default limits, white-list entries of every kind and rows that
// the reads cannot scan.
TEST_F(SenderObjectTest, OneStatementReadsTheChainAsTheThreeReadsDo) {
    cacheOn_ = false;
    // Gives every level another default, so a stored -1 resolves to 10 for an address, 20 for a
    // domain and 30 for an account, and a default taken from the wrong level shows.
    SetServerLimits({LimitModeBySender, 30, 20, 40, 10});
    Exec("INSERT INTO so_accounts (id, account_name, limits) VALUES ('acc-acme', 'acme', -1), ('acc-beta', 'beta', 7), "
         "('acc-null', 'nulls', NULL)");
    Exec("INSERT INTO so_domains (id, account_id, domain_name, limits) VALUES ('dom-shop', 'acc-acme', 'shop', 5), "
         "('dom-other', 'acc-beta', 'other.example', -1), ('dom-listed', 'acc-acme', 'listed.example', 0), "
         "('dom-null', 'acc-acme', 'null.example', NULL)");
    Exec("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email, limits) VALUES "
         "('se-a', 'acc-acme', 'dom-shop', 'a@shop', -1), ('se-b', 'acc-beta', 'dom-other', 'b@shop', 3), "
         "('se-c', 'acc-acme', 'dom-listed', 'c@listed.example', 0), ('se-d', NULL, 'dom-shop', 'd@shop', -1)");
    int64_t now = Now();
    // a@shop has entries ending 60 and 120 seconds from now. A join that returns a row for each
    // entry must still give one object, with the later end in WhitelistedUntil. The entry of
    // b@shop ended a second ago.
    Exec(fmt::format("INSERT INTO so_white_black_list (so_type, so_name, list_type, who, expiration_date) VALUES "
                     "('sender_email', 'a@shop', 1, 'sender', {0}), ('sender_email', 'a@shop', 1, 'sender', {1}), "
                     "('domain', 'listed.example', 1, 'sender', {2}), ('sender_email', 'b@shop', 1, 'sender', {3}), "
                     "('domain', 'shop', 1, 'recipient', {0}), ('sender_email', 'c@listed.example', 2, 'sender', {0})",
                     now + 60, now + 120, kLegacyNoExpiryUnix, now - 1));
    struct Case {
        const char *address, *domain, *account;
    } cases[] = {
        {"a@shop", "shop", "acme"},                     // two entries: the later end counts
        {"b@shop", "shop", "acme"},                     // the row names beta and other.example
        {"c@listed.example", "listed.example", "acme"}, // legacy no-expiry domain, black-listed address
        {"b@shop", "other.example", "beta"},
        {"a@shop", "shop", "beta"},                     // known address, other account
        {"new@shop", "shop", "acme"},                   // no address row
        {"a@shop", "new.example", "acme"},              // no domain row
        {"a@shop", "shop", "newacct"},                  // no account row
        {"a@shop", "null.example", "acme"},             // the domain's limit is NULL
        {"a@shop", "shop", "nulls"},                    // the account's limit is NULL
        {"d@shop", "shop", "acme"},                     // the address has no account id
    };
    for (const auto& c : cases) {
        std::string label = fmt::format("{} {} {}", c.address, c.domain, c.account);
        SenderEmail one(env_, c.address, c.domain, c.account, 1);
        SenderEmail each(env_, c.address, c.domain, c.account, 1);
        // Each way gets its own read session, so neither depends on what the other has read.
        db::ReadSession rsOne(env_->db), rsEach(env_->db);
        auto all = one.existAll(Bg(), rsOne);
        // Even for rows with NULL in a needed column existAll must succeed and answer false; an
        // error here would keep the single reads from being tried.
        ASSERT_TRUE(all) << label << ": " << all.error().Message();
        // The reads go from address to domain to account and stop at the first that fails or finds
        // nothing. A failed read and a missing row both make known false, because in either case
        // the chain is not complete.
        auto sender = each.exist(Bg(), rsEach);
        auto domain = sender && *sender ? each.domain().exist(Bg(), rsEach) : core::Result<bool>(false);
        auto account = domain && *domain ? each.domain().account().exist(Bg(), rsEach) : core::Result<bool>(false);
        bool known = sender && *sender && domain && *domain && account && *account;
        // Whatever the reads one by one could not take is left to them: nothing is set then.
        EXPECT_EQ(*all, known) << label;
        if (!known) {
            // A freshly built object is the reference for "nothing set"; comparing with the one
            // read singly would not do, as it may already hold the address row when the domain is
            // missing.
            EXPECT_EQ(Identity(one), Identity(SenderEmail(env_, c.address, c.domain, c.account, 1))) << label;
            continue;
        }
        EXPECT_EQ(Identity(one), Identity(each)) << label;
        EXPECT_EQ(Identity(one.domain()), Identity(each.domain())) << label;
        EXPECT_EQ(Identity(one.domain().account()), Identity(each.domain().account())) << label;
        // Compared apart from the raw fields because the answer may depend on the end date as well
        // as on the flag.
        EXPECT_EQ(one.IsWhitelisted(), each.IsWhitelisted()) << label;
        EXPECT_EQ(one.domain().IsWhitelisted(), each.domain().IsWhitelisted()) << label;
    }

    // A row whose columns cannot be scanned fails a populate as it always has.
    for (const auto& c : {Case{"a@shop", "null.example", "acme"}, Case{"a@shop", "shop", "nulls"}, Case{"d@shop", "shop", "acme"}}) {
        // These are the chains with NULL in the domain's limit, the account's limit and the
        // address's account id. Populate must report the unreadable row and not treat it as
        // missing and try to create it.
        auto st = NewSenderEmail(env_, c.address, c.domain, c.account, 1)->Populate(Bg(), PeriodNone);
        ASSERT_FALSE(st) << c.address << " " << c.domain << " " << c.account;
        EXPECT_THAT(st.error().Message(), HasSubstr("NULL")) << c.address << " " << c.domain << " " << c.account;
    }
}

// The same for a script and its account.
TEST_F(SenderObjectTest, OneStatementReadsAScriptAndItsAccountAsTheTwoReadsDo) {
    cacheOn_ = false;
    SetServerLimits({LimitModeBySender, 30, 20, 40, 10});
    Exec("INSERT INTO so_accounts (id, account_name, limits) VALUES ('acc-acme', 'acme', -1), ('acc-beta', 'beta', 7)");
    Exec("INSERT INTO so_scripts (id, account_id, script_name, limits) VALUES ('sc-acme', 'acc-acme', 'cron.php', -1), "
         "('sc-beta', 'acc-beta', 'cron.php', 9), ('sc-orphan', 'acc-gone', 'orphan.php', 1), "
         "('sc-null', 'acc-acme', 'null.php', NULL)");
    struct Case {
        const char *script, *account;
    } cases[] = {{"cron.php", "acme"}, {"cron.php", "beta"}, {"new.php", "acme"},
                 {"cron.php", "newacct"}, {"orphan.php", "acme"}, {"null.php", "acme"}};
    for (const auto& c : cases) {
        std::string label = fmt::format("{} {}", c.script, c.account);
        Script one(env_, c.script, c.account, 1);
        Script each(env_, c.script, c.account, 1);
        db::ReadSession rs(env_->db), rsAccount(env_->db);
        auto all = one.existAll(Bg(), rs);
        ASSERT_TRUE(all) << label << ": " << all.error().Message();
        // Both reads run whatever the other gives, unlike the address chain above; known still
        // needs both to succeed and find a row.
        auto script = each.exist(Bg());
        auto account = each.account().exist(Bg(), rsAccount);
        bool known = script && *script && account && *account;
        // For null.php the script's own read cannot give a result, so existAll must answer false
        // and set nothing, and the Populate after the loop reports the NULL.
        EXPECT_EQ(*all, known) << label;
        if (!known) {
            EXPECT_EQ(Identity(one), Identity(Script(env_, c.script, c.account, 1))) << label;
            continue;
        }
        EXPECT_EQ(Identity(one), Identity(each)) << label;
        EXPECT_EQ(Identity(one.account()), Identity(each.account())) << label;
    }
    auto st = NewScript(env_, "null.php", "acme", 1)->Populate(Bg(), PeriodNone);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("NULL"));
}

// The first day of an object that has loaded its daily rows comes from them; it is the day
// that the first-day read finds, for objects with several days, one day and none.
TEST_F(SenderObjectTest, FirstDayFromLoadedDailyRowsIsTheOneTheReadFinds) {
    cacheOn_ = false;
    auto seed = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(seed->Populate(Bg(), PeriodNone));
    auto script = NewScript(env_, "cron.php", "acme", 1);
    ASSERT_TRUE(script->Populate(Bg(), PeriodNone));
    // The earliest day is inserted between two later ones, so taking the first or the last row
    // instead of the minimum would give April 28 or 30 and not April 12.
    Exec(fmt::format("INSERT INTO so_sender_emails_stat_daily (id, day, ham_count_by_senders) VALUES "
                     "('{0}', '2026-04-28', 1), ('{0}', '2026-04-12', 2), ('{0}', '2026-04-30', 3)",
                     seed->Id));
    Exec(fmt::format("INSERT INTO so_domains_stat_daily (id, day, ham_count_by_senders) VALUES ('{}', '2026-04-29', 4)",
                     seed->domain().Id));
    Exec(fmt::format("INSERT INTO so_scripts_stat_daily (id, day, spam_count_by_senders) VALUES ('{}', '2026-03-31', 1)",
                     script->Id));
    // Collects the first day of the edge and then of each parent, so the lists run address,
    // domain, account or script, account.
    auto firstDays = [](const EdgeSenderObjectAPI& edge) {
        std::vector<int64_t> out;
        for (const BaseSenderObjectAPI* so = &edge; so; so = so->GetParent()) out.push_back(so->GetMinTimestamp());
        return out;
    };
    auto senderRead = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(senderRead->Populate(Bg(), PeriodMinTimestamp));
    // The account has no daily rows, and 0 stands for "no first day".
    EXPECT_THAT(firstDays(*senderRead), ElementsAre(testing::Unix(2026, 4, 12), testing::Unix(2026, 4, 29), 0));
    auto scriptRead = NewScript(env_, "cron.php", "acme", 1);
    ASSERT_TRUE(scriptRead->Populate(Bg(), PeriodMinTimestamp));
    EXPECT_THAT(firstDays(*scriptRead), ElementsAre(testing::Unix(2026, 3, 31), 0));

    std::unique_ptr<EdgeSenderObjectAPI> loaded[] = {NewSenderEmail(env_, "a@shop", "shop", "acme", 1),
                                                     NewScript(env_, "cron.php", "acme", 1)};
    // The order must match loaded, as the two arrays are compared by index.
    const EdgeSenderObjectAPI* read[] = {senderRead.get(), scriptRead.get()};
    for (size_t i = 0; i < std::size(loaded); ++i) {
        // The order of the two calls matters: the daily rows have to be in the object before the
        // first day is asked for, or this would only repeat the read tested above.
        ASSERT_TRUE(loaded[i]->Populate(Bg(), PeriodAllTheTime));
        ASSERT_TRUE(loaded[i]->Populate(Bg(), PeriodMinTimestamp));
        EXPECT_EQ(firstDays(*loaded[i]), firstDays(*read[i])) << loaded[i]->GetName();
    }
}

// Period 1 of a chain whose hourly rows come in one statement holds what each object's own
// reads give; when that statement cannot run, each object reads for itself and its own failure
// stops the chain as before, with nothing of period 1 stored.
TEST_F(SenderObjectTest, AllTheTimeOfAChainWithHourlyRowsReadTogether) {
    cacheOn_ = false;
    auto seed = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(seed->Populate(Bg(), PeriodNone));
    // The recipient count is twice the sender count, so columns that were swapped would change the
    // sums.
    auto hourly = [&](const char* table, const std::string& id, const char* hour, int n) {
        Exec(fmt::format("INSERT INTO {} (id, datetime, ham_count_by_senders, ham_count_by_recipients) VALUES "
                         "('{}', '{}', {}, {})",
                         table, id, hour, n, 2 * n));
    };
    hourly("so_sender_emails_stat_hourly", seed->Id, "2026-05-01 09:00:00", 4);
    hourly("so_domains_stat_hourly", seed->domain().Id, "2026-05-01 10:00:00", 6);
    hourly("so_accounts_stat_hourly", seed->domain().account().Id, "2026-05-01 11:00:00", 9);
    hourly("so_accounts_stat_hourly", seed->domain().account().Id, "2026-04-30 11:00:00", 100);
    // Only the domain gets a daily row, which its total has to add to the hourly ones.
    Exec(fmt::format("INSERT INTO so_domains_stat_daily (id, day, ham_count_by_senders) VALUES ('{}', '2026-04-29', 1)",
                     seed->domain().Id));

    auto together = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(together->Populate(Bg(), PeriodAllTheTime));
    // The domain's with its daily row; the account's with the finished day's hour, which no daily
    // row holds yet.
    std::vector<int64_t> want = {4, 7, 109};
    std::vector<int64_t> got;
    for (const BaseSenderObjectAPI* so = together.get(); so; so = so->GetParent()) {
        got.push_back(so->GetHamMessages(PeriodAllTheTime));
        // Loading the whole period must also leave today's hourly part in each object.
        ASSERT_NE(so->GetStat(PeriodHourlyToday), nullptr);
    }
    EXPECT_EQ(got, want);
    // Each object on its own, as every load of period 1 reads it.
    for (senderObject* so : std::initializer_list<senderObject*>{&together->domain(), &together->domain().account()}) {
        auto own = NewDomain(env_, "acme", "shop");
        // alone refers to own or to the account inside it, so own has to outlive it. The cast to
        // the base gives both branches of the conditional one common type.
        senderObject& alone = so->Type == SoTypeDomain ? static_cast<senderObject&>(own) : own.account();
        // Setting the id by hand takes the place of the lookup that Populate would do;
        // populateInfo then loads the statistics of this one object without its parents.
        alone.Id = so->Id;
        ASSERT_TRUE(alone.populateInfo(Bg(), PeriodAllTheTime));
        EXPECT_EQ(alone.GetStat(PeriodAllTheTime)->PeriodStats, so->GetStat(PeriodAllTheTime)->PeriodStats);
        EXPECT_EQ(alone.GetStat(PeriodHourlyToday)->PeriodStats, so->GetStat(PeriodHourlyToday)->PeriodStats);
    }

    // Without the domain's daily table the domain's own read fails: the address keeps its
    // period 1, the domain keeps nothing of it, the account stays unloaded.
    Exec("DROP TABLE so_domains_stat_daily");
    // Drops the aggregations kept from the loads above, so that the next populate has to go to the
    // missing table.
    aggregations_->Drop();
    auto failing = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    auto st = failing->Populate(Bg(), PeriodAllTheTime);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("failed to get daily aggregation for domain"));
    // Shows how far the chain got: the address was loaded before the domain failed, and the
    // account after it was never tried.
    EXPECT_NE(failing->GetStat(PeriodAllTheTime), nullptr);
    EXPECT_EQ(failing->domain().GetStat(PeriodHourlyToday), nullptr);
    EXPECT_EQ(failing->domain().GetHamMessages(PeriodAllTheTime), 0);
    EXPECT_EQ(failing->domain().account().GetStat(PeriodHourlyToday), nullptr);

    // Without the account's hourly table the statement for all three fails; the account's own
    // read then names it.
    Exec("CREATE TABLE so_domains_stat_daily (id VARCHAR(255), day DATE NOT NULL, ham_count_by_senders INTEGER, "
         "spam_count_by_senders INTEGER, ham_count_by_recipients INTEGER, spam_count_by_recipients INTEGER)");
    Exec("DROP TABLE so_accounts_stat_hourly");
    // A new address and domain are created under the existing account. Their statistics are empty,
    // which is no error, so the load gets as far as the account.
    auto noHourly = NewSenderEmail(env_, "b@shop", "other.example", "acme", 1);
    st = noHourly->Populate(Bg(), PeriodAllTheTime);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("failed to get hourly aggregation for account"));
    // The domain has its result, which proves that the failure came at the account and not
    // earlier.
    EXPECT_NE(noHourly->domain().GetStat(PeriodAllTheTime), nullptr);
}

// Each case writes a stored limit and a mark, updates the limit through an object looked up by id,
// then checks the row and the mark. The mark goes only when the new effective limit is higher: 50
// to -1 means 50 to 70 and clears it, while -1 to 70 means 70 to 70 and keeps it.
TEST_F(SenderObjectTest, UpdateLimitStoresOwnValueAndClearsTheMarkWhenTheEffectiveLimitRises) {
    SetServerLimits({LimitModeBySender, 0, 0, 0, 70});
    struct Case {
        // want is the value expected in the table. It differs from limit when the new limit equals
        // the server default: 70 is stored as -1.
        int64_t stored, limit, want;
        bool markKept;
    } cases[] = {
        // The effective limits decide, -1 read as the default 70 and 0 as no limit at all.
        {100, 200, 200, false},
        {-1, 80, 80, false},
        {50, -1, -1, false},
        {100, 0, 0, false},  // to no limit
        {-1, 50, 50, true},
        {100, 70, -1, true},  // the default: follows it from now on, lower than 100
        {-1, 70, -1, true},
        {0, 5, 5, true},  // from no limit to one
        {0, 0, 0, true},
    };
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    for (const auto& c : cases) {
        // There is only one address row, so no WHERE clause is needed.
        Exec("UPDATE so_sender_emails SET limits = " + std::to_string(c.stored));
        // A mark kept by the previous case must not be counted in this one.
        Exec("DELETE FROM so_rate_limited");
        Exec("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('" + se->Id + "', 1)");
        // Looked up after the row was changed, so it cannot hold the limit of an earlier case.
        auto updater = NewTypedSenderObject(env_, "sender_email", se->Id);
        ASSERT_TRUE(updater);
        ASSERT_TRUE((*updater)->UpdateLimit(Bg(), c.limit)) << c.limit;
        EXPECT_EQ(Int("SELECT limits FROM so_sender_emails"), c.want) << c.stored << "->" << c.limit;
        EXPECT_EQ(Int("SELECT count(*) FROM so_rate_limited"), c.markKept ? 1 : 0) << c.stored << "->" << c.limit;
    }
}

// The type word selects the table and the id the row. An unknown word and an id not found in that
// table fail at lookup with different errors.
TEST_F(SenderObjectTest, TypedObjectsByWordAndId) {
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    // The accepted word is "sender_email"; the shorter "sender" must not pass for it.
    auto unknown = NewTypedSenderObject(env_, "sender", se->Id);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(core::Is(unknown.error(), ErrUnknownSenderObjectType));
    EXPECT_EQ(unknown.error().Message(), "unknown sender object type");
    auto missing = NewTypedSenderObject(env_, "domain", se->Id);  // an id of another table
    ASSERT_FALSE(missing);
    EXPECT_TRUE(core::Is(missing.error(), ErrSenderObjectDoesNotExist));

    struct Case {
        const char* word;
        std::string id;
        const char* table;
    } cases[] = {{"account", se->domain().account().Id, "so_accounts"},
                 {"domain", se->domain().Id, "so_domains"},
                 {"sender_email", se->Id, "so_sender_emails"}};
    for (const auto& c : cases) {
        auto so = NewTypedSenderObject(env_, c.word, c.id);
        ASSERT_TRUE(so) << c.word;
        // UpdateLimit is called on objects that were never populated; the lookup by id is enough.
        ASSERT_TRUE((*so)->UpdateLimit(Bg(), 9)) << c.word;
        EXPECT_EQ(Int(std::string("SELECT limits FROM ") + c.table), 9) << c.word;
    }
    // An object whose row went away between lookup and update.
    auto so = NewTypedSenderObject(env_, "account", se->domain().account().Id);
    Exec("DELETE FROM so_accounts");
    auto st = (*so)->UpdateLimit(Bg(), 3);
    EXPECT_TRUE(core::Is(st.error(), ErrSenderObjectDoesNotExist));
}

// Without its name the object's cached copies cannot be found, so the update must not report
// success: it gives the read's error and leaves the stored limit as it was.
TEST_F(SenderObjectTest, UpdateLimitGivesTheNameReadError) {
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    // Declared before the database opened inside it, so it is destroyed after that handle at the
    // end of the test.
    vqtest::ScratchDir scratch;
    auto blank = db::testing::OpenFile(scratch.path() + "/blank.db");  // no tables
    struct Case {
        const char* name;
        std::function<std::shared_ptr<db::sql::DB>()> read;
        std::string err;
    } cases[] = {
        {"no read handle", [] { return std::shared_ptr<db::sql::DB>(); }, "activity-monitor database is not open"},
        {"failed query", [&] { return blank; }, "no such table: so_sender_emails"},
    };
    for (const auto& c : cases) {
        // A copy of the environment with only Read replaced; the checks below still use the
        // fixture's own database and cache.
        Env env = *env_;
        env.db.Read = c.read;
        auto so = NewTypedSenderObject(std::make_shared<const Env>(env), "sender_email", se->Id);
        // The lookup by id still succeeds, so the error that follows belongs to the update.
        ASSERT_TRUE(so) << c.name;
        auto st = (*so)->UpdateLimit(Bg(), 5);
        ASSERT_FALSE(st) << c.name;
        EXPECT_THAT(st.error().Message(), HasSubstr(c.err)) << c.name;
        // The stored -1 must survive: a limit of 5 written here would stay hidden behind the
        // cached copy that could not be found.
        EXPECT_EQ(Int("SELECT limits FROM so_sender_emails"), -1) << c.name;
        EXPECT_NE(cache_->getSenderEmail("a@shop"), nullptr) << c.name;  // nothing changed, nothing to evict
    }
}

// The id is an optional: a context without one gives nullopt, while an id set to the empty string
// is still present and comes back as such.
TEST_F(SenderObjectTest, MTAIDAbsentDiffersFromEmpty) {
    EXPECT_FALSE(MTAIDFromContext(Bg()));
    EXPECT_EQ(MTAIDFromContext(WithMTAID(Bg(), "")), std::optional<std::string>(""));
    EXPECT_EQ(MTAIDFromContext(WithMTAID(Bg(), "1abc-X")), std::optional<std::string>("1abc-X"));
    // Another type under the key is not a text, so no id.
    EXPECT_FALSE(MTAIDFromContext(core::Context::WithValue(Bg(), mtaIDContextKey, 7)));
}

}  // namespace
}  // namespace vq::models::am
