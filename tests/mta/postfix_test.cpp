// The Postfix client against a scripted SMTP server: the conversation on the wire, every
// step's refusal, silence past the time limit, and envelopes that would inject commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mta/postfix.h"
#include "mta/smtp_conn.h"
#include "support/fault_dialer.h"
#include "support/log_capture.h"
#include "smtp_script_server.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using vq::mta::postfixClient;
using vqtest::SmtpScript;
using vqtest::SmtpScriptServer;

namespace {

// Each test gets its own folder, so a socket left by one test cannot be met by another. sock() is
// just a path; nothing listens there until a test creates a server on it.
class PostfixClientTest : public testing::Test {
protected:
    void SetUp() override { vqtest::LogCapture::Get(); }
    std::string sock() const { return dir_ / "reinject.sock"; }
    vqtest::ScratchDir dir_;
};

// The default script offers 8bitmime in lower case and SMTPUTF8, and MAIL FROM must carry the
// parameter for both, so extension names have to be matched without regard to case.
TEST_F(PostfixClientTest, ConversationOnTheWire) {
    SmtpScriptServer srv(sock(), SmtpScript{});
    // Taken once the server is up but before the client exists, so descriptors that were already
    // open are not blamed on the client.
    auto before = vqtest::InheritableFds();
    auto mark = vqtest::LogCapture::Get().Mark();
    postfixClient c(sock(), 5s, vq::helpers::SystemUnixDialer());
    // LF and CR LF line ends mixed, a leading dot, a line of a single dot, no final newline.
    auto s = c.SendEmail("Subject: hi\n\n.leading dot\n.\r\nmiddle\r\nlast", "quarantine@test.example",
                         {"bob@example.net", "alice@example.net"});
    ASSERT_TRUE(s) << s.error().Message();
    // The server records a command before it answers it, so once SendEmail has returned after the
    // QUIT reply the list is complete and needs no waiting.
    EXPECT_THAT(srv.commands(), ElementsAre("EHLO localhost",
                                            "MAIL FROM:<quarantine@test.example> BODY=8BITMIME SMTPUTF8",
                                            "RCPT TO:<bob@example.net>", "RCPT TO:<alice@example.net>", "DATA",
                                            "QUIT"));
    // The server stores the lines as received, without undoing dot stuffing, and leaves out the
    // terminating dot line. So ".leading dot" shows as "..leading dot", the line "." as "..", the
    // bare LF ends as CR LF, and "last" has gained the line end that the message lacked.
    EXPECT_EQ(srv.data(), "Subject: hi\r\n\r\n..leading dot\r\n..\r\nmiddle\r\nlast\r\n");
    for (int fd : srv.inheritableDuringTalk()) EXPECT_TRUE(before.contains(fd)) << "fd " << fd << " (" << vqtest::FdTarget(fd) << ") lacks close-on-exec";
    auto log = vqtest::LogCapture::Get().Since(mark);
    EXPECT_THAT(log, HasSubstr("postfix release ok"));
    EXPECT_THAT(log, HasSubstr("\"durationMs\": "));
    EXPECT_THAT(log, HasSubstr("\"recipientsCount\": 2"));
    EXPECT_THAT(log, HasSubstr("\"component\": \"postfixMTA\""));
}

// A refused EHLO must lead to HELO on the same connection. HELO announces no extensions, so MAIL
// FROM may carry neither BODY nor SMTPUTF8, which such a server would reject.
TEST_F(PostfixClientTest, PlainSmtpServerGetsHeloAndNoBodyParameters) {
    SmtpScript script;
    script.ehlo = "502 5.5.2 Error: command not recognized\r\n";
    SmtpScriptServer srv(sock(), script);
    postfixClient c(sock(), 5s, vq::helpers::SystemUnixDialer());
    auto s = c.SendEmail("Subject: x\r\n\r\nbody\r\n", "", {"bob@example.net"});
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_THAT(srv.commands(), ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<>",
                                            "RCPT TO:<bob@example.net>", "DATA", "QUIT"));
    // Lines that already end in CR LF pass unchanged: no CR is doubled and no extra line is added
    // after the last one.
    EXPECT_EQ(srv.data(), "Subject: x\r\n\r\nbody\r\n");
}

// One row of the refusal table: a change to the otherwise agreeable default script, and what must
// follow from it.
struct Refusal {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
    // and digits.
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(SmtpScript&);
    std::string error;
    std::vector<std::string> commands;  // what the server saw
};

class PostfixRefusalTest : public PostfixClientTest, public testing::WithParamInterface<Refusal> {};

// Comparing the whole command list, not just the error, shows that the client sends no further
// step after the refused one. There are two recipients, so a refusal of the first can be told from
// a refusal of the second.
TEST_P(PostfixRefusalTest, EndsAtTheRefusedStepWithItsName) {
    SmtpScript script;
    GetParam().edit(script);
    SmtpScriptServer srv(sock(), script);
    postfixClient c(sock(), 5s, vq::helpers::SystemUnixDialer());
    auto s = c.SendEmail("Subject: x\n\nbody\n", "q@test.example", {"bob@example.net", "carol@example.net"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), GetParam().error);
    EXPECT_EQ(srv.commands(), GetParam().commands);
}

// Both parameters appear because the default EHLO reply offers both extensions and no row that
// gets as far as MAIL FROM changes that reply.
const std::string kMail = "MAIL FROM:<q@test.example> BODY=8BITMIME SMTPUTF8";

// The rows follow the order of the conversation. One refused recipient ends the release for all:
// in secondRecipient bob was already accepted, yet no DATA follows, so nobody gets a partial
// delivery. A multi-line reply is reported with its code once and its texts joined by newlines. In
// closedAfterGreeting the error names HELO although the server saw just EHLO, because a lost
// connection is not retried with HELO.
INSTANTIATE_TEST_SUITE_P(
    Steps, PostfixRefusalTest,
    testing::Values(
        Refusal{"greeting", [](SmtpScript& s) { s.greeting = "554 5.3.2 busy\r\n"; },
                "postfix release: smtp handshake: 554 5.3.2 busy", {}},
        Refusal{"greetingGarbage", [](SmtpScript& s) { s.greeting = "hello there\r\n"; },
                "postfix release: smtp handshake: smtp: malformed reply line: \"hello there\"", {}},
        Refusal{"hello",
                [](SmtpScript& s) {
                    // Both greetings have to be refused here, since a refused EHLO alone makes the
                    // client fall back to HELO and carry on.
                    s.ehlo = "500 5.5.1 no\r\n";
                    s.helo = "501 5.5.4 Syntax: HELO hostname\r\n";
                },
                "postfix release: HELO: 501 5.5.4 Syntax: HELO hostname", {"EHLO localhost", "HELO localhost"}},
        Refusal{"senderMultiLine",
                [](SmtpScript& s) { s.mail = "553-5.1.8 first reason\r\n553 5.1.8 second reason\r\n"; },
                "postfix release: MAIL FROM: 553 5.1.8 first reason\n5.1.8 second reason",
                {"EHLO localhost", kMail}},
        Refusal{"firstRecipient",
                [](SmtpScript& s) { s.rcpt["bob@example.net"] = "550 5.1.1 <bob@example.net>: unknown\r\n"; },
                "postfix release: RCPT TO bob@example.net: 550 5.1.1 <bob@example.net>: unknown",
                {"EHLO localhost", kMail, "RCPT TO:<bob@example.net>"}},
        Refusal{"secondRecipient",
                [](SmtpScript& s) { s.rcpt["carol@example.net"] = "452 4.5.3 too many\r\n"; },
                "postfix release: RCPT TO carol@example.net: 452 4.5.3 too many",
                {"EHLO localhost", kMail, "RCPT TO:<bob@example.net>", "RCPT TO:<carol@example.net>"}},
        Refusal{"data", [](SmtpScript& s) { s.data = "554 5.5.1 Error: no valid recipients\r\n"; },
                "postfix release: DATA: 554 5.5.1 Error: no valid recipients",
                {"EHLO localhost", kMail, "RCPT TO:<bob@example.net>", "RCPT TO:<carol@example.net>", "DATA"}},
        Refusal{"endOfData", [](SmtpScript& s) { s.endData = "552 5.3.4 Error: message too big\r\n"; },
                "postfix release: end DATA: 552 5.3.4 Error: message too big",
                {"EHLO localhost", kMail, "RCPT TO:<bob@example.net>", "RCPT TO:<carol@example.net>", "DATA"}},
        Refusal{"closedAfterGreeting", [](SmtpScript& s) { s.ehlo = s.helo = SmtpScript::kClose; },
                "postfix release: HELO: EOF", {"EHLO localhost"}}),
    [](const auto& info) { return info.param.name; });

// Once the server has queued the message, a broken QUIT must not make the release keep it:
// a second release would deliver it twice.
TEST_F(PostfixClientTest, FailedQuitAfterAcceptanceIsSuccess) {
    // QUIT can go wrong by a lost connection or by an error reply. Both must leave SendEmail
    // successful, with the failure showing up in the log alone.
    for (std::string quit : {std::string(SmtpScript::kClose), std::string("500 5.5.2 what\r\n")}) {
        SmtpScript script;
        script.quit = quit;
        SmtpScriptServer srv(sock(), script);
        // Marked anew in each round, so the second case cannot pass on the log lines of the first.
        auto mark = vqtest::LogCapture::Get().Mark();
        postfixClient c(sock(), 5s, vq::helpers::SystemUnixDialer());
        auto s = c.SendEmail("Subject: x\n\nbody\n", "q@test.example", {"bob@example.net"});
        EXPECT_TRUE(s) << s.error().Message();
        auto log = vqtest::LogCapture::Get().Since(mark);
        EXPECT_THAT(log, HasSubstr("message accepted, but QUIT failed"));
        EXPECT_THAT(log, HasSubstr("postfix release: QUIT: "));
    }
}

// Covers a wait for the first reply, a wait for the last reply and a blocked write, since the time
// limit has to hold for reading and writing alike.
TEST_F(PostfixClientTest, SilentServerIsCutOffAtTheTimeLimit) {
    struct Case {
        std::string name;
        void (*edit)(SmtpScript&);
        std::string message;
        std::string error;
    };
    // The short message fits into the socket buffer, so those cases fail while waiting for a
    // reply. 8 << 20 is 8,388,608 bytes, far more than the buffer takes, so that case blocks in
    // the write itself.
    std::vector<Case> cases = {
        {"greeting", [](SmtpScript& s) { s.greeting = SmtpScript::kSilence; }, "x\n",
         "postfix release: smtp handshake: read: i/o timeout"},
        {"endOfData", [](SmtpScript& s) { s.endData = SmtpScript::kSilence; }, "x\n",
         "postfix release: end DATA: read: i/o timeout"},
        // The server stops reading: the body fills the socket and the write has to give up.
        {"body", [](SmtpScript& s) { s.stopReadingAfterData = true; }, std::string(8 << 20, 'x'),
         "postfix release: write body: write: i/o timeout"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script;
        c.edit(script);
        SmtpScriptServer srv(sock(), script);
        postfixClient client(sock(), 300ms, vq::helpers::SystemUnixDialer());
        auto start = std::chrono::steady_clock::now();
        auto s = client.SendEmail(c.message, "q@test.example", {"bob@example.net"});
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), c.error);
        // The read and write timeouts differ in text but must match the same error value, so
        // callers can test for it without parsing messages.
        EXPECT_TRUE(vq::core::Is(s.error(), vq::mta::ErrIOTimeout));
        // The lower bound shows that the client did wait, with 50 ms of slack below its 300 ms
        // limit. The upper bound is wide enough for a busy machine.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 3s);
    }
}

// Without MSG_NOSIGNAL the write into a connection the server closed would raise SIGPIPE and
// end this test binary.
TEST_F(PostfixClientTest, ServerLeavingMidBodyIsAnErrorNotASignal) {
    // A server that closes at once after the 354.
    vqtest::SocketServer closer(dir_ / "closer.sock", [](int fd) {
        // A bare 250 is enough for EHLO, MAIL FROM and RCPT TO alike, so the loop need not tell
        // them apart. Returning from the handler ends the connection.
        vqtest::SendAll(fd, "220 x\r\n");
        std::string buf, line;
        while (vqtest::RecvLine(fd, buf, line)) {
            if (line.starts_with("DATA")) {
                vqtest::SendAll(fd, "354 go\r\n");
                return;
            }
            vqtest::SendAll(fd, "250 ok\r\n");
        }
    });
    postfixClient c(closer.path(), 5s, vq::helpers::SystemUnixDialer());
    // The body must be too large for the socket buffer. A short one could be written completely
    // before the client noticed that the server had gone, and the error would then come from a
    // later step.
    auto s = c.SendEmail(std::string(8 << 20, 'y'), "q@test.example", {"bob@example.net"});
    ASSERT_FALSE(s);
    // The cause is left open, because a write to a closed peer may report a broken pipe or a
    // connection reset depending on timing.
    EXPECT_THAT(s.error().Message(), HasSubstr("postfix release: write body: write: "));
}

TEST_F(PostfixClientTest, MissingSocketFailsAtConnect) {
    postfixClient c(dir_ / "absent.sock", 5s, vq::helpers::SystemUnixDialer());
    auto s = c.SendEmail("x", "q@test.example", {"bob@example.net"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "postfix release: dial " + (dir_ / "absent.sock") + ": connect: No such file or directory");
    // The system's "no such file" error must stay recognisable through the added step and path.
    EXPECT_TRUE(vq::core::Is(s.error(), vq::core::ErrNotExist));
}

TEST_F(PostfixClientTest, AFailedDialNamesTheSocketAndKeepsItsCause) {
    struct Case {
        int err;
        std::string cause;
        // Empty where no general error value is checked; a refused connection is then compared by
        // its text alone.
        std::optional<vq::core::Error> is;
    } cases[] = {
        {ECONNREFUSED, "connect: Connection refused", std::nullopt},
        {EACCES, "connect: Permission denied", vq::core::ErrPermission},
        {vqtest::FaultDialer::kDeadline, "context deadline exceeded", vq::core::ErrDeadlineExceeded},
    };
    // A working server listens on the path, so the failures can come only from the injected
    // dialer, and the accept count of 0 at the end proves that no connection got past it.
    SmtpScriptServer srv(sock(), SmtpScript{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        auto dialer = std::make_shared<vqtest::FaultDialer>();
        dialer->Inject(c.err);
        postfixClient client(sock(), 5s, dialer);
        auto s = client.SendEmail("x", "q@test.example", {"bob@example.net"});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), "postfix release: dial " + sock() + ": " + c.cause);
        if (c.is) {
            EXPECT_TRUE(vq::core::Is(s.error(), *c.is));
        }
        // Exactly one entry means that the client does not retry a failed dial by itself.
        EXPECT_EQ(dialer->Dials(), std::vector<std::string>{sock()});
    }
    EXPECT_EQ(srv.accepted(), 0);
}

// The address goes into a command line as it is, so a line break inside it would start a command
// of its own, such as the second RCPT TO in the first row.
TEST_F(PostfixClientTest, LineBreaksInTheEnvelopeAreRefusedBeforeConnecting) {
    struct Case {
        std::string sender;
        std::vector<std::string> rcpts;
        std::string error;
    };
    // In the second row the first recipient is fine and the second is not, which shows that all
    // addresses are checked before the dial. Offending recipients are quoted and escaped so the
    // error stays on one line. The NUL row passes the length 5 explicitly, because the string
    // would otherwise end at "a@x".
    std::vector<Case> cases = {
        {"a@x\r\nRCPT TO:<evil@x>", {"bob@example.net"},
         "postfix release: MAIL FROM: smtp: a line must not contain CR, LF or NUL"},
        {"a@x", {"bob@example.net", "c@x>\nDATA"},
         "postfix release: RCPT TO \"c@x>\\nDATA\": smtp: a line must not contain CR, LF or NUL"},
        {std::string("a@x\0b", 5), {"bob@example.net"},
         "postfix release: MAIL FROM: smtp: a line must not contain CR, LF or NUL"},
        {"a@x", {"bob@example.net\r"},
         "postfix release: RCPT TO \"bob@example.net\\r\": smtp: a line must not contain CR, LF or NUL"},
    };
    SmtpScriptServer srv(sock(), SmtpScript{});
    // Nothing is injected into this dialer; it is here to record whether a dial was attempted.
    auto dialer = std::make_shared<vqtest::FaultDialer>();
    postfixClient c(sock(), 5s, dialer);
    for (auto& cs : cases) {
        auto s = c.SendEmail("x", cs.sender, cs.rcpts);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), cs.error);
        EXPECT_TRUE(vq::core::Is(s.error(), vq::mta::ErrLineBreakInAddress));
    }
    // Two independent proofs that the checks come first: no dial was asked for, and the server
    // accepted nobody.
    EXPECT_TRUE(dialer->Dials().empty());
    EXPECT_EQ(srv.accepted(), 0);
}

}  // namespace
