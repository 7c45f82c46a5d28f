// The Exim client against the real Exim program from the unpacked package: messages are taken
// with the client's arguments and end up in the local maildirs.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mta/exim.h"
#include "support/log_capture.h"
#include "peers/exim_peer.h"
#include "peers/peers.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The scratch directory is shared by the suite, but each test sets up its peer in a subdirectory
// named after the test, so queues and mailboxes do not mix.
class EximPeerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new vqtest::ScratchDir(); }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        vqtest::LogCapture::Get();
        peer_ = std::make_unique<vqtest::EximPeer>(
            *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A missing peer is a broken test machine, not a reason to skip: `make deps` installs it.
        ASSERT_TRUE(peer_->ok()) << peer_->error;
        X = peer_->X;
        wrapper = peer_->wrapper;
    }

    void deliverQueue() { peer_->deliverQueue(); }
    // Expects exactly one message. Otherwise it returns a text such as "<2 files>", so the failing
    // match shows how many there were.
    std::string mailbox(const std::string& user) {
        auto files = peer_->mailbox(user);
        return files.size() == 1 ? files[0] : "<" + std::to_string(files.size()) + " files>";
    }

    static inline vqtest::ScratchDir* dir_ = nullptr;
    std::unique_ptr<vqtest::EximPeer> peer_;
    std::string X, wrapper;
};

TEST_F(EximPeerTest, MessageIsDeliveredToEveryRecipient) {
    auto client = vq::mta::NewEximClient(wrapper, 10s);
    // A line with a single dot would end the message under Exim's default input rules, and the
    // line with a leading dot shows that no dot is stripped.
    std::string msg = "From: someone@example.org\nSubject: released\n\n.leading dot\n.\nafter the dot line\n";
    auto s = client->SendEmail(msg, "quarantine@test.example", {"alice@example.net", "carol@example.net"});
    ASSERT_TRUE(s) << s.error().Message();
    // The argument vector as received, one argument per line: every recipient goes into the same
    // run.
    EXPECT_EQ(vqtest::ReadFile(X + "/argv"),
              "-bm\n-oep\n-oi\n-oMr\nspam-scanner\n-f\nquarantine@test.example\nalice@example.net\ncarol@example.net\n");
    // The mailboxes are read after the queue has been delivered, as accepting a message does not
    // yet put it there.
    deliverQueue();
    for (auto user : {"alice", "carol"}) {
        SCOPED_TRACE(user);
        std::string got = mailbox(user);
        EXPECT_THAT(got, HasSubstr("Return-path: <quarantine@test.example>\n"));
        EXPECT_THAT(got, HasSubstr(std::string("Envelope-to: ") + user + "@example.net\n"));
        // The protocol name given with -oMr ends up in the Received header.
        EXPECT_THAT(got, HasSubstr("with spam-scanner"));
        EXPECT_THAT(got, HasSubstr("Subject: released\n"));
        // -oi: the single-dot line is message text, not its end.
        EXPECT_THAT(got, HasSubstr("\n\n.leading dot\n.\nafter the dot line\n"));
    }
}

TEST_F(EximPeerTest, EmptySenderIsTheNullReversePath) {
    auto client = vq::mta::NewEximClient(wrapper, 10s);
    // An empty sender must reach Exim as "<>", the form used for bounces, so that no further
    // bounce is sent in reply.
    ASSERT_TRUE(client->SendEmail("Subject: bounce\n\nbody\n", "", {"bob@example.net"}));
    deliverQueue();
    EXPECT_THAT(mailbox("bob"), HasSubstr("Return-path: <>\n"));
}

TEST_F(EximPeerTest, RefusedRecipientCarriesEximsReason) {
    auto client = vq::mta::NewEximClient(wrapper, 10s);
    // With -oep Exim reports the problem on standard error and exits with a non-zero status, which
    // the client turns into its error text.
    auto s = client->SendEmail("Subject: x\n\nbody\n", "quarantine@test.example", {"bad address@@"});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(),
                HasSubstr("error running exim command: exit status 1, stdErr: exim: bad recipient address \"bad address@@\""));
}

}  // namespace
