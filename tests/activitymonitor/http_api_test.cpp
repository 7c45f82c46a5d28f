/*
 * Drives the activity monitor's HTTP facade and the free function IncrSpam against the database of
 * the chain fixture, then checks both the returned value or error and the rows left in the tables.
 * The fixture builds one facade with the whitelist and rate plugins; tests that need another
 * plugin list build their own. Rows are seeded through the fixture's helpers or raw SQL, and the
 * clock is moved with SetNow where expiry matters. The order inside a test counts: spam re-marking
 * needs an earlier Analyze to have counted the message, and later record checks build on what
 * earlier calls stored.
 */
#include "activitymonitor/http_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activitymonitor/chain_fixture.h"
#include "support/db_faults.h"
#include "support/log_capture.h"

namespace vq::activitymonitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace activitymonitor::testing;
using namespace vq::models::am::constants;

class HTTPAPITest : public ChainTest {
protected:
    // The base runs first because the facade is built from its env_ and notifier_. A fatal
    // assertion here keeps the test body from running, so no test uses an unset api_.
    void SetUp() override {
        ChainTest::SetUp();
        auto api = HewHTTPAPI(env_, notifier_, {"whitelist", "rate"});
        ASSERT_TRUE(api) << api.error().Message();
        api_ = *api;
    }
    // "type name who expiry" of every stored record, in id order.
    std::vector<std::string> Records() {
        std::vector<std::string> out;
        auto rows = W().Query(Bg(), "SELECT so_type, so_name, who, expiration_date FROM so_white_black_list ORDER BY id");
        EXPECT_TRUE(rows);
        // A failed query is reported by the EXPECT above and yields an empty list, since rows is
        // tested before it is used.
        while (rows && *rows->Next()) {
            std::string type, name, who;
            int64_t expiry = 0;
            EXPECT_TRUE(rows->Scan(type, name, who, expiry));
            out.push_back(fmt::format("{} {} {} {}", type, name, who, expiry));
        }
        return out;
    }
    std::shared_ptr<API> api_;
};

TEST_F(HTTPAPITest, UnknownPluginNameStopsTheFacade) {
    // One known name does not rescue the list: the unknown second one fails the whole
    // construction, and the error quotes it.
    auto api = HewHTTPAPI(env_, notifier_, {"whitelist", "ratio"});
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().Message(), "unknown tessarin plugin name \"ratio\"");
}

TEST_F(HTTPAPITest, AnalyzeRunsTheConfiguredChain) {
    List("sender_email", "vip@shop");
    auto got = api_->Analyze(Bg(), Outgoing("vip@shop", "shop", "acme"));
    ASSERT_TRUE(got) << got.error().Message();
    // Only the whitelist plugin appears in the verdict, yet the message is still counted, as the
    // ham of 1 below shows.
    EXPECT_THAT(Describe(*got), ElementsAre("sender_email vip@shop: whitelist=1"));
    EXPECT_EQ(Ham(SoTypeSenderEmail, "vip@shop"), 1);
}

// Requests no message makes fail as the caller's, before anything is counted.
TEST_F(HTTPAPITest, AnalyzeRefusesWhatNoMessageHasAsTheRequestsFault) {
    // Two values over the bound: the largest the type holds and the first one refused. The end of
    // the test sends the bound itself, which is accepted.
    auto huge = Outgoing("a@shop", "shop", "acme", INT64_MAX);
    auto past = Outgoing("a@shop", "shop", "acme", models::am::constants::kMaxRecipientCount + 1);
    auto noAccounts = Outgoing("a@shop", "shop", "acme");
    noAccounts.Accounts.clear();
    auto noName = Outgoing("a@shop", "shop", "");
    auto twoAccounts = Outgoing("a@shop", "shop", "acme");
    // Repeating the same account still makes two entries; they are not merged, and the expected
    // error carries that count of 2.
    twoAccounts.Accounts.push_back(twoAccounts.Accounts.front());
    // Only the first element spells out std::pair: it fixes the element type that the braced ones
    // after it are converted to.
    for (const auto& [req, text] : {std::pair{huge, "recipient count too large"}, {past, "recipient count too large"},
                                    {noAccounts, "empty accounts map"}, {noName, "empty account name"},
                                    {twoAccounts, "2 is wrong accounts list size for the sender email payload"}}) {
        SCOPED_TRACE(text);
        auto got = api_->Analyze(Bg(), req);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().Message(), HasSubstr(text));
        EXPECT_TRUE(IsVerdictRequestError(got.error()));
    }
    // Checked once after the loop, so a row written by any of the five refused requests would show
    // here.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats"), 0);
    // At the bound the message counts.
    ASSERT_TRUE(api_->Analyze(Bg(), Outgoing("a@shop", "shop", "acme", models::am::constants::kMaxRecipientCount)));
    EXPECT_EQ(Ham(SoTypeSenderEmail, "a@shop"), models::am::constants::kMaxRecipientCount);
}

TEST_F(HTTPAPITest, WhitelistOperationCreatesEntriesThatNeverExpire) {
    const std::string never = std::to_string(models::am::kNoExpiryUnix);
    // The id argument has no effect on the stored record: this entry and the next, given an empty
    // id, come out in the same form.
    ASSERT_TRUE(api_->WhitelistOperation(Bg(), "create", "ignored-id", "sender_email", "a@shop"));
    ASSERT_TRUE(api_->WhitelistOperation(Bg(), "create", "", "domain", "shop"));
    EXPECT_THAT(Records(), ElementsAre("sender_email a@shop sender " + never, "domain shop sender " + never));
    SetNow(models::am::kLegacyNoExpiryUnix + 86400);  // past the old default date
    ASSERT_TRUE(api_->WhitelistOperation(Bg(), "create", "", "account", "acme"));
    EXPECT_THAT(Records().back(), "account acme sender " + never);
    // The clock now stands a day past the legacy date, so a@shop is listed only because its stored
    // expiry is later than that.
    auto listed = api_->GetWhitelisted(Bg(), "sender");
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_THAT(listed->Emails, ElementsAre("a@shop"));

    ASSERT_TRUE(api_->WhitelistOperation(Bg(), "delete", "", "domain", "shop"));
    EXPECT_EQ(Records().size(), 2u);

    // This call takes "sender_email", not "email", which PostWhitelist does accept. A type name it
    // doesn't know becomes type 0, the number in the error.
    auto st = api_->WhitelistOperation(Bg(), "create", "", "email", "a@shop");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "0 is unsupported sender object type");
    st = api_->WhitelistOperation(Bg(), "update", "", "domain", "shop");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unknown wb operation: update");
}

TEST_F(HTTPAPITest, GetWhitelistedListsAddressesAndDomainsOfOneSide) {
    List("sender_email", "a@shop");
    List("sender_email", "b@shop");
    List("account", "acme");
    List("script", "cron.php");
    List("domain", "in.example", "recipient");
    // Expired one second ago, so it must be missing from the sender's domains. The account and
    // script entries above are unexpired but belong to neither list.
    Exec(fmt::format("INSERT INTO so_white_black_list (so_type, so_name, list_type, who, expiration_date) VALUES "
                     "('domain', 'gone', 1, 'sender', {})",
                     Now() - 1));
    auto sender = api_->GetWhitelisted(Bg(), "sender");
    ASSERT_TRUE(sender) << sender.error().Message();
    EXPECT_THAT(sender->Emails, ElementsAre("a@shop", "b@shop"));
    EXPECT_THAT(sender->Domains, IsEmpty());
    auto recipient = api_->GetWhitelisted(Bg(), "recipient");
    ASSERT_TRUE(recipient);
    EXPECT_THAT(recipient->Emails, IsEmpty());
    EXPECT_THAT(recipient->Domains, ElementsAre("in.example"));
    // An unknown side is an empty answer, not an error.
    auto none = api_->GetWhitelisted(Bg(), "nobody");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, v1::WhitelistGetResp{});

    // With the table gone the query itself fails, and that must surface as an error instead of an
    // empty list. It comes last because nothing can be listed afterwards.
    Exec("DROP TABLE so_white_black_list");
    EXPECT_FALSE(api_->GetWhitelisted(Bg(), "sender"));
}

TEST_F(HTTPAPITest, PostWhitelistGoesOnPastFailuresAndReturnsTheLastOne) {
    auto& capture = vqtest::LogCapture::Get();
    auto api = HewHTTPAPI(env_, notifier_, {});  // built after the capture: its logger writes there
    ASSERT_TRUE(api);
    const std::string never = std::to_string(models::am::kNoExpiryUnix);
    size_t mark = capture.Mark();
    // The failing entry sits in the middle: the domain after it is still stored, and its success
    // does not clear the error. "email" is stored as sender_email.
    auto st = (*api)->PostWhitelist(Bg(), "recipient", "add",
                                    {{"email", "a@in.example"}, {"ip", "10.0.0.1"}, {"domain", "in.example"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "0 is unsupported sender object type");
    EXPECT_THAT(Records(), ElementsAre("sender_email a@in.example recipient " + never,
                                       "domain in.example recipient " + never));
    EXPECT_THAT(capture.Since(mark),
                HasSubstr("failed\t{\"component\": \"activityMonitor.HTTPAPI\", \"operation\": \"add\", \"objType\": "
                          "\"ip\", \"value\": \"10.0.0.1\", \"error\": \"0 is unsupported sender object type\"}"));

    // Two entries fail here, the ip and the empty domain name, and the later error is returned.
    // The address between them is still removed.
    st = (*api)->PostWhitelist(Bg(), "recipient", "remove",
                               {{"ip", "10.0.0.1"}, {"email", "a@in.example"}, {"domain", ""}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "empty name");
    EXPECT_THAT(Records(), ElementsAre("domain in.example recipient " + never));

    // Operation names are matched exactly, case included. An unmatched one succeeds without
    // touching the entries, so even the ip, which fails under "add", gives no error.
    EXPECT_TRUE((*api)->PostWhitelist(Bg(), "recipient", "replace", {{"domain", "in.example"}, {"ip", "x"}}));
    EXPECT_TRUE((*api)->PostWhitelist(Bg(), "recipient", "Add", {{"email", "b@in.example"}}));
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(HTTPAPITest, UpdateLimitFindsTheObjectByTypeAndId) {
    Create(Outgoing("a@shop", "shop", "acme"));
    std::string id = IdOf(SoTypeDomain, "shop");
    ASSERT_TRUE(api_->UpdateLimit(Bg(), "domain", id, {25}));
    EXPECT_EQ(Int("SELECT limits FROM so_domains WHERE domain_name = 'shop'"), 25);
    // The id is a valid one, so the refusal comes from the type name alone; the next call reverses
    // this with a known type and an unknown id.
    auto st = api_->UpdateLimit(Bg(), "mailbox", id, {1});
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), models::am::ErrUnknownSenderObjectType));
    st = api_->UpdateLimit(Bg(), "domain", "no-such-id", {1});
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), models::am::ErrSenderObjectDoesNotExist));
    // No limit named is no change, not the server default.
    st = api_->UpdateLimit(Bg(), "domain", id, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrEmptyLimit));
    EXPECT_EQ(Int("SELECT limits FROM so_domains WHERE domain_name = 'shop'"), 25);
}

TEST_F(HTTPAPITest, IncrSpamRemarksTheNewestHamOfEachEdgeAndItsParents) {
    auto req = Forwarded("acme", {"a@shop", "b@other"}, 2);
    auto ctx = models::am::WithMTAID(Bg(), "1rX-mta");
    ASSERT_TRUE(api_->Analyze(ctx, req));
    ASSERT_TRUE(IncrSpam(ctx, env_, req));
    // Two edges with three rows each, for address, domain and account, make 6. Each row's ham of 2
    // has become spam of 2, and the next check shows no ham remains beside it.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats WHERE ham_count = 0 AND spam_count = 2"), 6);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats WHERE ham_count != 0"), 0);

    auto script = FromScript("cron.php", "acme");
    ASSERT_TRUE(api_->Analyze(ctx, script));
    ASSERT_TRUE(IncrSpam(ctx, env_, script));
    // The script's tracking row is found by the MTA id carried in ctx, which is why Analyze and
    // IncrSpam share that context.
    EXPECT_EQ(Int("SELECT spam FROM script_message_tracking WHERE mta_id = '1rX-mta' AND script_name = 'cron.php'"), 1);
}

TEST_F(HTTPAPITest, IncrSpamErrors) {
    cacheOn_ = false;  // a cached copy keeps the environment it was read with
    v1::TessarinReq empty;
    empty.RcptCount = 1;
    auto st = IncrSpam(Bg(), env_, empty);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "increment spam failed cause build objects failed: empty accounts map");
    // The added text must wrap the cause, not replace it, so callers can still match the original
    // error.
    EXPECT_TRUE(core::Is(st.error(), models::am::ErrEmptyAccountsMap));

    auto req = Forwarded("acme", {"a@shop", "b@other"});
    ASSERT_TRUE(api_->Analyze(Bg(), req));
    Committed();
    // The condition refuses only updates to b@other's rows, so a@shop's edge can be re-marked
    // first and there is something to roll back.
    vqtest::RefuseOn refuse(W(), "UPDATE", "so_stats", "read-only",
                            "OLD.so_id IN (SELECT id FROM so_sender_emails WHERE sender_email = 'b@other')");
    // Committed at once: the failure is the count's own (queued, the writer retries it).
    st = IncrSpam(Bg(), direct_, req);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to increment spam: failed to increment spam messages for sender email: read-only");
    // Every edge's re-mark or none: the first edge's went back with the second's failure.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats WHERE spam_count != 0"), 0);
}

}  // namespace
}  // namespace vq::activitymonitor
