#include "activitymonitor/tessarin/tessarin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "activitymonitor/chain_fixture.h"
#include "models/am/counting_writer.h"
#include "models/am/socache.h"
#include "models/am/wbl.h"
#include "support/db_faults.h"

namespace vq::activitymonitor::tessarin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace activitymonitor::testing;
using namespace vq::models::am::constants;

class TessarinTest : public ChainTest {};

std::vector<std::string> NamesOf(const Tessarin& t) {
    std::vector<std::string> out;
    for (const auto& p : t.plugins()) out.emplace_back(p->Name());
    return out;
}

TEST_F(TessarinTest, BuildsInTableOrderTakesRepeatsOnceAndRefusesUnknownNames) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> want;
        std::string err;
    } cases[] = {
        {{"burst", "whitelist"}, {"whitelist", "burst"}, ""},
        {{"rate", "rate"}, {"rate"}, ""},
        {{}, {}, ""},
        {{"age", "pbl", "burst", "rate", "spbl", "whitelist"}, {"whitelist", "rate", "spbl", "pbl", "age", "burst"}, ""},
        {{"rate", "Rate"}, {}, "unknown tessarin plugin name \"Rate\""},
        {{" rate"}, {}, "unknown tessarin plugin name \" rate\""},
        {{""}, {}, "unknown tessarin plugin name \"\""},
    };
    for (const auto& c : cases) {
        auto t = NewTessarin(c.names, Deps());
        if (!c.err.empty()) {
            ASSERT_FALSE(t) << c.err;
            EXPECT_EQ(t.error().Message(), c.err);
            continue;
        }
        ASSERT_TRUE(t) << t.error().Message();
        EXPECT_EQ(NamesOf(**t), c.want);
    }
}

TEST_F(TessarinTest, RatePluginNeedsANotifier) {
    auto deps = Deps();
    deps.notifier = nullptr;
    auto t = NewTessarin({"whitelist", "rate"}, deps);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "the rate plugin is built without a notifier");
    auto withoutRate = NewTessarin({"whitelist", "age"}, deps);
    ASSERT_TRUE(withoutRate) << withoutRate.error().Message();
}

TEST_F(TessarinTest, EmptyChainAnswersAnEmptyListAndStillCountsHam) {
    auto chain = Chain({});
    auto got = chain->Analyze(Bg(), Outgoing("a@shop", "shop", "acme", 3));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(got->Tessarin, IsEmpty());
    EXPECT_EQ(Ham(SoTypeSenderEmail, "a@shop"), 3);
    EXPECT_EQ(Ham(SoTypeDomain, "shop"), 3);
    EXPECT_EQ(Ham(SoTypeAccount, "acme"), 3);
}

// A white-list hit on one edge skips the rate check for every edge, and every edge still
// counts: the second sender is over its limit but gets neither a hit nor a notice.
TEST_F(TessarinTest, WhitelistHitStopsTheChainForAllEdgesAndEveryEdgeIsCounted) {
    SetServerLimits({.LimitMode = LimitModeBySender, .SenderEmail = 1});
    List("sender_email", "vip@shop");
    auto req = Forwarded("acme", {"vip@shop", "bulk@other"});
    Create(req);
    Sent(SoTypeSenderEmail, "bulk@other", 5);
    auto chain = Chain({"whitelist", "rate", "spbl", "pbl", "age", "burst"});
    auto got = chain->Analyze(Bg(), req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(Describe(*got), ElementsAre("sender_email vip@shop: whitelist=1"));
    EXPECT_EQ(Ham(SoTypeSenderEmail, "vip@shop"), 1);
    EXPECT_EQ(Ham(SoTypeSenderEmail, "bulk@other"), 6);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_rate_limited"), 0);
    EXPECT_THAT(notifier_.Got(), IsEmpty());
}

TEST_F(TessarinTest, RateHitStopsTheDescribingPluginsAndTheMessageStillCounts) {
    SetServerLimits({.LimitMode = LimitModeBySender, .Domain = 2});
    auto req = Forwarded("acme", {"a@shop", "b@other"});
    Create(req);
    Sent(SoTypeDomain, "shop", 2);
    auto chain = Chain({"rate", "spbl", "age", "burst"});
    auto got = chain->Analyze(Bg(), req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(Describe(*got), ElementsAre("domain shop: rate=1"));
    ASSERT_EQ(notifier_.Got().size(), 1u);
    EXPECT_EQ(Describe(notifier_.Got()[0]), "domain acme/shop/ 2");
    EXPECT_EQ(Ham(SoTypeDomain, "shop"), 3);
    EXPECT_EQ(Ham(SoTypeSenderEmail, "b@other"), 1);
}

// Verdict after verdict on the service's counting writer, each one's decision sees every count of
// the ones before it, whatever else they queued with it: a script's tracking row, a refused
// message's rate-limited mark.
TEST_F(TessarinTest, EachVerdictSeesTheCountsOfTheVerdictsBeforeIt) {
    using Limits = am::serverlimits::ServerLimits;
    struct Case {
        const char* name;
        Limits limits;
        std::vector<v1::TessarinReq> verdicts;  // in turn
        std::vector<bool> hit;
    } cases[] = {
        {"a script's third verdict", Limits{.LimitMode = LimitModeBySender, .Script = 2},
         {FromScript("cron.php", "acme"), FromScript("cron.php", "acme"), FromScript("cron.php", "acme"),
          FromScript("cron.php", "acme")},
         {false, false, true, true}},
        {"a refused message counts in mode 2", Limits{.LimitMode = LimitModeByRecipients, .SenderEmail = 3},
         {Outgoing("a@shop", "shop", "acme", 2), Outgoing("a@shop", "shop", "acme", 2), Outgoing("a@shop", "shop", "acme", 1)},
         {false, true, true}},
        {"a refused sender's messages count for its domain",
         Limits{.LimitMode = LimitModeBySender, .Domain = 3, .SenderEmail = 1},
         {Outgoing("a@d3", "d3", "beta"), Outgoing("a@d3", "d3", "beta"), Outgoing("a@d3", "d3", "beta"),
          Outgoing("b@d3", "d3", "beta")},
         {false, true, true, true}},
    };
    auto chain = Chain({"rate"});
    for (const auto& c : cases) {
        SetServerLimits(c.limits);
        for (size_t i = 0; i < c.verdicts.size(); ++i) {
            auto got = chain->Analyze(am::WithMTAID(Bg(), fmt::format("m{}", i)), c.verdicts[i]);
            ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
            EXPECT_EQ(!got->Tessarin.empty(), c.hit[i]) << c.name << ", verdict " << i + 1;
        }
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM script_message_tracking WHERE ham = 1"), 4);
    EXPECT_EQ(Ham(SoTypeSenderEmail, "a@shop"), 5);
    EXPECT_EQ(Ham(SoTypeDomain, "d3"), 4);
}

// The plugins read through one session, begun by the first edge. An edge behind it whose rows
// do not exist yet is created in the middle of the chain and then read after its creation:
// listed before its first message, it is white-listed at once; its domain's earlier messages
// count in its rate decision.
TEST_F(TessarinTest, AnEdgeCreatedInTheMiddleOfTheChainIsReadAfterItsRows) {
    cacheOn_ = false;
    Create(Outgoing("old@shop", "shop", "acme"));
    Sent(SoTypeDomain, "shop", 2);
    List("sender_email", "vip@listed.example");
    struct Case {
        std::vector<std::string> plugins;
        std::vector<std::string> addresses;
        std::vector<std::string> want;
    } cases[] = {
        {{"whitelist", "rate"}, {"old@shop", "vip@listed.example"}, {"sender_email vip@listed.example: whitelist=1"}},
        {{"rate", "spbl"}, {"old@shop", "new@shop"}, {"domain shop: rate=1 rate=1"}},  // one hit per edge
    };
    SetServerLimits({.LimitMode = LimitModeBySender, .Domain = 2});
    for (const auto& c : cases) {
        auto got = Chain(c.plugins)->Analyze(Bg(), Forwarded("acme", c.addresses));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_THAT(Describe(*got), ::testing::UnorderedElementsAreArray(c.want)) << c.addresses[1];
        EXPECT_EQ(Ham(SoTypeSenderEmail, c.addresses[1]), 1) << c.addresses[1];
    }
    EXPECT_EQ(Ham(SoTypeDomain, "shop"), 2 + 1 + 2);  // the earlier two, then one and two edges
}

// Without a deciding hit every plugin runs, and an object's hits stand in chain order.
TEST_F(TessarinTest, HitsOfOneObjectStandInChainOrder) {
    auto chain = Chain({"age", "whitelist", "rate", "spbl"});
    auto got = chain->Analyze(Bg(), Outgoing("a@shop", "shop", "acme"));
    ASSERT_TRUE(got) << got.error().Message();
    std::string age = fmt::format("age={}", Now());
    EXPECT_THAT(Describe(*got), ElementsAre("account acme: spbl=0 " + age, "domain shop: spbl=0 " + age,
                                            "sender_email a@shop: spbl=0 " + age));
}

TEST_F(TessarinTest, FailuresBeforeTheCountCountNothing) {
    auto chain = Chain({"whitelist", "rate"});
    auto bad = Outgoing("a@shop", "shop", "acme", 0);
    auto got = chain->Analyze(Bg(), bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "empty recipient count");

    {
        vqtest::RefuseOn refuse(W(), "INSERT", "so_domains", "disk on fire");
        got = chain->Analyze(Bg(), Outgoing("a@shop", "shop", "acme"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "plugin whitelist failed: populate failed: disk on fire");
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats"), 0);
}

// A verdict that answers a failure has counted nothing, so that a caller's retry counts no edge
// twice: committed at once, all of its edges go in one transaction.
TEST_F(TessarinTest, HamCountFailureCountsNoEdge) {
    cacheOn_ = false;  // a cached copy keeps the environment it was read with
    auto req = Forwarded("acme", {"a@shop", "b@other"});
    Create(req);
    vqtest::RefuseOn refuse(W(), "INSERT", "so_stats", "no room",
                            "NEW.so_id IN (SELECT id FROM so_sender_emails WHERE sender_email = 'b@other')");
    auto deps = Deps();
    deps.env = direct_;
    auto got = (*NewTessarin({}, deps))->Analyze(Bg(), req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to increment ham: no room");
    EXPECT_EQ(Ham(SoTypeSenderEmail, "a@shop"), 0);
    EXPECT_EQ(Ham(SoTypeSenderEmail, "b@other"), 0);
    EXPECT_EQ(Ham(SoTypeAccount, "acme"), 0);
}

// Through the counting writer a verdict's counts are queued as one: with room for one more
// entry, a message of two edges is counted whole; with none, its request ends while it waits
// and nothing of it is counted, not even its first edge. The same for a rate-limited verdict,
// whose mark is part of what it counts.
TEST_F(TessarinTest, AVerdictIsQueuedWholeOrNotAtAll) {
    SetServerLimits({.LimitMode = LimitModeByRecipients});
    // Cached copies keep the environment they were read with, which has no writer.
    cacheOn_ = false;
    for (int room : {1, 0}) {
        const std::string acct = fmt::format("acme{}", room);
        auto req = Forwarded(acct, {fmt::format("a@shop{}", room), fmt::format("b@other{}", room)});
        Create(req);
        am::CountingWriter::Options small;
        small.maxCounts = 3;
        am::CountingWriter writer(service_->AM(), &recent_, clock_, small);
        am::Env e = *env_;
        e.writer = &writer;
        tessarin::PluginDeps deps = Deps();
        deps.env = std::make_shared<const am::Env>(e);
        auto chain = tessarin::NewTessarin({"rate"}, deps);
        ASSERT_TRUE(chain);
        auto filler = Outgoing("f@fill", "fill", "filler");
        Create(filler);
        {
            auto held = W().Connect(Bg());
            ASSERT_TRUE(held);
            for (int i = 0; i < 3 - room; ++i) ASSERT_TRUE((*chain)->Analyze(Bg(), filler));
            auto [ctx, cancel] = core::Context::WithTimeout(Bg(), std::chrono::milliseconds(100));
            auto got = (*chain)->Analyze(ctx, req);
            cancel();
            EXPECT_EQ(static_cast<bool>(got), room == 1);
        }
        ASSERT_TRUE(writer.Flush(Bg()));
        const int64_t want = room == 1 ? 1 : 0;
        EXPECT_EQ(Ham(SoTypeSenderEmail, fmt::format("a@shop{}", room)), want) << "room " << room;
        EXPECT_EQ(Ham(SoTypeSenderEmail, fmt::format("b@other{}", room)), want) << "room " << room;
        EXPECT_EQ(Ham(SoTypeAccount, acct), 2 * want) << "room " << room;
        ASSERT_TRUE(writer.Stop());
    }
}

TEST_F(TessarinTest, IncomingMailIsCheckedAgainstTheRecipientWhiteListAndCountsNothing) {
    List("sender_email", "boss@in.example", "recipient");
    List("domain", "partner.example", "recipient");
    List("domain", "sender-side.example", "sender");
    List("sender_email", "noat", "recipient");
    Exec(fmt::format("INSERT INTO so_white_black_list (so_type, so_name, list_type, who, expiration_date) VALUES "
                     "('domain', 'expired.example', 1, 'recipient', {})",
                     Now() - 1));
    auto withAuth = [](std::string auth) {
        auto r = Incoming({});
        r.AuthName = std::move(auth);
        return r;
    };
    struct Case {
        const char* name;
        v1::TessarinReq req;
        std::vector<std::string> want;
    } cases[] = {
        {"address, then domain", Incoming({"boss@in.example", "x@partner.example"}),
         {"domain partner.example: whitelist=1", "sender_email boss@in.example: whitelist=1"}},
        {"last one unlisted", Incoming({"boss@in.example", "x@other.example"}), {}},
        {"listed on the sender side only", Incoming({"x@sender-side.example"}), {}},
        {"two of one domain", Incoming({"x@partner.example", "y@partner.example"}),
         {"domain partner.example: whitelist=1 whitelist=1"}},
        {"expired entry", Incoming({"x@expired.example"}), {}},
        {"no at sign, listed", Incoming({"noat"}), {"sender_email noat: whitelist=1"}},
        {"no at sign, unlisted", Incoming({"other"}), {}},
        {"nobody", Incoming({}), {}},
        {"auth name stands in", withAuth("boss@in.example"), {"sender_email boss@in.example: whitelist=1"}},
        {"empty auth name", withAuth(""), {}},
    };
    auto chain = Chain({"whitelist", "rate", "age"});
    for (const auto& c : cases) {
        auto got = chain->Analyze(Bg(), c.req);
        ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
        EXPECT_EQ(Describe(*got), c.want) << c.name;
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_stats"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_sender_emails"), 0);

    auto noWhitelist = Chain({"rate", "age"})->Analyze(Bg(), Incoming({"boss@in.example"}));
    ASSERT_TRUE(noWhitelist);
    EXPECT_THAT(noWhitelist->Tessarin, IsEmpty());
}

TEST_F(TessarinTest, OnlyTheExactDirectionInIsIncoming) {
    auto chain = Chain({"whitelist"});
    for (const char* dir : {"IN", "out", ""}) {
        auto req = Outgoing("a@shop", "shop", "acme");
        req.Direction = dir;
        ASSERT_TRUE(chain->Analyze(Bg(), req)) << dir;
    }
    EXPECT_EQ(Ham(SoTypeSenderEmail, "a@shop"), 3);
}

TEST_F(TessarinTest, RecipientCheckFailureNamesThePlugin) {
    Exec("DROP TABLE so_white_black_list");
    auto got = Chain({"whitelist"})->Analyze(Bg(), Incoming({"a@b"}));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(),
                ::testing::StartsWith("plugin whitelist failed: failed to check recipient whitelist for \"a@b\": "));
}

// One chain serves every request task at once; each message is counted exactly once.
TEST_F(TessarinTest, ConcurrentVerdictsEachCountOnce) {
    SetServerLimits({.LimitMode = LimitModeBySender, .Domain = 1000});
    auto chain = Chain({"whitelist", "rate", "spbl", "pbl", "age", "burst"});
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto got = chain->Analyze(Bg(), Outgoing(fmt::format("s{}@shop", (t + i) % 4), "shop", "acme"));
                if (!got) failures++;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Ham(SoTypeDomain, "shop"), kThreads * kEach);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM so_sender_emails"), 4);
}

TEST(MergePluginResults, GroupsHitsPerObjectInListOrder) {
    auto hit = [](std::string name, std::string type, std::string plugin, double r) {
        return models::PluginResult{std::move(name), std::move(type), {std::move(plugin), r}};
    };
    std::vector<Hits> results = {
        {hit("shop", "domain", "spbl", 0.5), hit("a@shop", "sender_email", "spbl", 0)},
        {},
        {hit("shop", "sender_email", "age", 7), hit("shop", "domain", "age", 9)},
    };
    auto got = mergePluginResults(std::move(results));
    EXPECT_THAT(Describe(got), ElementsAre("domain shop: spbl=0.5 age=9", "sender_email a@shop: spbl=0",
                                           "sender_email shop: age=7"));
    EXPECT_THAT(mergePluginResults({}).Tessarin, IsEmpty());
}


// The edges of one message read their rows in one snapshot, which the first edge's read begins.
// A white-list change of the second edge that commits (and returns) between the two reads is
// not in that snapshot: the second edge's copy, read after the change's cache drops, must not
// be cached, or the sender's next verdicts would keep the old flag until the entry expires.
TEST_F(TessarinTest, AWhiteListChangeBetweenTheEdgesReadsReachesTheNextVerdict) {
    for (bool add : {true, false}) {
        SCOPED_TRACE(add ? "added" : "removed");
        const std::string second = add ? "b@other" : "c@third";
        auto req = Forwarded("acme", {"a@shop", second});
        Create(req);
        am::WhiteBlackList rec;
        rec.SoType = SoTypeSenderEmail;
        rec.SoName = second;
        if (!add) {
            ASSERT_TRUE(rec.Create(Bg(), *env_));
        }

        // The verdict's cache calls: the two edges' lookups, then the first edge's put, at which
        // the change is made whole.
        int calls = 0;
        bool changed = false;
        std::shared_ptr<const am::Env> env;
        am::SoCache cache(
            [&] {
                if (++calls == 3) {
                    auto st = add ? rec.Create(Bg(), *env) : rec.Delete(Bg(), *env);
                    EXPECT_TRUE(st) << st.error().Message();
                    changed = true;
                }
                return true;
            },
            clock_);
        am::Env e = *env_;
        e.cache = &cache;
        env = std::make_shared<const am::Env>(e);
        tessarin::PluginDeps deps = Deps();
        deps.env = env;
        auto chain = NewTessarin({"whitelist"}, deps);
        ASSERT_TRUE(chain) << chain.error().Message();

        auto raced = (*chain)->Analyze(Bg(), req);
        ASSERT_TRUE(raced) << raced.error().Message();
        ASSERT_TRUE(changed);
        // This verdict began before the change, and its second edge read the rows from before.
        EXPECT_EQ(Describe(*raced).empty(), add);
        for (int i = 0; i < 2; ++i) {
            auto next = (*chain)->Analyze(Bg(), req);
            ASSERT_TRUE(next) << next.error().Message();
            if (add)
                EXPECT_THAT(Describe(*next), ElementsAre("sender_email " + second + ": whitelist=1")) << i;
            else
                EXPECT_THAT(Describe(*next), IsEmpty()) << i;
        }
    }
}

}  // namespace
}  // namespace vq::activitymonitor::tessarin
