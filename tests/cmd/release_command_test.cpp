// The `release` command of the built binary on a store filled by this test: the dry run, the
// release through the real Exim with the upload and the ham report, the FAIL lines, and a stop
// signal that does not cut the release short.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/exim_peer.h"
#include "controllers/release_fixture.h"
#include "instr/sentry/fake_sentry.h"
#include "rspamd/fake_http_server.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace release_test {
using vqtest::EximPeer;
namespace {

const std::string kBin = VQ_BINARY;

// Standard output without the configuration loader's "[INFO]: " lines.
std::string released(const std::string& out) {
    // getline strips the line end and the loop puts a newline back, so a last line printed without
    // one compares as if it had it. For example, "[INFO]: x\nQuarantine is empty" becomes
    // "Quarantine is empty\n".
    std::string r;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!l.starts_with("[INFO]: ")) r += l + "\n";
    return r;
}
// Splits the filtered output, so the size a test asserts is the number of result lines plus the
// summary line.
std::vector<std::string> releasedLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(released(out));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Runs the built binary against the store of ReleaseTest, with its rspamd traffic going to a fake
// server on a socket in the scratch directory. A test saves mails, writes a configuration with
// config() and then compares the output, the store and what the fakes received.
class ReleaseCommandTest : public ReleaseTest {
protected:
    void SetUp() override {
        // The base goes first, so that its set-up is complete before this fixture adds its own
        // server.
        ReleaseTest::SetUp();
        fakeRspamd = std::make_unique<vqtest::FakeHttpServer>(dir.path() + "/rspamd.sock");
        fakeRspamd->Reply("/learnham", {200, "{\"success\":true}"});
    }

    // Writes the configuration and returns its path. A second call in the same test overwrites the
    // same c.yaml. The argument decides what receives the mail: the real Exim's wrapper, a shell
    // script, or a path that does not exist where nothing may be sent.
    std::string config(const std::string& eximBinary) {
        std::string d = dir.path();
        // The log goes to a file at debug level because commandLog() looks there for the lines
        // that show how far the command has come.
        std::string c = "logger:\n  level: debug\n  outputpaths: [" + d + "/release.log]\n"
                        "storage:\n  rootdir: " + root + "\n  quarantineindexname: quarantine.db\n"
                        "  activitymonitorindexname: am.db\n"
                        "cleaner:\n  rootdir: " + root + "\n  ttlhours: 24\n  interval: 1h\n"
                        "server:\n  socketaddress: " + d + "/api.sock\n"
                        "stat:\n  rspamdctladdress: http://localhost\n  rspamdsocketaddress: " + fakeRspamd->path() + "\n"
                        "brasknode:\n  url: " + brask.Url("/upload") + "\n  token: node-token\n"
                        "mta:\n  type: exim\n  timeout: 10s\n  exim:\n    binary: " + eximBinary + "\n";
        vqtest::WriteFile(d + "/c.yaml", c);
        return d + "/c.yaml";
    }
    std::string commandLog() { return vqtest::ReadFile(dir.path() + "/release.log"); }

    std::unique_ptr<vqtest::FakeHttpServer> fakeRspamd;
};

TEST_F(ReleaseCommandTest, EmptyQuarantine) {
    controller();  // the store's directories, as a running service leaves them
    auto r = vqtest::RunBin({kBin, "release", "--config", config("/nonexistent/exim")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(released(r.out), "Quarantine is empty\n");
    EXPECT_TRUE(brask.Requests().empty());
}

TEST_F(ReleaseCommandTest, DryRunListsTheIdsAndReleasesNothing) {
    std::vector<std::string> saved = {save("alice"), save("bob"), save("alice")};
    auto r = vqtest::RunBin({kBin, "release", "--dry-run", "--config", config("/nonexistent/exim")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole line is compared, so the ids have to come in the order of saving, and the two
    // mails of alice appear separately.
    EXPECT_EQ(released(r.out), "Dry-Run: releasing email(s) with id(s): [" + saved[0] + " " + saved[1] + " " + saved[2] + "]\n");
    EXPECT_EQ(ids().size(), 3u);
    EXPECT_TRUE(brask.Requests().empty());
}

TEST_F(ReleaseCommandTest, ReleasesEverythingThroughTheRealExim) {
    EximPeer exim(dir.path() + "/exim");
    ASSERT_TRUE(exim.ok()) << exim.error;
    std::vector<std::string> saved = {save("alice"), save("carol"), save("alice")};
    // A spooled save of a running service must survive the command.
    std::string spooled = dir.path() + "/spool/emailctrl123456";
    vqtest::WriteFile(spooled, "half a message");

    auto r = vqtest::RunBin({kBin, "release", "--config", config(exim.wrapper)});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    auto lines = releasedLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The size assertion above must stay a fatal one: with fewer than three lines, begin() + 3
    // would run past the end.
    std::vector<std::string> successes(lines.begin(), lines.begin() + 3);
    // The success lines may come in any order, but the summary has to be the last line.
    EXPECT_THAT(successes, testing::UnorderedElementsAre(saved[0] + "\tSUCCESS", saved[1] + "\tSUCCESS",
                                                         saved[2] + "\tSUCCESS"));
    EXPECT_EQ(lines[3], "All emails have been released, count 3");

    // The queue has to be delivered before the mailbox is read. The messages saved for alice and
    // for carol all end up with bob, hence three.
    exim.deliverQueue();
    auto bob = exim.mailbox("bob");
    ASSERT_EQ(bob.size(), 3u);
    // The newline in front ties the match to the start of a line, so the same text in the middle
    // of another line does not count.
    for (const auto& m : bob) EXPECT_THAT(m, HasSubstr("\nX-VelskMail-Quarantine-Action: released by root; "));
    // Three released mails make three uploads and three ham reports.
    EXPECT_EQ(brask.Requests().size(), 3u);
    EXPECT_EQ(fakeRspamd->requests().size(), 3u);
    EXPECT_TRUE(ids().empty());
    for (const auto& id : saved) EXPECT_FALSE(std::filesystem::exists(filePath(id)));
    EXPECT_TRUE(std::filesystem::exists(spooled));
    EXPECT_EQ(count("SELECT count(*) FROM releases_stats"), 0) << "root is not counted";

    auto again = vqtest::RunBin({kBin, "release", "--config", config(exim.wrapper)});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(released(again.out), "Quarantine is empty\n");
}

TEST_F(ReleaseCommandTest, FailuresComeAfterTheSuccessesAndExitZero) {
    // Refuses every message for carol, takes the others.
    std::string mta = dir.path() + "/mta";
    // The script reads its standard input to the end first, so that the sender can write the whole
    // message before the refusal. It then exits 1 with a text on stderr if an argument starts with
    // carol@.
    vqtest::WriteFile(mta, "#!/bin/sh\ncat >/dev/null\nfor a in \"$@\"; do\n  case \"$a\" in carol@*) "
                           "printf 'carol is over quota' >&2; exit 1;; esac\ndone\nexit 0\n");
    ::chmod(mta.c_str(), 0755);
    std::string good1 = save("alice");
    std::vector<C> toCarol = Incoming("carol", kMessage);
    // The indexes 3 and 6 depend on the order in which Incoming lists the fields; a change there
    // would put the address into the wrong ones.
    toCarol[3].data = "carol@example.net";
    toCarol[6].data = "carol@example.net";
    // Saved between the two good mails, so a FAIL line after both successes cannot come from the
    // order of saving.
    std::string bad = save(toCarol);
    std::string good2 = save("alice");

    auto r = vqtest::RunBin({kBin, "release", "--config", config(mta)});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = releasedLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
                testing::UnorderedElementsAre(good1 + "\tSUCCESS", good2 + "\tSUCCESS"));
    EXPECT_THAT(lines[2], testing::StartsWith(bad + "\tFAIL\tfailed to send email " + bad + ": "));
    // What the mail server wrote to stderr has to reach the user in the FAIL line.
    EXPECT_THAT(lines[2], HasSubstr("carol is over quota"));
    EXPECT_EQ(lines[3], "Some email(s) hasn't been released, see info above");
    EXPECT_EQ(ids(), std::vector<std::string>{bad});
}

// A listed e-mail whose file is missing, or is a directory, is a FAIL line and stays listed:
// the run does not say that everything was released.
TEST_F(ReleaseCommandTest, ListedMailWithoutAReadableFileIsAFailLine) {
    std::string mta = dir.path() + "/mta";
    // This mail server accepts everything, so the two failures can only come from the files.
    vqtest::WriteFile(mta, "#!/bin/sh\ncat >/dev/null\nexit 0\n");
    ::chmod(mta.c_str(), 0755);
    std::string missing = save("alice"), directory = save("alice"), good = save("alice");
    std::filesystem::remove(filePath(missing));
    std::filesystem::remove(filePath(directory));
    // The subfolder makes the directory at the mail's path non-empty, so a plain remove of that
    // path would fail too.
    std::filesystem::create_directories(filePath(directory) + "/busy");

    auto r = vqtest::RunBin({kBin, "release", "--config", config(mta)});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = releasedLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], good + "\tSUCCESS");
    std::string failMissing, failDirectory;  // the FAIL lines come in the order the workers finished
    // The conditional picks the string to assign to. If both lines were about the missing mail,
    // failDirectory would stay empty and its check below would fail.
    for (size_t i = 1; i < 3; ++i) (lines[i].starts_with(missing) ? failMissing : failDirectory) = lines[i];
    EXPECT_THAT(failMissing, testing::StartsWith(missing + "\tFAIL\tfailed to prepare stream for email " + missing +
                                                 ": failed to open file: "));
    EXPECT_THAT(failDirectory,
                testing::StartsWith(directory + "\tFAIL\tfailed to prepare stream for email " + directory + ": "));
    EXPECT_EQ(lines[3], "Some email(s) hasn't been released, see info above");
    EXPECT_THAT(ids(), testing::UnorderedElementsAre(missing, directory));
    // A failed mail must not leave its claim behind either.
    EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0);
}

TEST_F(ReleaseCommandTest, StopSignalDoesNotCutTheReleaseShort) {
    // A slow MTA, so that the signal arrives while the workers are busy.
    std::string mta = dir.path() + "/mta";
    vqtest::WriteFile(mta, "#!/bin/sh\ncat >/dev/null\nsleep 1\nexit 0\n");
    ::chmod(mta.c_str(), 0755);
    std::vector<std::string> saved;
    for (int i = 0; i < 6; ++i) saved.push_back(save("alice"));

    vqtest::Proc p({kBin, "release", "--config", config(mta)});
    // A signal sent before this log line could arrive before the release has begun, and the test
    // would then show nothing about a running one.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return commandLog().find("start release") != std::string::npos; }, 20s));
    p.Signal(SIGTERM);
    // Six mails at one second each take about six seconds even one after another, so 60 seconds
    // leaves ample room.
    auto r = p.Wait(60s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("All emails have been released, count 6\n"));
    EXPECT_THAT(commandLog(), HasSubstr("stop execution"));
    EXPECT_TRUE(ids().empty());
}

TEST_F(ReleaseCommandTest, UnusableStoreIsAnErrorAndIsReported) {
    std::string d = dir.path();
    vqtest::FakeSentry sentry;
    // A plain file stands where the path needs a directory, so creating the root below it fails
    // even for the superuser, whom missing permissions would not stop.
    vqtest::WriteFile(d + "/file", "not a directory");
    vqtest::WriteFile(d + "/bad.yaml", "storage:\n  rootdir: " + d + "/file/storage\n"
                                       "  quarantineindexname: q.db\n  activitymonitorindexname: am.db\n"
                                       "cleaner:\n  rootdir: " + d + "/file/storage\n  ttlhours: 24\n  interval: 1h\n"
                                       "sentry:\n  enabled: true\n  dsn: " + sentry.Dsn() + "\n");
    auto r = vqtest::RunBin({kBin, "release", "--config", d + "/bad.yaml"});
    // A store that cannot be opened gives status 1, unlike single mails that fail, which leave the
    // status at 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("Error: failed to init DB connection: "));
    // The report is sent before the process ends: nothing can send it afterwards.
    ASSERT_FALSE(sentry.Requests().empty()) << "the failure was never reported";
    // The event is searched as serialized text, so the test does not depend on which field holds
    // the cause.
    EXPECT_THAT(boost::json::serialize(sentry.Events().at(0)), HasSubstr("failed to create dir for db file"));
}

}  // namespace
}  // namespace release_test
