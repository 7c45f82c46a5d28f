// The Postfix client against a real Postfix: the unpacked package under <build>/peers (the
// host's own mail server stays as it is), a private instance with its own configuration in a
// temporary folder, a `ve-reinject` smtpd service on a unix socket and virtual maildirs.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mta/postfix.h"
#include "support/log_capture.h"
#include "peers/peers.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The unpacked package's root. Its programs look for their libraries where the package would
// have put them, so each command is given the unpacked ones.
std::string Root() { return vqtest::PeersDir() + "/postfix/root"; }
std::string Postfix() { return Root() + "/usr/sbin/postfix"; }
std::string Libs() { return Root() + "/usr/lib/postfix"; }

// The -c option points the postfix command at the private configuration folder, so start and stop
// act on this instance and not on the host's.
vqtest::ProcResult RunPostfix(const std::string& etc, const std::string& command) {
    return vqtest::RunBin({Postfix(), "-c", etc, command}, {{"LD_LIBRARY_PATH", Libs()}});
}

// Rows of master.cf for the daemons behind the re-inject service, which start() writes ahead of
// them. None is an inet service, so the instance takes no TCP port that the host's mail server
// might hold. The fifth column is n throughout, so no daemon runs in a chroot, where the unpacked
// libraries would be out of reach.
const char* kServices[] = {
    "pickup unix n - n 60 1 pickup",       "cleanup unix n - n - 0 cleanup",   "qmgr unix n - n 300 1 qmgr",
    "rewrite unix - - n - - trivial-rewrite", "bounce unix - - n - 0 bounce",  "defer unix - - n - 0 bounce",
    "trace unix - - n - 0 bounce",         "verify unix - - n - 1 verify",     "flush unix n - n 1000? 0 flush",
    "proxymap unix - - n - - proxymap",    "proxywrite unix - - n - 1 proxymap", "smtp unix - - n - - smtp",
    "relay unix - - n - - smtp",           "showq unix n - n - - showq",       "error unix - - n - - error",
    "retry unix - - n - - error",          "discard unix - - n - - discard",   "local unix - n n - - local",
    "virtual unix - n n - - virtual",      "anvil unix - - n - 1 anvil",       "scache unix - - n - 1 scache",
    "postlog unix-dgram n - n - 1 postlogd",
};

// One Postfix instance serves the whole suite, and its mailboxes are not emptied between tests.
// Since waitForMail accepts exactly one file, a mailbox may receive mail from one test only: bob
// and alice belong to the delivery test, carol to the empty-sender test. A new test that delivers
// mail needs a mailbox of its own.
class PostfixPeerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vqtest::ScratchDir();
        // The failure text is stored rather than asserted here, so that SetUp can report the
        // reason in each test.
        startError_ = start();
    }
    static void TearDownTestSuite() {
        // The flag is set as soon as the start command succeeds, so an instance whose socket did
        // not appear in time is stopped too.
        if (started_) {
            RunPostfix(P() + "/etc", "stop");
            // atoi gives 0 for an empty text, and that value must not reach kill, where pid 0
            // means the caller's own process group. Signal 0 delivers nothing and merely probes,
            // so the wait ends once the master process is gone or after 5 seconds.
            pid_t master = std::atoi(vqtest::ReadFile(P() + "/spool/pid/master.pid").c_str());
            if (master > 0) vqtest::WaitUntil([&] { return ::kill(master, 0) != 0; }, 5s);
        }
        // The folder object goes last: P() reads the path through it, and the daemons keep their
        // queue, data and log below it.
        delete dir_;
        dir_ = nullptr;
    }
    static std::string P() { return dir_->path(); }
    // The service is declared with n in the private column, so Postfix creates its socket under
    // public/ of the queue directory, which is p + "/spool" here.
    static std::string socket() { return P() + "/spool/public/ve-reinject"; }

    // Empty on success, otherwise why the peer is not there.
    static std::string start() {
        // Missing prerequisites are returned as text before anything is created or started.
        if (!std::filesystem::exists(Postfix())) return "Postfix peer missing at " + Postfix() + ": run `make test`";
        if (!vqtest::UserExists("postfix")) return "user postfix missing: run `make test`";
        // The mode set next lets other users pass through the scratch folder; daemons running as
        // postfix or mail could not reach their files below it otherwise.
        std::string p = P();
        ::chmod(p.c_str(), 0755);
        for (auto d : {"etc", "spool", "data", "log", "vmail"}) std::filesystem::create_directory(p + "/" + d);
        // The settings keep the instance inside the scratch folder and the unpacked package. Mail
        // for example.net goes to the virtual mailboxes, while both outward transports are set to
        // error, so nothing leaves the machine. LD_LIBRARY_PATH has to be named in
        // import_environment because Postfix drops variables not listed there before its daemons
        // run. The minimum uid is lowered to 1 so that delivery under id 8 is permitted.
        vqtest::WriteFile(p + "/etc/main.cf", "compatibility_level = 3.6\n"
                                              "myhostname = mx.test\n"
                                              "mydomain = test.example\n"
                                              "mydestination = localhost\n"
                                              "inet_interfaces = loopback-only\n"
                                              "inet_protocols = ipv4\n"
                                              "queue_directory = " + p + "/spool\n"
                                              "data_directory = " + p + "/data\n"
                                              "daemon_directory = " + Root() + "/usr/lib/postfix/sbin\n"
                                              "command_directory = " + Root() + "/usr/sbin\n"
                                              "shlib_directory = " + Libs() + "\n"
                                              "meta_directory = " + Root() + "/etc/postfix\n"
                                              "import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C "
                                              "LD_LIBRARY_PATH=" + Libs() + "\n"
                                              "maillog_file = " + p + "/log/maillog\n"
                                              "maillog_file_prefixes = /var, /dev/stdout, " + p + "/log\n"
                                              "alias_maps =\n"
                                              "alias_database =\n"
                                              "smtputf8_enable = no\n"
                                              "mynetworks = 127.0.0.0/8\n"
                                              "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
                                              "virtual_mailbox_domains = example.net\n"
                                              "virtual_mailbox_base = " + p + "/vmail\n"
                                              "virtual_mailbox_maps = texthash:" + p + "/etc/vmailbox\n"
                                              "virtual_uid_maps = static:8\n"
                                              "virtual_gid_maps = static:8\n"
                                              "virtual_minimum_uid = 1\n"
                                              "default_transport = error:remote delivery disabled in tests\n"
                                              "relay_transport = error:remote delivery disabled in tests\n"
                                              "disable_dns_lookups = yes\n");
        std::string master = "ve-reinject unix n - n - - smtpd\n";
        for (auto s : kServices) master += std::string(s) + "\n";
        vqtest::WriteFile(p + "/etc/master.cf", master);
        vqtest::WriteFile(p + "/etc/vmailbox", "bob@example.net  example.net/bob/\nalice@example.net  example.net/alice/\ncarol@example.net  example.net/carol/\n");
        vqtest::WriteFile(p + "/etc/dynamicmaps.cf", "");
        // Ownership changes before the start, since the daemons write to these folders under those
        // users and not as the test's user.
        if (!vqtest::ChownToUser(p + "/data", "postfix") || !vqtest::ChownToUser(p + "/vmail", "mail"))
            return "cannot hand the scratch folders to postfix and mail";
        auto r = RunPostfix(p + "/etc", "start");
        // Command output and mail log are joined to the error, because the scratch folder holding
        // the log does not outlive the suite.
        if (r.status != 0)
            return "postfix start failed with status " + std::to_string(r.status) + ": " + r.out + r.err + "\n" +
                   vqtest::ReadFile(p + "/log/maillog");
        // Set before the wait for the socket, so that a timeout there still leads
        // TearDownTestSuite to stop the running instance.
        started_ = true;
        if (!vqtest::WaitUntil([] { return std::filesystem::exists(socket()); }, 15s))
            return "the ve-reinject socket did not appear: " + vqtest::ReadFile(p + "/log/maillog");
        return "";
    }

    void SetUp() override {
        vqtest::LogCapture::Get();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a peer
        // that is not there.
        ASSERT_EQ(startError_, "") << "the Postfix peer did not start";
    }

    // The one new message of a mailbox, waiting for the delivery agent.
    static std::string waitForMail(const std::string& user) {
        // Maildir delivery moves a finished file into new/, so a file seen there can be read
        // whole.
        std::string dir = P() + "/vmail/example.net/" + user + "/new";
        vqtest::WaitUntil([&] { return !vqtest::FilesIn(dir).empty(); }, 10s);
        auto files = vqtest::FilesIn(dir);
        // Any count other than one gives a text such as "<0 files>" or "<2 files>", which fails
        // the caller's match and shows the count in the failure message.
        return files.size() == 1 ? vqtest::ReadFile(files[0]) : "<" + std::to_string(files.size()) + " files>";
    }

    // A pointer, so the folder's lifetime can be tied to the suite. P() and all that builds on it
    // are valid only between SetUpTestSuite and TearDownTestSuite.
    static inline vqtest::ScratchDir* dir_ = nullptr;
    static inline std::string startError_;
    static inline bool started_ = false;
};

TEST_F(PostfixPeerTest, MessageIsDeliveredUnchanged) {
    vq::mta::postfixClient c(socket(), 10s, vq::helpers::SystemUnixDialer());
    // 8-bit text, a leading dot and a single-dot line must all arrive as they were.
    std::string msg = "From: someone@example.org\nSubject: released\n\n.leading dot\n.\nGr\xc3\xbc\xc3\x9f" "e\n";
    auto s = c.SendEmail(msg, "quarantine@test.example", {"bob@example.net", "alice@example.net"});
    ASSERT_TRUE(s) << s.error().Message();
    for (auto user : {"bob", "alice"}) {
        SCOPED_TRACE(user);
        std::string got = waitForMail(user);
        EXPECT_THAT(got, HasSubstr("Return-Path: <quarantine@test.example>\n"));
        EXPECT_THAT(got, HasSubstr("Subject: released\n"));
        // The match runs from the blank line after the headers to the end of the text, with plain
        // LF ends as in the message sent. The literal is split after \x9f because a hex escape
        // takes all hex digits that follow and would swallow the e.
        EXPECT_THAT(got, HasSubstr("\n\n.leading dot\n.\nGr\xc3\xbc\xc3\x9f" "e\n"));
    }
}

TEST_F(PostfixPeerTest, UnknownRecipientIsRefusedAtItsStep) {
    vq::mta::postfixClient c(socket(), 10s, vq::helpers::SystemUnixDialer());
    // The unknown address comes first, so the release ends there and bob receives nothing, which
    // also keeps his mailbox at one file.
    auto s = c.SendEmail("Subject: x\n\nbody\n", "quarantine@test.example", {"nobody@example.net", "bob@example.net"});
    ASSERT_FALSE(s);
    // Only the start is compared; the rest of the line is Postfix's own wording.
    EXPECT_THAT(s.error().Message(), testing::StartsWith("postfix release: RCPT TO nobody@example.net: 550 5.1.1 "));
}

TEST_F(PostfixPeerTest, EmptySenderIsAccepted) {
    vq::mta::postfixClient c(socket(), 10s, vq::helpers::SystemUnixDialer());
    // An empty sender is the null return path used for notices, so it must go out as <> and not be
    // refused as missing.
    auto s = c.SendEmail("Subject: notice\n\nbody\n", "", {"carol@example.net"});
    ASSERT_TRUE(s) << s.error().Message();
    std::string got = waitForMail("carol");
    EXPECT_THAT(got, HasSubstr("Return-Path: <>\n"));
    EXPECT_THAT(got, HasSubstr("Subject: notice\n"));
}

}  // namespace
