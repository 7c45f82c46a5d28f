/*
 * Runs the whitelist, rate, spam-ratio, age and burst plugins one at a time against a test
 * database, outside the chain that normally joins them. A request is turned into edges, a plugin's
 * Do walks those edges, and the hits it returns are compared as text, so their order matters as
 * well as their values. Counts come from two places: live rows in so_stats, written by Sent, and
 * per-day tables, written by Daily. Both hang on an object's id, so an object's rows must exist,
 * through Create or an earlier Run, before counts are added to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "activitymonitor/chain_fixture.h"
#include "activitymonitor/tessarin/age_plugin.h"
#include "activitymonitor/tessarin/burst_plugin.h"
#include "activitymonitor/tessarin/pbl_plugin.h"
#include "activitymonitor/tessarin/rate_plugin.h"
#include "activitymonitor/tessarin/whitelist_plugin.h"
#include "support/db_faults.h"
#include "support/log_capture.h"

namespace vq::activitymonitor::tessarin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace activitymonitor::testing;
using namespace vq::models::am::constants;

// Hits in the order the plugin gave them: "type name=result".
std::vector<std::string> Ordered(const Hits& hits) {
    std::vector<std::string> out;
    // The {} format prints a double in its shortest form, so a result of 1 reads "=1" and a
    // quarter reads "=0.25"; the expected texts below rely on this.
    for (const auto& h : hits)
        out.push_back(fmt::format("{} {} {}={}", h.SenderObjectType, h.SenderObjectName, h.Item.Name, h.Item.Result));
    return out;
}

// Adds the steps shared by the tests: request to edges, edges through a single plugin, and counts
// for past days.
class PluginsTest : public ChainTest {
protected:
    Edges EdgesOf(const v1::TessarinReq& req) {
        auto e = am::TransformRateSoReq(env_, &req);
        // The error is streamed only when the check fails, so error() is not touched on success.
        // EXPECT does not end the test, hence the empty list returned on failure.
        EXPECT_TRUE(e) << e.error().Message();
        return e ? std::move(*e) : Edges{};
    }
    // Builds fresh edges on each call, so the plugin has to load what it needs itself and sees
    // counts changed since the previous call.
    Hits Run(Plugin& p, const v1::TessarinReq& req, std::string_view side = kSenderSide) {
        auto edges = EdgesOf(req);
        auto got = p.Do(Bg(), edges, side);
        EXPECT_TRUE(got) << got.error().Message();
        return got ? *got : Hits{};
    }
    // Adds one kept day for an object, with day written as YYYY-MM-DD. The object is found by
    // IdOf, so its row has to be there already.
    void Daily(SoType t, const std::string& name, const std::string& day, int ham, int spam = 0) {
        Exec(fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, spam_count_by_senders) VALUES ('{}', '{}', {}, {})",
                         DailyTable(t), IdOf(t, name), day, ham, spam));
    }
};

// The account and the script are listed too, yet give no hit: on this side only the address and
// the domain count. When both are listed, both hit, address first.
TEST_F(PluginsTest, WhitelistOnTheSenderSideUsesTheLoadedFlagsOfAddressAndDomain) {
    List("sender_email", "vip@shop");
    List("domain", "shop");
    List("account", "acme");
    List("script", "cron.php");
    // Listed for recipients only. The same request therefore gives nothing on the sender side and
    // a domain hit on the recipient side.
    List("domain", "other", "recipient");
    WhitelistPlugin wl(env_);
    struct Case {
        const char* name;
        v1::TessarinReq req;
        std::vector<std::string> want;
    } cases[] = {
        {"address and its domain", Outgoing("vip@shop", "shop", "acme"),
         {"sender_email vip@shop whitelist=1", "domain shop whitelist=1"}},
        {"domain only", Outgoing("x@shop", "shop", "acme"), {"domain shop whitelist=1"}},
        {"account never", Outgoing("x@plain", "plain", "acme"), {}},
        {"script never", FromScript("cron.php", "acme"), {}},
        {"recipient side does not count", Outgoing("x@other", "other", "acme"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ordered(Run(wl, c.req)), c.want) << c.name;

    // Another side asks the white list itself.
    EXPECT_THAT(Ordered(Run(wl, Outgoing("x@other", "other", "acme"), kRecipientSide)),
                ElementsAre("domain other whitelist=1"));
}

// A failed lookup is logged and treated as no hit, so Do still succeeds. Failing to load the
// objects is different and makes Do return an error, as LoadFailuresNameTheirPeriod shows.
TEST_F(PluginsTest, WhitelistLookupFailureOnAnotherSideCountsAsNotListed) {
    auto& capture = vqtest::LogCapture::Get();
    WhitelistPlugin wl(env_);
    auto edges = EdgesOf(Outgoing("x@other", "other", "acme"));
    // Loads the objects while the table still exists, so that dropping it reaches the plugin's own
    // lookup and not the loading before it.
    ASSERT_TRUE(edges[0]->Populate(Bg(), PeriodNone));
    Exec("DROP TABLE so_white_black_list");
    // Taken after the drop, so the search covers only what is logged from Do onwards.
    size_t mark = capture.Mark();
    auto got = wl.Do(Bg(), edges, kRecipientSide);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, IsEmpty());
    EXPECT_THAT(capture.Since(mark),
                ::testing::HasSubstr("ERROR\tfailed to check whitelist\t{\"plugin\": \"whitelist\", \"error\": "
                                     "\"no such table: so_white_black_list\", \"soName\": \"other\", \"who\": "
                                     "\"recipient\"}"));
}

// Text without an at sign, or with nothing after it, gives an empty domain and no error; "a@b@c"
// gives "c", not "b@c".
TEST_F(PluginsTest, DomainFromEmailIsTheTextAfterTheLastAtSign) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"a@b.example", "b.example"}, {"noat", ""}, {"ends@", ""}, {"a@b@c", "c"}, {"", ""}, {"@d", "d"}};
    for (const auto& c : cases) EXPECT_EQ(domainFromEmail(c.in), c.want) << c.in;
}

// A limit is passed only when the count including the current message exceeds it. With a domain
// limit of 2, one earlier message gives no hit and two give one. By recipients, the message weighs
// as much as its recipients: with a limit of 4 and 3 already sent, one recipient makes 4 and
// passes, two make 5 and hit.
TEST_F(PluginsTest, RateHitsTheCauseAndNotifiesWithItsEffectiveLimit) {
    using Limits = am::serverlimits::ServerLimits;
    struct Case {
        const char* name;
        Limits limits;
        v1::TessarinReq req;
        // The object that gets the earlier messages. It may be a parent of the sender, as when the
        // account's count stops a script.
        SoType sentBy;
        std::string sentName;
        int sent;  // earlier messages of the last hour
        std::vector<std::string> want;
        // Each text is the type, then account/domain/name, then the limit. Parts that do not apply
        // stay empty, as in "account acme// 3" or "script acme//cron.php 2".
        std::vector<std::string> notices;
    } cases[] = {
        {"domain over its limit", Limits{.LimitMode = LimitModeBySender, .Domain = 2}, Outgoing("a@shop", "shop", "acme"),
         SoTypeDomain, "shop", 2, {"domain shop rate=1"}, {"domain acme/shop/ 2"}},
        {"domain at its limit", Limits{.LimitMode = LimitModeBySender, .Domain = 2}, Outgoing("a@shop", "shop", "acme"),
         SoTypeDomain, "shop", 1, {}, {}},
        {"sender over its limit", Limits{.LimitMode = LimitModeBySender, .SenderEmail = 1}, Outgoing("b@shop", "shop", "acme"),
         SoTypeSenderEmail, "b@shop", 1, {"sender_email b@shop rate=1"}, {"sender_email acme/shop/b@shop 1"}},
        {"account over its limit", Limits{.LimitMode = LimitModeBySender, .Account = 3}, Outgoing("c@shop", "shop", "acme"),
         SoTypeAccount, "acme", 3, {"account acme rate=1"}, {"account acme// 3"}},
        {"script over its limit", Limits{.LimitMode = LimitModeBySender, .Script = 2}, FromScript("cron.php", "acme"), SoTypeScript,
         "cron.php", 2, {"script cron.php rate=1"}, {"script acme//cron.php 2"}},
        {"script of an account over its limit", Limits{.LimitMode = LimitModeBySender, .Account = 3}, FromScript("job.php", "beta"),
         SoTypeAccount, "beta", 3, {"account beta rate=1"}, {"account beta// 3"}},
        {"by recipients, within", Limits{.LimitMode = LimitModeByRecipients, .Domain = 4}, Outgoing("d@d4", "d4", "acme", 1),
         SoTypeDomain, "d4", 3, {}, {}},
        {"by recipients, over", Limits{.LimitMode = LimitModeByRecipients, .Domain = 4}, Outgoing("e@d4b", "d4b", "acme", 2),
         SoTypeDomain, "d4b", 3, {"domain d4b rate=1"}, {"domain acme/d4b/ 4"}},
    };
    for (auto& c : cases) {
        // Cases share names such as shop and acme, so counts left from one case would push the
        // next over its limit.
        Exec("DELETE FROM so_stats");
        SetServerLimits(c.limits);
        Create(c.req);
        Sent(c.sentBy, c.sentName, c.sent);
        // A new notifier for each case keeps earlier notices out of the comparison. The plugin
        // gets it by pointer, so it is declared first and outlives the plugin.
        RecordingNotifier notifier;
        auto deps = Deps();
        deps.notifier = &notifier;
        RatePlugin rate(deps);
        EXPECT_EQ(Ordered(Run(rate, c.req)), c.want) << c.name;
        std::vector<std::string> notices;
        for (const auto& n : notifier.Got()) notices.push_back(Describe(n));
        EXPECT_EQ(notices, c.notices) << c.name;
    }
    // Payloads that cannot be built end up here, so an empty list shows that none of the cases ran
    // into that.
    EXPECT_THAT(reported_, IsEmpty());
}

// Being listed silences the notice but not the hit. The first sender is listed by address and the
// second through its domain, which leaves a notice for the third alone.
TEST_F(PluginsTest, RateSendsNoNoticeForAWhiteListedSenderButStillHits) {
    SetServerLimits({.LimitMode = LimitModeBySender, .SenderEmail = 1});
    List("sender_email", "vip@shop");
    List("domain", "listed");
    auto req = Forwarded("acme", {"vip@shop", "x@listed", "y@plain"});
    Create(req);
    // With a limit of 1, one earlier message puts each address over it with the current one.
    for (const char* a : {"vip@shop", "x@listed", "y@plain"}) Sent(SoTypeSenderEmail, a, 1);
    RatePlugin rate(Deps());
    EXPECT_THAT(Ordered(Run(rate, req)),
                ElementsAre("sender_email vip@shop rate=1", "sender_email x@listed rate=1", "sender_email y@plain rate=1"));
    ASSERT_EQ(notifier_.Got().size(), 1u);
    EXPECT_EQ(Describe(notifier_.Got()[0]), "sender_email acme/plain/y@plain 1");
}

TEST_F(PluginsTest, RateReportsANoticeItCannotBuild) {
    RatePlugin rate(Deps());
    // The object handed over is itself a domain, whereas the notices in the tests above start from
    // an address or a script. The failure comes back as an empty result and is also reported.
    auto domain = am::NewDomain(env_, "acme", "shop");
    auto notice = rate.buildNotificationPayload(domain, {true, {SoTypeDomain, "shop"}});
    EXPECT_FALSE(notice);
    EXPECT_THAT(reported_, ElementsAre("failed to build notification payload: wrong sender object type - \"domain\""));
}

// The two ratios differ in what they leave out. SPBL answers for each object, even with 0 for no
// mail. PBL hits only with more than ten messages and a ratio above zero: 10 spam gives nothing,
// 11 gives 1, and 11 ham gives nothing. For 9 ham and 3 spam both give 3 / 12 = 0.25.
TEST_F(PluginsTest, SpamRatiosOfTheLastHourAndOfAllTime) {
    struct Case {
        const char* name;
        int ham, spam;
        std::vector<std::string> spbl, pbl;
    } cases[] = {
        {"no mail", 0, 0, {"sender_email a@shop spbl=0", "account acme spbl=0", "domain shop spbl=0"}, {}},
        {"ten, all spam", 0, 10, {"sender_email a@shop spbl=1", "account acme spbl=0", "domain shop spbl=0"}, {}},
        {"eleven, all spam", 0, 11,
         {"sender_email a@shop spbl=1", "account acme spbl=0", "domain shop spbl=0"}, {"sender_email a@shop pbl=1"}},
        {"eleven ham", 11, 0, {"sender_email a@shop spbl=0", "account acme spbl=0", "domain shop spbl=0"}, {}},
        {"a quarter", 9, 3,
         {"sender_email a@shop spbl=0.25", "account acme spbl=0", "domain shop spbl=0"}, {"sender_email a@shop pbl=0.25"}},
    };
    auto req = Outgoing("a@shop", "shop", "acme");
    Create(req);
    SPBLPlugin spbl;
    PBLPlugin pbl;
    for (const auto& c : cases) {
        Exec("DELETE FROM so_stats");
        // Only the address gets counts, which is why the account and the domain stay at 0 in the
        // expected lists.
        Sent(SoTypeSenderEmail, "a@shop", c.ham, c.spam);
        EXPECT_EQ(Ordered(Run(spbl, req)), c.spbl) << c.name;
        EXPECT_EQ(Ordered(Run(pbl, req)), c.pbl) << c.name;
    }
}

TEST_F(PluginsTest, PBLCountsKeptDaysToo) {
    auto req = Outgoing("a@shop", "shop", "acme");
    Create(req);
    // Kept days and live counts are summed before dividing: 10 + 5 spam out of 20 + 5 messages is
    // 15 / 25 = 0.6.
    Daily(SoTypeDomain, "shop", "2026-04-20", 10, 10);
    Sent(SoTypeDomain, "shop", 0, 5);
    PBLPlugin pbl;
    EXPECT_THAT(Ordered(Run(pbl, req)), ElementsAre("domain shop pbl=0.6"));
}

TEST_F(PluginsTest, AgeIsTheFirstKeptDayOrNow) {
    auto req = Outgoing("a@shop", "shop", "acme");
    AgePlugin age(clock_);
    // Read once and expected from both runs, so the test's clock must stand still between them.
    std::string now = std::to_string(Now());
    EXPECT_THAT(Ordered(Run(age, req)), ElementsAre("sender_email a@shop age=" + now, "account acme age=" + now,
                                                    "domain shop age=" + now));
    // The later day goes in first, so taking the first row inserted instead of the earliest day
    // would fail. These rows can be added only now, because the Run above created the domain.
    Daily(SoTypeDomain, "shop", "2026-04-21", 1);
    Daily(SoTypeDomain, "shop", "2026-04-20", 1);
    EXPECT_THAT(Ordered(Run(age, req)),
                ElementsAre("sender_email a@shop age=" + now, "account acme age=" + now,
                            fmt::format("domain shop age={}", am::testing::Unix(2026, 4, 20))));
}

// The result is the number of burst days, and 0 also stands for a series that is too short, flat
// or even to judge. Leading zeros are dropped first: {0, 0, 3, 0, 0, 100} is judged as {3, 0, 0,
// 100} and gives 1, while {0, 0, 7} shrinks to a single value and gives 0.
TEST(BurstDays, FollowIEEERulesOnShortAndFlatSeries) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(std::isnan(nan - nan));  // built without fast-math: the rules below depend on it
    struct Case {
        std::vector<double> series;
        int64_t want;
    } cases[] = {
        {{3, 0, 0, 100}, 1},
        {{0, 0, 3, 0, 0, 100}, 1},  // judged from the first non-zero day on
        {{0, 0, 7}, 0},             // one value left: never settles
        {{0, 0, 0, 0}, 0},          // nothing left at all
        {{}, 0},
        {{9}, 0},
        {{4, 4, 4, 4}, 0},  // no variance
        {{1, 1, 1, 1, 1, 1, 1, 1, 100, 100}, 2},
        {{10, 200, 30, 250, 40, 180, 20, 220}, 4},
        {{0, 100, 0, 100, 50, 50, 0, 100, 50}, 0},  // groups settle too close together
        {{1, 2, 1, 2, 1, 2}, 0},                    // too even to be tested
    };
    for (const auto& c : cases)
        EXPECT_EQ(BurstPlugin::calculateNumOfBursts(c.series), c.want) << ::testing::PrintToString(c.series);
}

// A series runs day by day from the object's first kept day to today, whose value comes from the
// live counts. Ham and spam are added together, so April 2 counts 1 + 1 = 2.
TEST_F(PluginsTest, BurstSeriesFillsMissingDaysUpToToday) {
    auto req = Outgoing("a@shop", "shop", "acme");
    Create(req);
    BurstPlugin burst(env_);
    // Set after the plugin is built, so the series can end on this day only if the plugin reads
    // the clock when it prepares the series.
    SetNow(am::testing::Unix(2026, 5, 3, 9));
    Daily(SoTypeDomain, "shop", "2026-03-30", 3);
    Daily(SoTypeDomain, "shop", "2026-04-02", 1, 1);  // after a 31-day month: two empty days
    Daily(SoTypeSenderEmail, "a@shop", "2026-04-30", 4);
    Daily(SoTypeSenderEmail, "a@shop", "2026-05-02", 5);  // after a 30-day month: one
    Sent(SoTypeSenderEmail, "a@shop", 2);
    auto edges = EdgesOf(req);
    // One call on the address is enough: the domain's series below is read through its parent
    // without another load.
    ASSERT_TRUE(edges[0]->Populate(Bg(), PeriodAllTheTime));
    std::vector<double> series;
    burst.prepareStat(*edges[0], series);
    EXPECT_THAT(series, ElementsAre(4, 0, 5, 2));
    // The vector still holds the address's four values, so the comparison also shows that old
    // content is replaced, not added to.
    burst.prepareStat(*edges[0]->GetParent(), series);
    std::vector<double> want = {3, 0, 0, 2};
    // April 3 to 30 is 28 days and May 1 to 3 is 3 more, so 31 zeros follow the first four values,
    // 35 in all.
    want.resize(want.size() + 31, 0);  // 2026-04-03 up to today
    EXPECT_EQ(series, want);
}

// Unlike SPBL and age, an object without burst days is left out instead of being given a 0, so the
// address and the account do not appear.
TEST_F(PluginsTest, BurstHitsOnlyObjectsWithBurstDays) {
    auto req = Outgoing("a@shop", "shop", "acme");
    Create(req);
    Daily(SoTypeDomain, "shop", "2026-04-28", 3);
    Daily(SoTypeDomain, "shop", "2026-04-29", 0);
    Daily(SoTypeDomain, "shop", "2026-04-30", 0);
    // With today following the last kept day, the series is {3, 0, 0, 100}, the first case of
    // BurstDays, with one burst day.
    Sent(SoTypeDomain, "shop", 100);
    BurstPlugin burst(env_);
    EXPECT_THAT(Ordered(Run(burst, req)), ElementsAre("domain shop burst=1"));
}

// Nothing is created beforehand, so each plugin has to insert the objects' rows while loading and
// meets the refused insert. The prefix tells which load failed, and the database's own message
// follows it unchanged.
TEST_F(PluginsTest, LoadFailuresNameTheirPeriod) {
    SPBLPlugin spbl;
    AgePlugin age(clock_);
    BurstPlugin burst(env_);
    WhitelistPlugin wl(env_);
    struct Case {
        Plugin* plugin;
        std::string want;
    } cases[] = {
        {&spbl, "populate failed: "},
        {&age, "populate minTimestamp failed: "},
        {&burst, "populate periodAllTheTime failed: "},
        {&wl, "populate failed: "},
    };
    // Stays in force until it goes out of scope, so it covers the whole loop.
    vqtest::RefuseOn refuse(W(), "INSERT", "so_accounts", "locked");
    for (const auto& c : cases) {
        // New edges for each plugin, so none is handed objects that an earlier one has already
        // tried to load.
        auto edges = EdgesOf(Outgoing("a@shop", "shop", "acme"));
        auto got = c.plugin->Do(Bg(), edges, kSenderSide);
        ASSERT_FALSE(got) << c.want;
        EXPECT_EQ(got.error().Message(), c.want + "locked");
    }
}

}  // namespace
}  // namespace vq::activitymonitor::tessarin
