/*
 * Exercises the cache of populated senders and scripts together with the objects that fill it.
 * Creating an object looks it up; on a miss, Populate() reads the rows and puts a copy in, along
 * with the epoch from before the reading. A drop moves the epoch on, so a put that carries an
 * older one is ignored and stale limits or flags cannot come back. Entries also leave through
 * sweeps once they have outlived the TTL. The later tests run loads and changes on several
 * threads, where the order of drop, commit and put decides the outcome.
 */
#include "models/am/socache.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/am/fixture.h"
#include "models/am/proxy/proxy.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "models/am/wbl.h"

namespace vq::models::am {
namespace {

using testing::Bg;
using namespace constants;

class SoCacheTest : public testing::AMDBTest {
protected:
    // Populating stores a copy in cache_ as a side effect while the cache is on. A failed populate
    // is reported, but the object is returned all the same.
    std::unique_ptr<SenderEmail> Sender(const std::string& address, const std::string& domain,
                                        const std::string& account) {
        auto se = NewSenderEmail(env_, address, domain, account, 1);
        auto st = se->Populate(Bg(), PeriodNone);
        EXPECT_TRUE(st) << st.error().Message();
        return se;
    }
    std::unique_ptr<Script> ScriptOf(const std::string& name, const std::string& account) {
        auto s = NewScript(env_, name, account, 1);
        auto st = s->Populate(Bg(), PeriodNone);
        EXPECT_TRUE(st) << st.error().Message();
        return s;
    }
    bool Cached(const std::string& address) { return cache_->getSenderEmail(address) != nullptr; }
    bool CachedScript(const std::string& name, const std::string& account) {
        return cache_->getScript(name, account) != nullptr;
    }
};

TEST_F(SoCacheTest, HitIsAPopulatedPrivateCopyWithoutCounts) {
    auto first = Sender("a@shop", "shop", "acme");
    Exec("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('" + first->Id + "', " + std::to_string(Now()) + ", 1)");
    // Gives this object last-hour counts, so the null GetStat() below shows that a hit carries
    // none.
    ASSERT_TRUE(first->Populate(Bg(), PeriodLastHour));
    Exec("DELETE FROM so_sender_emails");  // a hit must not need the row

    // The lookup goes by address and the domain comes from the cached copy, so "ignored" has no
    // effect. The message count of 4 is the caller's own; the entry was stored by a sender with a
    // count of 1.
    auto hit = NewSenderEmail(env_, "a@shop", "ignored", "acme", 4);
    EXPECT_TRUE(hit->IsPopulated());
    EXPECT_EQ(hit->Id, first->Id);
    EXPECT_EQ(hit->domain().Name, "shop");
    EXPECT_EQ(hit->domain().Id, first->domain().Id);
    EXPECT_EQ(hit->domain().account().Id, first->domain().account().Id);
    EXPECT_EQ(hit->Count, 4);
    EXPECT_EQ(hit->GetStat(PeriodLastHour), nullptr);
    hit->Name = "changed";
    EXPECT_EQ(cache_->getSenderEmail("a@shop")->Name, "a@shop");

    auto script = ScriptOf("cron.php", "acme");
    auto scriptHit = NewScript(env_, "cron.php", "acme", 3);
    EXPECT_EQ(scriptHit->Id, script->Id);
    EXPECT_EQ(scriptHit->account().Id, script->account().Id);
    EXPECT_EQ(scriptHit->Count, 3);
    // A script is found by name and account together, so the same name under beta misses.
    EXPECT_FALSE(CachedScript("cron.php", "beta"));
}

TEST_F(SoCacheTest, SwitchedOffEveryLookupMissesAndDropsDoNothing) {
    auto se = Sender("a@shop", "shop", "acme");
    // The switch takes effect on a cache that already holds entries. The one for a@shop outlives
    // both drops and is found again once the switch is back on.
    cacheOn_ = false;
    EXPECT_FALSE(Cached("a@shop"));
    EXPECT_FALSE(NewSenderEmail(env_, "a@shop", "shop", "acme", 1)->IsPopulated());
    cache_->dropSenderObjectByName("a@shop", SoTypeSenderEmail);
    cache_->dropAll();
    Sender("b@shop", "shop", "acme");  // not stored while off
    cacheOn_ = true;
    EXPECT_TRUE(Cached("a@shop"));
    EXPECT_FALSE(Cached("b@shop"));
}

TEST_F(SoCacheTest, SenderWithoutAddressIsStoredButNeverFound) {
    auto se = Sender("", "", "acme");
    // Once populated, a sender without an address has a name built from its account, and the copy
    // is stored under that name. A new object knows just the empty address and so misses it.
    EXPECT_TRUE(Cached("acme:acme:UNMANAGED:UNMANAGED"));
    EXPECT_FALSE(NewSenderEmail(env_, "", "", "acme", 1)->IsPopulated());
}

TEST_F(SoCacheTest, HitForAnotherAccountIsAMiss) {
    auto se = Sender("a@shop", "shop", "acme");
    // The address matches an entry, but that entry belongs to acme. Handing it out would judge
    // beta's messages by acme's limits.
    auto other = NewSenderEmail(env_, "a@shop", "shop", "beta", 1);
    EXPECT_FALSE(other->IsPopulated());
    EXPECT_EQ(other->domain().account().Name, "beta");
}

TEST_F(SoCacheTest, EntryStoredJustAfterASweepLivesUntilTheSweepAfterTheNext) {
    // Counted from this sweep, the entries are stored at 1 s. The sweep at 600 s finds them 599 s
    // old and keeps them; the one at 1200 s finds them 1199 s old and removes them. An entry can
    // thus stay for nearly twice the TTL.
    cache_->Sweep();
    clock_->Advance(std::chrono::seconds(1));
    auto se = Sender("a@shop", "shop", "acme");
    auto script = ScriptOf("cron.php", "acme");
    clock_->Advance(std::chrono::seconds(599));
    cache_->Sweep();  // 599 s old
    EXPECT_TRUE(Cached("a@shop"));
    EXPECT_TRUE(CachedScript("cron.php", "acme"));
    clock_->Advance(std::chrono::seconds(600));
    cache_->Sweep();
    EXPECT_FALSE(Cached("a@shop"));
    EXPECT_FALSE(CachedScript("cron.php", "acme"));
}

TEST_F(SoCacheTest, ExpiryTaskSweepsEveryTTLUntilItsContextEnds) {
    auto se = Sender("a@shop", "shop", "acme");
    auto [ctx, cancel] = core::Context::WithCancel(Bg());
    // The fake clock runs each pause at once; the second pause's sweep removes the entry.
    int pauses = 0;
    // The third call ends the context before that pause is recorded, so `pauses` reaches 3 while
    // Sleeps() lists two.
    clock_->OnSleep([&, cancel = cancel](core::Duration) {
        if (++pauses == 3) cancel();
    });
    SoCache cache([] { return true; }, clock_, std::chrono::seconds(600));
    cache.putSenderEmail(*se, cache.Epoch());
    cache.RunExpiry(ctx);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(cache.getSenderEmail("a@shop"), nullptr);
    EXPECT_EQ(clock_->Sleeps(), std::vector<core::Duration>(2, std::chrono::seconds(600)));
}

TEST_F(SoCacheTest, SecondPutNeitherReplacesNorRenews) {
    auto se = Sender("a@shop", "shop", "acme");
    clock_->Advance(std::chrono::seconds(500));
    // A populated object with another Id, renamed to a@shop below, so that a replaced entry would
    // show.
    auto changed = NewSenderEmail(env_, "x@y", "y", "acme", 1);
    ASSERT_TRUE(changed->Populate(Bg(), PeriodNone));
    changed->Name = "a@shop";
    changed->Limits = 99;
    cache_->putSenderEmail(*changed, cache_->Epoch());
    EXPECT_EQ(cache_->getSenderEmail("a@shop")->Id, se->Id);
    // The first entry is now 601 s old and is swept. Had the second put renewed it, it would be
    // 101 s old and stay.
    clock_->Advance(std::chrono::seconds(101));
    cache_->Sweep();
    EXPECT_FALSE(Cached("a@shop"));
}

TEST_F(SoCacheTest, DropsRemoveWhatTheChangedObjectAffects) {
    // An account drop takes its addresses and scripts, a domain drop the addresses under it, an
    // address drop one entry. A script drop goes by name alone and takes cron.php from both
    // accounts. SoTypeUndefined removes nothing, although acme exists as an account.
    struct Case {
        const char* name;
        SoType type;
        std::vector<bool> want;  // a@shop, b@shop, c@else, cron.php of acme, cron.php of beta
    } cases[] = {
        {"acme", SoTypeAccount, {false, false, true, false, true}},
        {"shop", SoTypeDomain, {false, false, true, true, true}},
        {"b@shop", SoTypeSenderEmail, {true, false, true, true, true}},
        {"cron.php", SoTypeScript, {true, true, true, false, false}},
        {"acme", SoTypeUndefined, {true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        cache_->dropAll();
        Sender("a@shop", "shop", "acme");
        Sender("b@shop", "shop", "acme");
        Sender("c@else", "else", "beta");
        ScriptOf("cron.php", "acme");
        ScriptOf("cron.php", "beta");
        cache_->dropSenderObjectByName(c.name, c.type);
        std::vector<bool> got = {Cached("a@shop"), Cached("b@shop"), Cached("c@else"), CachedScript("cron.php", "acme"),
                                 CachedScript("cron.php", "beta")};
        EXPECT_EQ(got, c.want) << c.name << " " << c.type;
    }
}

// A verdict that read the limits before a drop must not put them back afterwards.
TEST_F(SoCacheTest, PutAfterADropSeenByNobodyIsIgnored) {
    auto se = Sender("a@shop", "shop", "acme");
    cache_->dropAll();
    uint64_t before = cache_->Epoch();
    // No entry belongs to "zzz", yet the drop moves the epoch on. The put with the earlier epoch
    // is refused, while the same object goes in with the current one.
    cache_->dropSenderObjectByName("zzz", SoTypeDomain);
    cache_->putSenderEmail(*se, before);
    EXPECT_FALSE(Cached("a@shop"));
    cache_->putSenderEmail(*se, cache_->Epoch());
    EXPECT_TRUE(Cached("a@shop"));
}

// A drop that lands while a populate is reading (a limit change committed meanwhile) keeps the
// populate's result out of the cache, so the next request reads the new limit.
TEST_F(SoCacheTest, PopulateRacingADropStoresNothing) {
    int reads = 0;
    Env env = *env_;
    env.db.Read = [&] {
        // The drop falls inside the populate, at its first request for the read database. The
        // caller still gets a populated object; just the put is refused.
        if (++reads == 1) cache_->dropSenderObjectByName("shop", SoTypeDomain);
        return service_->AMReadDB();
    };
    auto racing = std::make_shared<const Env>(env);
    auto se = NewSenderEmail(racing, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    EXPECT_TRUE(se->IsPopulated());
    EXPECT_FALSE(Cached("a@shop"));
    Sender("a@shop", "shop", "acme");
    EXPECT_TRUE(Cached("a@shop"));
}

TEST_F(SoCacheTest, LimitUpdateDropsTheObjectsCopies) {
    auto se = Sender("a@shop", "shop", "acme");
    // The cached address carries a copy of its domain with the domain's limit, so a change to the
    // domain has to remove the address as well.
    ASSERT_TRUE(se->domain().UpdateLimit(Bg(), 7));
    EXPECT_FALSE(Cached("a@shop"));
    auto reread = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(reread->Populate(Bg(), PeriodNone));
    EXPECT_EQ(reread->domain().Limits, 7);
}

TEST_F(SoCacheTest, SecondDecisionIsServedFromTheCacheAndALimitChangeReachesTheNext) {
    std::atomic<int> reads{0};
    Env env = *env_;
    // Counts requests for the read database, so zero means that a decision was answered from
    // memory.
    env.db.Read = [&] {
        ++reads;
        return service_->AMReadDB();
    };
    auto counting = std::make_shared<const Env>(env);
    auto decide = [&] {
        auto se = NewSenderEmail(counting, "a@shop", "shop", "acme", 1);
        auto got = se->RateLimited(Bg(), PeriodLastHour);
        EXPECT_TRUE(got) << got.error().Message();
        return got ? got->RateLimited : false;
    };
    EXPECT_FALSE(decide());
    ASSERT_TRUE(NewSenderEmail(env_, "a@shop", "shop", "acme", 1)->IncrementHamMessages(Bg()));
    reads = 0;
    EXPECT_FALSE(decide());
    // No find-or-create, and the last-hour counts of the three objects come from the recent
    // counts, which followed the ham rows.
    EXPECT_EQ(reads, 0);

    auto se = cache_->getSenderEmail("a@shop");
    ASSERT_NE(se, nullptr);
    // The updater is made from the Id, while cached entries are looked up by address. With one ham
    // message counted, a limit of 1 is used up and a limit of 2 leaves room, so the verdict flips
    // only if each update reaches the next decision.
    auto updater = NewTypedSenderObject(env_, "sender_email", se->Id);
    ASSERT_TRUE(updater);
    ASSERT_TRUE((*updater)->UpdateLimit(Bg(), 1));
    EXPECT_TRUE(decide());
    ASSERT_TRUE((*updater)->UpdateLimit(Bg(), 2));
    EXPECT_FALSE(decide());
}

// Decisions run on other threads all the time, each re-filling the cache on a miss; once an
// update has returned, no decision may see the old limit again.
TEST_F(SoCacheTest, LimitChangeRacingDecisionsReachesTheNextDecision) {
    auto first = Sender("a@shop", "shop", "acme");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(NewSenderEmail(env_, "a@shop", "shop", "acme", 1)->IncrementHamMessages(Bg()));
    auto decide = [&] {
        auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
        auto got = se->RateLimited(Bg(), PeriodLastHour);
        // Returns the limit that the decision worked with next to its verdict; an empty result
        // means that it failed.
        return got ? std::optional<std::pair<int64_t, bool>>({se->Limits, got->RateLimited}) : std::nullopt;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, decisions{0};
    std::vector<std::thread> deciders;
    for (int t = 0; t < 4; ++t)
        deciders.emplace_back([&] {
            while (!stop) {
                if (!decide()) ++failures;
                ++decisions;
            }
        });
    auto updater = NewTypedSenderObject(env_, "sender_email", first->Id);
    ASSERT_TRUE(updater);
    for (int round = 0; round < 40; ++round) {
        // Even rounds set 3, odd rounds 101, 103 and so on up to 139. Neighbouring rounds differ
        // in limit and verdict, so a copy left over from the round before is noticed.
        int64_t limit = round % 2 == 0 ? 3 : 100 + round;  // 3 is passed by the five counted messages
        ASSERT_TRUE((*updater)->UpdateLimit(Bg(), limit));
        auto got = decide();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, limit) << "round " << round;
        EXPECT_EQ(got->second, limit == 3) << "round " << round;
    }
    stop = true;
    for (auto& t : deciders) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(decisions, 0);
}

TEST_F(SoCacheTest, ProxyUpdateEmptiesTheCacheOnlyOnSuccess) {
    Sender("a@shop", "shop", "acme");
    ScriptOf("cron.php", "acme");
    Exec("CREATE TRIGGER refuse BEFORE UPDATE ON so_server_settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto st = proxy::UpdateServerLimits(*limits_, *cache_, Bg(), LimitModeBySender, 1, 2, 3, 4);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Cached("a@shop"));
    Exec("DROP TRIGGER refuse");
    // A sender's copy holds a limit that may come from the defaults. New defaults can make copies
    // of each type stale, so the whole cache is emptied, whereas after the refused update the
    // copies were still right.
    ASSERT_TRUE(proxy::UpdateServerLimits(*limits_, *cache_, Bg(), LimitModeByRecipients, 1, 2, 3, 4));
    EXPECT_FALSE(Cached("a@shop"));
    EXPECT_FALSE(CachedScript("cron.php", "acme"));
    EXPECT_EQ(limits_->GetServerLimits(), (serverlimits::ServerLimits{LimitModeByRecipients, 1, 2, 3, 4}));
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 1);
    ASSERT_TRUE(se->Populate(Bg(), PeriodNone));
    EXPECT_EQ(se->Limits, 4);  // resolved from the new default
}


// A white-list change of a sender (its address or its domain) and a load of that sender in
// another thread, their steps interleaved in the two orders in which a load can read the rows
// from before the change's commit: the load stores its copy before the commit, or it stores it
// only after the change has returned. Either way the first load after the change sees it.
class WhiteListRaceTest : public SoCacheTest {
protected:
    void SetUp() override {
        SoCacheTest::SetUp();
        // The loads' thread stops at its next cache call (its put) until the test lets it go.
        raced_ = std::make_unique<SoCache>(
            [this] {
                // The cache calls this switch before it works. The flag is cleared before the
                // wait, so one call stops and later ones pass; a second set_value() on the same
                // promise would throw.
                if (holdHere_) {
                    holdHere_ = false;
                    held_.set_value();
                    let_.get_future().wait();
                }
                return true;
            },
            clock_);
        Env e = *env_;
        e.cache = raced_.get();
        loads_ = std::make_shared<const Env>(e);
        // The change calls beforeWrite_ once, between its first cache drop and its transaction.
        e.db.Write = [this] {
            // Taken out before it runs, so a second request for the write database does not start
            // another load.
            if (auto f = std::exchange(beforeWrite_, nullptr)) f();
            return service_->AMDB();
        };
        // Shares raced_ with loads_, which was copied before the write hook was set, so writes
        // made through loads_ do not trigger it.
        changes_ = std::make_shared<const Env>(e);
    }

    // The white-list flag that a load of the sender reads for the changed object.
    bool Flag(const std::string& address, const std::string& domain, SoType changed, bool holdThePut = false) {
        auto se = NewSenderEmail(loads_, address, domain, "acme", 1);
        // Creating the sender has already made its lookup, so the hold is armed after it and stops
        // the next cache call on this thread, the put in Populate().
        holdHere_ = holdThePut;
        auto st = se->Populate(Bg(), PeriodNone);
        EXPECT_TRUE(st) << st.error().Message();
        return changed == SoTypeSenderEmail ? se->IsWhitelisted() : se->domain().IsWhitelisted();
    }

    // One flag per thread lets the load stop while the change goes on using the same cache from
    // the test's thread.
    static thread_local bool holdHere_;
    std::promise<void> held_, let_;
    std::function<void()> beforeWrite_;
    std::unique_ptr<SoCache> raced_;
    std::shared_ptr<const Env> loads_, changes_;
};

thread_local bool WhiteListRaceTest::holdHere_ = false;

TEST_F(WhiteListRaceTest, TheFirstLoadAfterAChangeSeesIt) {
    struct Case {
        SoType changed;
        bool add;
        bool putAfterTheChange;  // else before its commit
    };
    std::vector<Case> cases;
    for (SoType t : {SoTypeSenderEmail, SoTypeDomain})
        for (bool add : {true, false})
            for (bool late : {false, true}) cases.push_back({t, add, late});
    int n = 0;
    for (const auto& c : cases) {
        const std::string domain = fmt::format("shop{}", n), address = fmt::format("a{}@{}", n, domain);
        ++n;
        SCOPED_TRACE(fmt::format("{} {} {}, put {} the change", String(c.changed), c.add ? "added" : "removed",
                                 c.changed == SoTypeSenderEmail ? address : domain,
                                 c.putAfterTheChange ? "after" : "before the commit of"));
        WhiteBlackList rec;
        rec.SoType = c.changed;
        rec.SoName = c.changed == SoTypeSenderEmail ? address : domain;
        if (!c.add) {
            ASSERT_TRUE(rec.Create(Bg(), *loads_));
        }
        // Cached with the flag from before the change.
        ASSERT_EQ(Flag(address, domain, c.changed), !c.add);
        ASSERT_NE(raced_->getSenderEmail(address), nullptr);

        // A promise can be fulfilled, and asked for its future, once. Each case therefore needs
        // new ones before its load starts.
        held_ = {};
        let_ = {};
        std::thread load;
        std::optional<bool> raced;
        beforeWrite_ = [&] {
            // In the early order the load ends here and leaves the old flag in the cache, so it
            // takes a drop after the commit to clear it. In the late order it waits with the old
            // rows in hand, and its put has to be refused.
            load = std::thread([&] { raced = Flag(address, domain, c.changed, c.putAfterTheChange); });
            if (c.putAfterTheChange) {
                // It has read the rows and waits at its put.
                ASSERT_EQ(held_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
            } else {
                load.join();
            }
        };
        auto st = c.add ? rec.Create(Bg(), *changes_) : rec.Delete(Bg(), *changes_);
        ASSERT_TRUE(st) << st.error().Message();
        // Lets the held load put its copy after the change has returned. In the early order nobody
        // waits and this has no effect.
        let_.set_value();
        if (load.joinable()) load.join();
        ASSERT_EQ(raced, std::optional<bool>(!c.add)) << "the load did not read before the commit";
        EXPECT_EQ(Flag(address, domain, c.changed), c.add);
        // This read can be served from the copy that the one before it stored, so the new flag has
        // to be right in the cache too.
        EXPECT_EQ(Flag(address, domain, c.changed), c.add);
    }
}

}  // namespace
}  // namespace vq::models::am
