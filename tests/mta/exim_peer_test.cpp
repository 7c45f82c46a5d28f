// The Exim client against the real Exim program from the unpacked package: messages are taken
// with the client's arguments and end up in the local maildirs.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mta/exim.h"
#include "peers/log_capture.h"
#include "peers/peers.h"
#include "support/proc.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

class EximPeerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        exim_ = vqtest::PeersDir() + "/exim/root/usr/sbin/exim4";
        dir_ = new vqtest::TempDir();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        vqtest::LogCapture::Get();
        // A missing peer is a broken test machine, not a reason to skip: `make deps` installs it.
        ASSERT_TRUE(std::filesystem::exists(exim_)) << "Exim peer missing at " << exim_ << ": run `make deps`";
        ASSERT_TRUE(vqtest::UserExists("Debian-exim")) << "user Debian-exim missing: run `make deps`";
        X = (dir_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name()).string();
        std::filesystem::create_directories(X);
        ::chmod(dir_->path().c_str(), 0755);
        ::chmod(X.c_str(), 0755);
        for (auto d : {"spool", "log", "maildir"}) {
            std::filesystem::create_directory(X + "/" + d);
            ASSERT_TRUE(vqtest::ChownToUser(X + "/" + d, "mail"));
        }
        // queue_only: the unpacked program cannot re-exec itself from its packaged path for the
        // delivery, so the test delivers with a queue run of its own.
        vqtest::WriteFile(X + "/exim.conf", R"(primary_hostname = mta.test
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
)");
        std::string conf = vqtest::ReadFile(X + "/exim.conf");
        for (size_t p; (p = conf.find("X/")) != std::string::npos;) conf.replace(p, 1, X);
        vqtest::WriteFile(X + "/exim.conf", conf);
        // The client gives only its own arguments; the wrapper adds the test's configuration
        // and keeps what it was given.
        wrapper = X + "/exim";
        vqtest::WriteFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + X + "/argv\nexec " + exim_ + " -C " + X +
                                       "/exim.conf \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
    }

    void deliverQueue() {
        auto r = vqtest::RunBin({exim_, "-C", X + "/exim.conf", "-qff"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string mailbox(const std::string& user) {
        auto files = vqtest::FilesIn(X + "/maildir/" + user + "/new");
        return files.size() == 1 ? vqtest::ReadFile(files[0]) : "<" + std::to_string(files.size()) + " files>";
    }

    static inline std::string exim_;
    static inline vqtest::TempDir* dir_ = nullptr;
    std::string X, wrapper;
};

TEST_F(EximPeerTest, MessageIsDeliveredToEveryRecipient) {
    auto client = vq::mta::NewEximClient(wrapper, 10s);
    std::string msg = "From: someone@example.org\nSubject: released\n\n.leading dot\n.\nafter the dot line\n";
    auto s = client->SendEmail(msg, "quarantine@test.example", {"alice@example.net", "carol@example.net"});
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(vqtest::ReadFile(X + "/argv"),
              "-bm\n-oep\n-oi\n-oMr\nspam-scanner\n-f\nquarantine@test.example\nalice@example.net\ncarol@example.net\n");
    deliverQueue();
    for (auto user : {"alice", "carol"}) {
        SCOPED_TRACE(user);
        std::string got = mailbox(user);
        EXPECT_THAT(got, HasSubstr("Return-path: <quarantine@test.example>\n"));
        EXPECT_THAT(got, HasSubstr(std::string("Envelope-to: ") + user + "@example.net\n"));
        EXPECT_THAT(got, HasSubstr("with spam-scanner"));
        EXPECT_THAT(got, HasSubstr("Subject: released\n"));
        // -oi: the single-dot line is message text, not its end.
        EXPECT_THAT(got, HasSubstr("\n\n.leading dot\n.\nafter the dot line\n"));
    }
}

TEST_F(EximPeerTest, EmptySenderIsTheNullReversePath) {
    auto client = vq::mta::NewEximClient(wrapper, 10s);
    ASSERT_TRUE(client->SendEmail("Subject: bounce\n\nbody\n", "", {"bob@example.net"}));
    deliverQueue();
    EXPECT_THAT(mailbox("bob"), HasSubstr("Return-path: <>\n"));
}

TEST_F(EximPeerTest, RefusedRecipientCarriesEximsReason) {
    auto client = vq::mta::NewEximClient(wrapper, 10s);
    auto s = client->SendEmail("Subject: x\n\nbody\n", "quarantine@test.example", {"bad address@@"});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(),
                HasSubstr("error running exim command: exit status 1, stdErr: exim: bad recipient address \"bad address@@\""));
}

}  // namespace
