// The Exim client: the argument vector and standard input it hands to the runner, the
// refusal of option-like recipients, and the failures a run reports, from the fake runner and
// from real programs (exit status, kill).
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mta/exim.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using vq::mta::eximClient;

namespace {

TEST(EximClientTest, RunsTheProgramWithTheMessageOnStandardInput) {
    vqtest::LogCapture::Get();
    struct Case {
        std::string sender;
        std::vector<std::string> rcpts;
        std::vector<std::string> args;
    };
    // The second case has an empty sender: it is passed as "<>" and not as an empty argument. In
    // both cases the recipients come last and keep their order.
    std::vector<Case> cases = {
        {"quarantine@test.example", {"bob@example.net", "alice@example.net"},
         {"-bm", "-oep", "-oi", "-oMr", "spam-scanner", "-f", "quarantine@test.example", "bob@example.net",
          "alice@example.net"}},
        {"", {"bob@example.net"}, {"-bm", "-oep", "-oi", "-oMr", "spam-scanner", "-f", "<>", "bob@example.net"}},
    };
    for (auto& c : cases) {
        // A fresh runner for each case, so that its list of calls holds just the one run.
        auto runner = std::make_shared<vqtest::FakeRunner>();
        eximClient client("/opt/exim/bin/exim", 7s, runner);
        // Taken before the send, so the log text read later holds nothing from earlier cases.
        auto mark = vqtest::LogCapture::Get().Mark();
        auto before = vq::core::SteadyClock::now();
        ASSERT_TRUE(client.SendEmail("Subject: x\n\n.\nbody\n", c.sender, c.rcpts));
        auto calls = runner->Calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& cmd = calls[0].cmd;
        EXPECT_EQ(cmd.path, "/opt/exim/bin/exim");
        EXPECT_EQ(cmd.args, c.args);
        // The message goes through unchanged, the single-dot line included, because -oi tells Exim
        // not to treat it as the end.
        EXPECT_EQ(cmd.stdinData, "Subject: x\n\n.\nbody\n");
        EXPECT_EQ(cmd.timeLimit, 7s);
        ASSERT_TRUE(calls[0].deadline);
        // The deadline is the time of the call plus the limit of 7s. Since before is taken
        // slightly earlier, the difference may exceed 7s a little, and 100ms is allowed for that.
        EXPECT_LE(*calls[0].deadline - before, 7s + 100ms);
        // The logged command is the path and the arguments joined by single spaces, without
        // quoting.
        std::string line = "/opt/exim/bin/exim";
        for (auto& a : c.args) line += " " + a;
        auto log = vqtest::LogCapture::Get().Since(mark);
        EXPECT_THAT(log, HasSubstr("command to execute"));
        EXPECT_THAT(log, HasSubstr("\"cmd\": \"" + line + "\""));
        EXPECT_THAT(log, HasSubstr("\"component\": \"eximMTA\""));
    }
}

TEST(EximClientTest, RecipientThatLooksLikeAnOptionIsRefusedWithoutRunning) {
    auto runner = std::make_shared<vqtest::FakeRunner>();
    eximClient client("/usr/sbin/exim", 5s, runner);
    // Exim would read -be and -C as options of its own. The lone "-" shows that the first
    // character decides, whatever follows.
    for (std::string bad : {"-be", "-C/tmp/evil.conf", "-"}) {
        // The valid recipient stands first, yet one bad entry refuses the whole send: the runner
        // must not have been called for bob either.
        auto s = client.SendEmail("x", "q@test.example", {"bob@example.net", bad});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), "refusing recipient " + vq::core::Quote(bad) + ": recipient must not begin with \"-\"");
        // The cause must stay recognisable by its error value, not just by its text.
        EXPECT_TRUE(vq::core::Is(s.error(), vq::mta::ErrRecipientIsOption));
    }
    EXPECT_TRUE(runner->Calls().empty());
}

TEST(EximClientTest, FailedRunCarriesTheCauseAndStandardError) {
    struct Case {
        std::string name;
        // Sets the outcome on the fake runner and has to be applied before SendEmail, which
        // consumes it.
        std::function<void(vqtest::FakeRunner&)> arrange;
        std::string error;
    };
    // Each message is the prefix, the cause, then standard error as it came: the newline after
    // "started" is kept, and a program that did not start leaves nothing after "stdErr: ".
    std::vector<Case> cases = {
        {"exit status", [](auto& r) { r.ExitWith(1, "exim: bad recipient address"); },
         "error running exim command: exit status 1, stdErr: exim: bad recipient address"},
        {"killed", [](auto& r) { r.Killed("exim: started\n"); },
         "error running exim command: signal: killed, stdErr: exim: started\n"},
        {"not started",
         [](auto& r) { r.FailWith(vq::core::Error::New("fork/exec /usr/sbin/exim: No such file or directory")); },
         "error running exim command: fork/exec /usr/sbin/exim: No such file or directory, stdErr: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<vqtest::FakeRunner>();
        c.arrange(*runner);
        eximClient client("/usr/sbin/exim", 5s, runner);
        auto s = client.SendEmail("x", "q@test.example", {"bob"});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), c.error);
        // A failed run is not repeated.
        EXPECT_EQ(runner->Calls().size(), 1u);
    }
}

// Real programs through the service's runner: what reaches the program, a non-zero exit with
// its reason on standard error, and a program that outlives the time limit.
class EximProgramTest : public testing::Test {
protected:
    // Writes a shell script and makes it executable, then returns its path to serve as the Exim
    // program.
    std::string script(const std::string& name, const std::string& body) {
        std::string p = dir_ / name;
        vqtest::WriteFile(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // Not static, so each test gets a directory of its own.
    vqtest::ScratchDir dir_;
};

TEST_F(EximProgramTest, ProgramGetsArgumentsAndMessage) {
    std::string out = dir_ / "out";
    // printf repeats its format for each argument, which gives one line per argument, and cat
    // stores standard input as it arrives. The paths are unquoted in the script, so the directory
    // name must hold no spaces.
    auto exim = script("exim", "printf '%s\\n' \"$@\" > " + out + ".args\ncat > " + out + ".stdin\n");
    eximClient client(exim, 5s, vq::helpers::NewCommandRunner());
    // Mixes CRLF and LF and ends without a newline, so any conversion or added line end would show
    // in the comparison.
    std::string msg = "Subject: x\r\n\r\nline\n.\nend";
    ASSERT_TRUE(client.SendEmail(msg, "q@test.example", {"bob@example.net"}));
    EXPECT_EQ(vqtest::ReadFile(out + ".args"), "-bm\n-oep\n-oi\n-oMr\nspam-scanner\n-f\nq@test.example\nbob@example.net\n");
    EXPECT_EQ(vqtest::ReadFile(out + ".stdin"), msg);
}

TEST_F(EximProgramTest, NonZeroExitAndKillAreErrors) {
    // The script reads all its input before it fails, so writing the message can finish and the
    // exit status is what gets reported.
    auto failing = script("fail", "cat >/dev/null\necho 'bob: unknown user' >&2\nexit 1\n");
    eximClient client(failing, 5s, vq::helpers::NewCommandRunner());
    auto s = client.SendEmail("x", "q@test.example", {"bob@example.net"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "error running exim command: exit status 1, stdErr: bob: unknown user\n");

    // exec replaces the shell with sleep, so the kill hits the process that holds standard error.
    // As a child of the shell, sleep could survive the kill and keep that pipe open.
    auto hanging = script("hang", "echo started >&2\nexec sleep 30\n");
    eximClient slow(hanging, 300ms, vq::helpers::NewCommandRunner());
    auto start = std::chrono::steady_clock::now();
    s = slow.SendEmail("x", "q@test.example", {"bob@example.net"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr("error running exim command: "));
    // What the program wrote before it was stopped must still be in the error.
    EXPECT_THAT(s.error().Message(), HasSubstr("stdErr: started\n"));
    // Far above the limit of 300ms to allow for a slow machine, but well below the 30s of the
    // sleep, so it proves that the program was cut short.
    EXPECT_LT(took, 5s);

    // No such file was created, so the program cannot run; this too comes back as an error with
    // the usual prefix.
    eximClient missing(dir_ / "no-such-exim", 5s, vq::helpers::NewCommandRunner());
    s = missing.SendEmail("x", "q@test.example", {"bob@example.net"});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr("error running exim command: "));
}

}  // namespace
