/*
 * Checks how a message is weighed against the limits of its chain of objects (sender email,
 * domain, account, or script and account) and how ham and spam are then counted. A test seeds
 * so_stats with raw SQL or through the counting calls, builds a fresh object for the message and
 * asks it for a decision or a count. The outcome is read from the result, the tables and captured
 * logs. Time comes from the fixture's clock, which a test moves by hand, so stamps can be compared
 * exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/am/fixture.h"
#include "models/am/sender_object.h"
#include "support/log_capture.h"

namespace vq::models::am {
namespace {

using ::testing::HasSubstr;
using testing::Bg;
using namespace constants;

class RateLimitTest : public testing::AMDBTest {
protected:
    void SetUp() override {
        AMDBTest::SetUp();
        cacheOn_ = false;
    }
    // Populates the chain for a@shop, so that its rows exist and callers can address them through
    // Id, domain().Id and domain().account().Id. EXPECT is used because ASSERT needs a void return
    // type; the test goes on after a failed populate.
    std::unique_ptr<SenderEmail> Sender(int64_t count = 1) {
        auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", count);
        auto st = se->Populate(Bg(), PeriodNone);
        EXPECT_TRUE(st) << st.error().Message();
        return se;
    }
    // Adds n ham rows one second apart, the newest of them age seconds old: Rows(id, 3, 4) stamps
    // them 10, 11 and 12 seconds ago. That is 3 when messages are counted and 12 when recipients
    // are.
    void Rows(const std::string& id, int n, int recipients, int64_t age = 10) {
        for (int i = 0; i < n; ++i)
            Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('{}', {}, {})", id,
                             Now() - age - i, recipients));
    }
    // Without a WHERE clause this changes the rows already in the table and no later ones, so the
    // chain must be populated first.
    void SetLimit(const std::string& table, int64_t v) { Exec(fmt::format("UPDATE {} SET limits = {}", table, v)); }
    std::vector<std::string> Marks() { return Column("SELECT so_id FROM so_rate_limited"); }
    vqtest::ScratchDir scratch_;
};

// An object refuses when its count plus this message is greater than its limit; reaching the limit
// still passes. By sender a message weighs 1 whatever its recipients: 9 + 1 = 10 passes a limit of
// 10, 10 + 1 does not. By recipients, 2 rows of 4 make 8, so 3 more give 11 and are refused, while
// 2 more give 10 and pass. A limit of 0 means none.
TEST_F(RateLimitTest, FirstObjectOfTheChainWhoseLimitTheMessageWouldPass) {
    struct Case {
        const char* name;
        LimitMode mode;
        int64_t count;                                  // the message's recipients
        int64_t seLimit, domainLimit, accountLimit;
        int seRows, domainRows, accountRows, recipients;  // counted ham rows of the last hour
        bool limited;
        SoType cause;
    } cases[] = {
        {"mode 1, one slot left", LimitModeBySender, 4, 10, 0, 0, 9, 0, 0, 1, false, SoTypeUndefined},
        {"mode 1, full", LimitModeBySender, 1, 10, 0, 0, 10, 0, 0, 1, true, SoTypeSenderEmail},
        {"mode 2, three more than left", LimitModeByRecipients, 3, 10, 0, 0, 2, 0, 0, 4, true, SoTypeSenderEmail},
        {"mode 2, exactly what is left", LimitModeByRecipients, 2, 10, 0, 0, 2, 0, 0, 4, false, SoTypeUndefined},
        {"no limit on the sender, the domain is full", LimitModeBySender, 1, 0, 5, 0, 100, 5, 0, 1, true, SoTypeDomain},
        {"sender within, domain over", LimitModeBySender, 1, 50, 3, 100, 1, 3, 3, 1, true, SoTypeDomain},
        {"the account", LimitModeBySender, 1, 0, 0, 2, 0, 0, 2, 1, true, SoTypeAccount},
        {"no limits at all", LimitModeBySender, 1, 0, 0, 0, 100, 100, 100, 1, false, SoTypeUndefined},
    };
    // The decision and its mark must be the same whether writes are queued or committed within the
    // call, so the cases run with both environments.
    for (const auto& [path, env] : {std::pair{"queued", env_}, std::pair{"committed at once", direct_}})
    for (const auto& c : cases) {
        SCOPED_TRACE(path);
        Exec("DELETE FROM so_stats");
        Exec("DELETE FROM so_rate_limited");
        SetServerLimits({c.mode, 0, 0, 0, 0});
        auto setup = Sender();
        SetLimit("so_sender_emails", c.seLimit);
        SetLimit("so_domains", c.domainLimit);
        SetLimit("so_accounts", c.accountLimit);
        Rows(setup->Id, c.seRows, c.recipients);
        Rows(setup->domain().Id, c.domainRows, c.recipients);
        Rows(setup->domain().account().Id, c.accountRows, c.recipients);
        // They are 4000 to 4004 seconds old against a window of 3600. Counted by mistake, they
        // would turn the first case from 9 + 1 into 14 + 1 and refuse it.
        Rows(setup->Id, 5, c.recipients, 4000);  // older than the window

        auto se = NewSenderEmail(env, "a@shop", "shop", "acme", c.count);
        auto got = se->RateLimited(Bg(), PeriodLastHour);
        ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
        EXPECT_EQ(got->RateLimited, c.limited) << c.name;
        EXPECT_EQ(got->Cause.SoType, c.cause) << c.name;
        std::string causeName = c.cause == SoTypeSenderEmail ? "a@shop"
                                : c.cause == SoTypeDomain    ? "shop"
                                : c.cause == SoTypeAccount   ? "acme"
                                                             : "";
        EXPECT_EQ(got->Cause.SoName, causeName) << c.name;
        // An undefined cause falls through to the account's id, which is then unused: the check
        // below expects an empty list.
        std::string causeId = c.cause == SoTypeSenderEmail ? se->Id
                              : c.cause == SoTypeDomain    ? se->domain().Id
                                                           : se->domain().account().Id;
        EXPECT_EQ(Marks(), c.limited ? std::vector<std::string>{causeId} : std::vector<std::string>{}) << c.name;
    }
}

// Decision and count message by message, as the verdict chain runs them: the message that
// would go beyond the limit is the first one refused, and its cause gets the mark.
TEST_F(RateLimitTest, MessagesPassUpToTheLimitAndTheNextIsRefused) {
    struct Case {
        const char* name;
        LimitMode mode;
        int64_t recipients;
        int64_t senderLimit, domainLimit;  // the server defaults the new rows follow
        // Messages let through before the refusal. With 2 recipients and a limit of 3, the first
        // message makes 0 + 2 and passes, the second 2 + 2 = 4 and is refused, so this is 1. In
        // the last case the domain's limit decides, and 3 + 1 is refused.
        int passing;
        SoType cause;
        const char* causeName;
    } cases[] = {
        {"mode 1: every message once", LimitModeBySender, 5, 3, 0, 3, SoTypeSenderEmail, "a@shop"},
        {"mode 2: recipients", LimitModeByRecipients, 2, 3, 0, 1, SoTypeSenderEmail, "a@shop"},
        {"limit 0 skips the sender, not its domain", LimitModeBySender, 1, 0, 3, 3, SoTypeDomain, "shop"},
    };
    for (const auto& c : cases) {
        Exec("DELETE FROM so_stats");
        Exec("DELETE FROM so_rate_limited");
        SetServerLimits({c.mode, 0, c.domainLimit, 0, c.senderLimit});
        // The clock moves one second before the first message, so this is the stamp of the oldest
        // counted row, where the mark must start.
        int64_t first = Now() + 1;
        for (int i = 0; i <= c.passing; ++i) {
            // A second between messages gives their rows different stamps; otherwise the check on
            // the mark could not tell the oldest row from the newest.
            clock_->Advance(std::chrono::seconds(1));
            auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", c.recipients);
            auto got = se->RateLimited(Bg(), PeriodLastHour);
            ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
            if (i < c.passing) {
                EXPECT_FALSE(got->RateLimited) << c.name << ", message " << i + 1;
                EXPECT_TRUE(Marks().empty()) << c.name << ", message " << i + 1;
            } else {
                EXPECT_EQ(*got, (RateLimitResult{true, {c.cause, c.causeName}})) << c.name;
                std::string causeId = c.cause == SoTypeSenderEmail ? se->Id : se->domain().Id;
                EXPECT_EQ(Marks(), std::vector<std::string>{causeId}) << c.name;
                EXPECT_EQ(Int("SELECT timestamp FROM so_rate_limited"), first) << c.name;
            }
            // Counting follows the decision, or the message would weigh against itself. The next
            // turn's decision depends on this row.
            auto st = se->IncrementHamMessages(Bg());
            ASSERT_TRUE(st) << st.error().Message();
        }
    }
}

TEST_F(RateLimitTest, MarkStartsAtTheOldestCountedMessageOfTheLastHour) {
    // The row 4000 seconds old is outside the hour, which leaves 2 counted, and 2 + 1 exceeds the
    // limit of 2. The mark takes the stamp of the older of those two, not that of the row outside
    // the window.
    SetServerLimits({LimitModeBySender, 0, 0, 0, 2});
    auto se = Sender();
    Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('{0}', {1}, 1), ('{0}', {2}, 1), "
                     "('{0}', {3}, 1)",
                     se->Id, Now() - 4000, Now() - 3000, Now() - 60));
    ASSERT_TRUE(se->RateLimited(Bg(), PeriodLastHour)->RateLimited);
    EXPECT_EQ(Int("SELECT timestamp FROM so_rate_limited"), Now() - 3000);

    // With nothing counted in the last hour the mark starts now, and an existing mark moves.
    SetServerLimits({LimitModeByRecipients, 0, 2, 0, 0});
    // With so_stats empty the message goes beyond the limit by itself: 0 + 3 recipients against
    // the domain's 2.
    Exec("DELETE FROM so_stats");
    Exec(fmt::format("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('{}', 5)", se->domain().Id));
    auto got = NewSenderEmail(env_, "a@shop", "shop", "acme", 3)->RateLimited(Bg(), PeriodLastHour);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RateLimitResult{true, {SoTypeDomain, "shop"}}));
    EXPECT_EQ(Int(fmt::format("SELECT timestamp FROM so_rate_limited WHERE so_id = '{}'", se->domain().Id)), Now());
    // One mark is the sender's from the first half, the other the domain's. A third would mean the
    // domain's was inserted again instead of moved.
    EXPECT_EQ(Int("SELECT count(*) FROM so_rate_limited"), 2);
}

TEST_F(RateLimitTest, LimitedDecisionIsLoggedAndStandsWhenTheMarkFails) {
    vqtest::LogCapture logs(scratch_);
    SetServerLimits({LimitModeBySender, 0, 0, 0, 1});
    auto se = Sender(3);
    // One message against a limit of 1, so the next makes 2. By sender its 3 recipients do not
    // matter, which is why the log shows 1 for both senderEmailMessages and Count.
    Rows(se->Id, 1, 3);
    // With the table gone the mark cannot be written, yet the call must still succeed and report
    // the refusal.
    Exec("DROP TABLE so_rate_limited");
    // Committed at once, the mark's failure is the decision's to log (queued, the writer's).
    auto fresh = NewSenderEmail(direct_, "a@shop", "shop", "acme", 3);
    auto got = fresh->RateLimited(Bg(), PeriodLastHour);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->RateLimited);
    auto warn = logs.WithMessage("limit exceeded");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_THAT(warn[0], HasSubstr("\tWARN\t"));
    EXPECT_THAT(warn[0], HasSubstr("\"senderEmail\": \"a@shop\", \"domain\": \"shop\", \"account\": \"acme\", "
                                   "\"causeSo\": \"sender_email\", \"senderLimit\": 1, \"domainLimit\": 0, "
                                   "\"accountLimit\": 0, \"senderEmailMessages\": 1, \"domainMessages\": 0, "
                                   "\"accountMessages\": 0, \"Count\": 1"));
    auto failed = logs.WithMessage("sender email: failed to insert or update rate limited record");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr("insertOrUpdateRateLimitedRecord failed for sender_email: no such table"));
}

TEST_F(RateLimitTest, ScriptChainAndPopulateFailure) {
    SetServerLimits({LimitModeByRecipients, 4, 0, 0, 0});
    // A script's parent is the account, with no domain between. One row of 2 recipients and a
    // message of 3 make 5, beyond the account's 4.
    auto s = NewScript(env_, "cron.php", "acme", 3);
    ASSERT_TRUE(s->Populate(Bg(), PeriodNone));
    Rows(s->account().Id, 1, 2);
    auto got = NewScript(env_, "cron.php", "acme", 3)->RateLimited(Bg(), PeriodLastHour);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RateLimitResult{true, {SoTypeAccount, "acme"}}));
    EXPECT_EQ(Marks(), std::vector<std::string>{s->account().Id});

    // An empty name fails in populate, so there is no decision to return. The message gains a
    // prefix, while core::Is still finds ErrEmptyAddress in the error.
    auto nameless = NewScript(env_, "", "acme", 1)->RateLimited(Bg(), PeriodLastHour);
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().Message(), "script populate failed: empty address");
    EXPECT_TRUE(core::Is(nameless.error(), ErrEmptyAddress));
}

TEST_F(RateLimitTest, HamAddsOneRowPerObjectWithTheRecipientCount) {
    auto se = NewSenderEmail(env_, "a@shop", "shop", "acme", 4);
    ASSERT_TRUE(se->IncrementHamMessages(Bg()));
    for (const auto& id : {se->Id, se->domain().Id, se->domain().account().Id})
        EXPECT_EQ(Text(fmt::format("SELECT ham_count || '/' || spam_count || '/' || timestamp FROM so_stats "
                                   "WHERE so_id = '{}'",
                                   id)),
                  fmt::format("4/0/{}", Now()));
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats"), 3);
}

TEST_F(RateLimitTest, ScriptHamTracksPerMTAID) {
    vqtest::LogCapture logs(scratch_);
    auto ham = [&](const core::Context& ctx) {
        auto s = NewScript(env_, "cron.php", "acme", 2);
        auto st = s->IncrementHamMessages(ctx);
        EXPECT_TRUE(st) << st.error().Message();
    };
    ham(WithMTAID(Bg(), "m1"));
    ham(WithMTAID(Bg(), "m1"));
    // An id that is present but empty is still a key: these two calls share a row of their own,
    // unlike the call without an id.
    ham(WithMTAID(Bg(), ""));
    ham(WithMTAID(Bg(), ""));
    ham(Bg());  // no id: counted, not tracked
    EXPECT_EQ(Column("SELECT mta_id || '/' || script_name || '/' || account_name || '/' || ham || "
                                       "'/' || spam FROM script_message_tracking ORDER BY mta_id"),
              (std::vector<std::string>{"/cron.php/acme/2/0", "m1/cron.php/acme/2/0"}));
    // Five calls times two objects, script and account. Here ham_count holds the 2 recipients,
    // while the tracking table counts messages.
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats WHERE ham_count = 2"), 10);
    auto missing = logs.WithMessage("mta-id key is empty in context for IncrementHamMessages");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_THAT(missing[0], HasSubstr("\"error\": \"accountName: acme\""));
}

TEST_F(RateLimitTest, FailedScriptHamCountsNothing) {
    // The trigger makes the so_stats insert fail. With direct_ the error comes back from the call
    // itself, and no tracking row may remain for the message.
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON so_stats BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto s = NewScript(direct_, "cron.php", "acme", 1);
    auto st = s->IncrementHamMessages(WithMTAID(Bg(), "m1"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to increase ham messages for the script: refused");
    EXPECT_EQ(Int("SELECT count(*) FROM script_message_tracking"), 0);
}

// Spam adds no row; it turns the newest ham row into a spam row stamped now. That row gets the
// spam message's own 5 recipients, not the 3 it held: -50:3/0 becomes 7:0/5 after the clock has
// moved 7 seconds, and -100:3/0 waits for the next spam.
TEST_F(RateLimitTest, SpamRemarksTheNewestHamRowOfEachObject) {
    auto se = Sender(3);
    int64_t t0 = Now();
    for (const auto& id : {se->Id, se->domain().Id, se->domain().account().Id})
        Exec(fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('{0}', {1}, 3), ('{0}', {2}, 3)",
                         id, t0 - 100, t0 - 50));
    clock_->Advance(std::chrono::seconds(7));
    auto spam = [&] {
        auto s = NewSenderEmail(env_, "a@shop", "shop", "acme", 5);
        auto st = s->IncrementSpamMessages(Bg());
        ASSERT_TRUE(st) << st.error().Message();
    };
    spam();
    auto rows = [&](const std::string& id) {
        return Column(fmt::format("SELECT (timestamp - {}) || ':' || ham_count || '/' || spam_count "
                                                    "FROM so_stats WHERE so_id = '{}' ORDER BY id",
                                                    t0, id));
    };
    for (const auto& id : {se->Id, se->domain().Id, se->domain().account().Id})
        EXPECT_EQ(rows(id), (std::vector<std::string>{"-100:3/0", "7:0/5"}));
    spam();  // the next newest ham row
    EXPECT_EQ(rows(se->Id), (std::vector<std::string>{"7:0/5", "7:0/5"}));
    spam();  // no ham row left: nothing changes
    EXPECT_EQ(rows(se->Id), (std::vector<std::string>{"7:0/5", "7:0/5"}));
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats"), 6);
}

TEST_F(RateLimitTest, FailedSpamOfAParentUndoesTheWholeMessage) {
    auto se = Sender(1);
    ASSERT_TRUE(se->IncrementHamMessages(Bg()));
    // The trigger hits the domain's row alone, so a re-mark of the sender's row must not survive
    // the domain's failure. It fires on updates, which is why a ham row has to be counted first.
    Exec(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON so_stats WHEN old.so_id = '{}' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                     se->domain().Id));
    auto st = NewSenderEmail(direct_, "a@shop", "shop", "acme", 1)->IncrementSpamMessages(Bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to increment spam messages for domain: refused");
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats WHERE spam_count != 0"), 0);
}

TEST_F(RateLimitTest, ScriptSpamTracksAndRemarks) {
    auto s = NewScript(env_, "cron.php", "acme", 2);
    ASSERT_TRUE(s->IncrementHamMessages(WithMTAID(Bg(), "m1")));
    clock_->Advance(std::chrono::seconds(30));
    ASSERT_TRUE(NewScript(env_, "cron.php", "acme", 2)->IncrementSpamMessages(WithMTAID(Bg(), "m1")));
    EXPECT_EQ(Text("SELECT ham || '/' || spam || '/' || updated_at FROM script_message_tracking"),
              fmt::format("1/1/{}", Now()));
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats WHERE spam_count = 2 AND ham_count = 0"), 2);
    // The ham rows are used up by now, yet tracking still opens a row for the new id with one spam
    // message.
    ASSERT_TRUE(NewScript(env_, "cron.php", "acme", 2)->IncrementSpamMessages(WithMTAID(Bg(), "m2")));
    EXPECT_EQ(Int("SELECT spam FROM script_message_tracking WHERE mta_id = 'm2'"), 1);
}

}  // namespace
}  // namespace vq::models::am
