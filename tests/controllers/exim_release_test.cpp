// A release through the real Exim and the real rspamd client (against a fake controller on a
// unix socket): the recipients' maildirs hold the message behind its release line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mta/exim.h"
#include "peers/exim_peer.h"
#include "controllers/release_fixture.h"
#include "rspamd/fake_http_server.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace release_test {
using vqtest::EximPeer;
namespace {

// Runs a release end to end with only the Brask node and rspamd faked. SetUp starts an Exim peer
// in the scratch folder on top of the base fixture. The test saves a message, releases it through
// a second controller wired to Exim's wrapper, runs the queue, then checks the mailboxes, the ham
// report, the node's requests and the database.
class EximReleaseTest : public ReleaseTest {
protected:
    void SetUp() override {
        ReleaseTest::SetUp();
        exim = std::make_unique<EximPeer>(dir.path() + "/exim");
        ASSERT_TRUE(exim->ok()) << exim->error;
    }
    std::unique_ptr<EximPeer> exim;
};

TEST_F(EximReleaseTest, ReleasedMessageArrivesWithItsReleaseLine) {
    vqtest::FakeHttpServer fakeRspamd(dir.path() + "/rspamd.sock");
    fakeRspamd.Reply("/learnham", {200, "{\"success\":true}"});
    auto made = ctl::NewDefaultEmailController(
        brask.Url("/upload"), "node-token", root, vq::mta::NewEximClient(exim->wrapper, 10s),
        Complete({.store = store,
                  .repo = repo,
                  .rspamdClient = std::make_shared<vq::rspamd::client>("http://localhost", fakeRspamd.path(),
                                                                       vq::helpers::DefaultHTTPClient())}));
    ASSERT_TRUE(made) << Msg(made);

    // Saved through the fixture's own controller, whose MTA is a double; the second one finds it
    // because both share root, store and repo. The lone dot line must not end the message early.
    std::string id = save(Incoming("alice", "From: boss@example.org\nSubject: Invoice\n\nPay now.\n.\nafter dot\n"));
    auto r = (*made)->BatchRelease("alice", {id});
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_FALSE(r->at(0).Err) << r->at(0).Err->Message();

    // The client's run only queues the message, so the maildirs are read after this.
    exim->deliverQueue();
    for (auto user : {"bob", "alice"}) {
        SCOPED_TRACE(user);
        auto box = exim->mailbox(user);
        ASSERT_EQ(box.size(), 1u);
        EXPECT_THAT(box[0], HasSubstr("Return-path: <sender@example.org>\n"));
        EXPECT_THAT(box[0], HasSubstr("X-VelskMail-Quarantine-Action: released by alice; "));
        EXPECT_THAT(box[0], HasSubstr("Subject: Invoice\n"));
        EXPECT_THAT(box[0], HasSubstr("\n\nPay now.\n.\nafter dot\n"));
    }

    auto learned = fakeRspamd.requests();
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].target, "/learnham");
    EXPECT_THAT(learned[0].body, StartsWith("X-VelskMail-Quarantine-Action: released by alice; "));
    // Both controllers post to this node, so the count covers save and release together.
    ASSERT_EQ(brask.Requests().size(), 1u);
    // False only when the index row and the file are both gone.
    EXPECT_FALSE(stored(id));
    EXPECT_EQ(releasesOf("alice"), 1);
}

}  // namespace
}  // namespace release_test
