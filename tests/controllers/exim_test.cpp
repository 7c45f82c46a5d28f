// A message saved through the controller, read back from the store the way a release reads it,
// and handed to the Exim client, arrives in the recipients' maildirs through the real Exim
// program (the unpacked package that `make deps` prepares).
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/fixture.h"
#include "mta/exim.h"
#include "peers/peers.h"
#include "support/proc.h"

using namespace ctl_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The Exim set-up of the MTA client's own peer tests: local maildirs for a few users, messages
// queued by the client's run and delivered by a queue run of the test.
class EximDeliveryTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        exim = vqtest::PeersDir() + "/exim/root/usr/sbin/exim4";
        ASSERT_TRUE(std::filesystem::exists(exim)) << "Exim peer missing at " << exim << ": run `make deps`";
        ASSERT_TRUE(vqtest::UserExists("Debian-exim")) << "user Debian-exim missing: run `make deps`";
        X = dir.path() + "/exim";
        std::filesystem::create_directories(X);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(X.c_str(), 0755);
        for (auto d : {"spool", "log", "maildir"}) {
            std::filesystem::create_directory(X + "/" + d);
            ASSERT_TRUE(vqtest::ChownToUser(X + "/" + d, "mail"));
        }
        std::string conf = R"(primary_hostname = mta.test
qualify_domain = test.example
domainlist local_domains = test.example : example.net
exim_user = mail
exim_group = mail
spool_directory = X/spool
log_file_path = X/log/%slog
keep_environment =
trusted_users = root
queue_only = true
begin routers
local_maildir:
  driver = accept
  domains = +local_domains
  local_parts = bob : alice : carol : quarantine
  transport = to_maildir
begin transports
to_maildir:
  driver = appendfile
  directory = X/maildir/${local_part_data}/
  maildir_format
  create_directory
  envelope_to_add
  return_path_add
  user = mail
  group = mail
begin retry
*   *   F,1m,1m
)";
        for (size_t p; (p = conf.find("X/")) != std::string::npos;) conf.replace(p, 1, X);
        vqtest::WriteFile(X + "/exim.conf", conf);
        // The client passes only its own arguments; the wrapper adds the test's configuration.
        wrapper = X + "/exim";
        vqtest::WriteFile(wrapper, "#!/bin/sh\nexec " + exim + " -C " + X + "/exim.conf \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
    }

    void deliverQueue() {
        auto r = vqtest::RunBin({exim, "-C", X + "/exim.conf", "-qff"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string mailbox(const std::string& user) {
        auto files = vqtest::FilesIn(X + "/maildir/" + user + "/new");
        return files.size() == 1 ? vqtest::ReadFile(files[0]) : "<" + std::to_string(files.size()) + " files>";
    }

    std::string exim, X, wrapper;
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
    auto client = vq::mta::NewEximClient(wrapper, 10s);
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
