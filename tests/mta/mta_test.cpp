// Choosing the MTA client from the settings, and the mock client of mock builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mta/exim.h"
#include "mta/mock.h"
#include "build_info.h"
#include "config/config.h"
#include "mta/mta.h"
#include "mta/postfix.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using vq::mta::MTA;

namespace {

// Success rows are checked by casting the returned client to both concrete types, so exactly one
// cast may succeed; error rows are checked by the exact message. An empty type selects Exim just
// as "exim" does. The match is case-sensitive, so "Postfix" is refused, and the rejected text is
// quoted with its newline escaped.
TEST(NewTest, PicksTheClientByType) {
    struct Case {
        std::string type;
        bool exim, postfix;
        std::string error;
    };
    std::vector<Case> cases = {
        {"", true, false, ""},
        {"exim", true, false, ""},
        {"postfix", false, true, ""},
        {"Postfix", false, false, "unknown mta.type \"Postfix\""},
        {"sendmail\n", false, false, "unknown mta.type \"sendmail\\n\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        MTA section;
        section.Type = c.type;
        section.Timeout = 10s;
        auto client = vq::mta::detail::newClient(section, "");
        // A failed result holds no client, so the continue is needed to keep client->get() below
        // from being reached for the error rows.
        if (!c.error.empty()) {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().Message(), c.error);
            continue;
        }
        ASSERT_TRUE(client) << client.error().Message();
        EXPECT_EQ(dynamic_cast<vq::mta::eximClient*>(client->get()) != nullptr, c.exim);
        EXPECT_EQ(dynamic_cast<vq::mta::postfixClient*>(client->get()) != nullptr, c.postfix);
    }
}

// An empty socket setting means the packaged re-inject socket.
TEST(NewTest, PostfixWithoutSocketUsesTheDefaultPath) {
    // Construction succeeds without a listener; the path comes to light when SendEmail dials it
    // and fails. The check ends at the colon after the path because the cause that follows depends
    // on the host.
    MTA section;
    section.Type = "postfix";
    section.Timeout = 1s;
    auto client = vq::mta::detail::newClient(section, "");
    ASSERT_TRUE(client);
    auto s = (*client)->SendEmail("x", "q@test.example", {"bob@example.net"});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr("postfix release: dial /var/spool/postfix/public/ve-reinject: "));
}

// "unknown" succeeds here although the same kind of value is an error without the switch, so the
// switch has to be looked at before the type is validated.
TEST(NewTest, MockSwitchGivesTheMockClientWhateverTheType) {
    vqtest::LogCapture::Get();
    for (std::string type : {"exim", "postfix", "unknown"}) {
        // A fresh mark per round keeps the log line of an earlier client from satisfying the check
        // for this one.
        auto mark = vqtest::LogCapture::Get().Mark();
        MTA section;
        section.Type = type;
        auto client = vq::mta::detail::newClient(section, "yes");
        ASSERT_TRUE(client);
        ASSERT_NE(dynamic_cast<vq::mta::mockClient*>(client->get()), nullptr);
        EXPECT_THAT(vqtest::LogCapture::Get().Since(mark), HasSubstr("initializing mock mta client"));
    }
    // Only the exact text switches.
    MTA section;
    section.Type = "postfix";
    auto client = vq::mta::detail::newClient(section, "YES");
    ASSERT_TRUE(client);
    EXPECT_EQ(dynamic_cast<vq::mta::mockClient*>(client->get()), nullptr);
}

TEST(MockClientTest, LogsTheEnvelopeAndAccepts) {
    vqtest::LogCapture::Get();
    auto mark = vqtest::LogCapture::Get().Mark();
    vq::mta::mockClient c;
    // The recipients are given out of alphabetical order, and the log must show them in the order
    // given.
    ASSERT_TRUE(c.SendEmail("ignored", "q@test.example", {"bob@example.net", "alice@example.net"}));
    auto log = vqtest::LogCapture::Get().Since(mark);
    EXPECT_THAT(log, HasSubstr("request to sendEmail"));
    EXPECT_THAT(log, HasSubstr("\"component\": \"mockMTA\""));
    EXPECT_THAT(log, HasSubstr("\"sender\": \"q@test.example\""));
    EXPECT_THAT(log, HasSubstr("\"recipients\": [\"bob@example.net\", \"alice@example.net\"]"));
}

}  // namespace

namespace {

TEST(NewTest, TakesTheConfigurationSection) {
    // New takes no mock argument, so the expected result depends on the build. The early return is
    // needed because a mock client accepts what it is given, and the failures expected below would
    // not happen.
    if (std::string_view(VQ_BUILD_MOCK) == "yes") {
        auto client = vq::mta::New(vq::config::MTAConfig{});
        ASSERT_TRUE(client);
        EXPECT_NE(dynamic_cast<vq::mta::mockClient*>(client->get()), nullptr);
        return;
    }
    vq::config::MTAConfig cfg;
    cfg.Type = "postfix";
    cfg.Timeout = std::chrono::seconds(1);
    // The path does not exist, so the dial error quotes it and thereby proves that the nested
    // Postfix setting reached the client.
    cfg.Postfix.ReinjectSocket = "/nonexistent/reinject.sock";
    auto client = vq::mta::New(cfg);
    ASSERT_TRUE(client);
    auto s = (*client)->SendEmail("x", "q@test.example", {"bob@example.net"});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr("postfix release: dial /nonexistent/reinject.sock: "));
    // With just the type changed, the failure moves from SendEmail to New itself.
    cfg.Type = "qmail";
    auto bad = vq::mta::New(cfg);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "unknown mta.type \"qmail\"");
}

}  // namespace
