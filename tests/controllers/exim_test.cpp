// A message saved through the controller, read back from the store the way a release reads it,
// and handed to the Exim client, arrives in the recipients' maildirs through the real Exim
// program (the unpacked package that `make deps` prepares).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/fixture.h"
#include "mta/exim.h"
#include "peers/exim_peer.h"

using namespace ctl_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The release tests' Exim peer: local maildirs for a few users, messages queued by the
// client's run and delivered by a queue run of the test.
class EximDeliveryTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        peer = std::make_unique<vqtest::EximPeer>(dir.path() + "/exim");
        ASSERT_TRUE(peer->ok()) << peer->error;
    }

    void deliverQueue() { peer->deliverQueue(); }
    std::string mailbox(const std::string& user) {
        auto got = peer->mailbox(user);
        return got.size() == 1 ? got[0] : "<" + std::to_string(got.size()) + " files>";
    }

    std::unique_ptr<vqtest::EximPeer> peer;
};

TEST_F(EximDeliveryTest, SavedMessageArrivesThroughTheRealExim) {
    const std::string message =
        "From: boss@example.org\r\nTo: alice@example.net\r\nSubject: Invoice\r\n\r\nPay now.\r\n.\r\nlast line\r\n";
    ASSERT_TRUE(save(brask_test::pack(2, {{'H', "mx.example.net"},
                                          {'U', "alice"},
                                          {'s', "boss@example.org"},
                                          {'r', "alice@example.net"},
                                          {'r', "carol@example.net"},
                                          {'e', message},
                                          {'I', "192.0.2.7"}})));
    const Email e = only();

    // The envelope from the index, the message from the stored file.
    auto stream = controller().prepareStream(filePath(e.ID), {});
    ASSERT_TRUE(stream) << Msg(stream);
    EXPECT_EQ(stream->EmailMessage, message);
    auto client = vq::mta::NewEximClient(peer->wrapper, 10s);
    auto sent = client->SendEmail(stream->EmailMessage, e.Sender, e.Recipients);
    ASSERT_TRUE(sent) << Msg(sent);
    deliverQueue();

    for (auto user : {"alice", "carol"}) {
        SCOPED_TRACE(user);
        std::string got = mailbox(user);
        EXPECT_THAT(got, HasSubstr("Return-path: <boss@example.org>\n"));
        EXPECT_THAT(got, HasSubstr(std::string("Envelope-to: ") + user + "@example.net\n"));
        EXPECT_THAT(got, HasSubstr("Subject: Invoice\n"));
        EXPECT_THAT(got, HasSubstr("\n\nPay now.\n.\nlast line\n"));
    }
}

}  // namespace
