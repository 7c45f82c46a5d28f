// The identity at start-up, driven through the built binary: missing files give one warning
// and the service starts; the crash reports carry the identity's values; the token never
// reaches the log or a report.
#include <signal.h>

#include <gtest/gtest.h>

#include "instr/sentry/fake_sentry.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using vqtest::ScratchDir;
using vqtest::WriteFile;

namespace {

const std::string kBin = VQ_BINARY;

// The returned YAML keeps every path but the storage root inside the scratch folder, so a test
// picks the start-up case just by writing or leaving out the identity files. Port 0 lets the
// kernel pick a free port, so parallel runs don't collide. The extra text is appended at the top
// level and so has to begin with a section name in the first column.
std::string config(const ScratchDir& d, const std::string& root, const std::string& extra) {
    return "storage:\n  rootdir: " + root + "\n  quarantineindexname: q.db\n  activitymonitorindexname: am.db\n"
           "cleaner:\n  rootdir: " + root + "\n  ttlhours: 24\n  interval: 1h\n"
           "server:\n  address: 127.0.0.1:0\n  socketaddress: " + d.path() + "/api.sock\n"
           "environment:\n  serverrecordfile: " + d.path() + "/server.json\n  vridfile: " + d.path() +
           "/vrid\n  vridtokenfile: " + d.path() + "/vrid-token\n  checkinterval: 1h\n" + extra;
}

// Each search resumes one character after the last match began, not after it ended, so overlapping
// matches count too: "aa" occurs twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(Startup, MissingIdentityFilesGiveOneWarningAndTheServiceStarts) {
    ScratchDir d;
    WriteFile(d / "c.yaml", config(d, d / "storage", ""));
    vqtest::Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    ASSERT_TRUE(p.WaitForOutput("quarantine is starting"));
    // The signal goes out only once the start-up line has been seen, so exit status 0 below speaks
    // of a service that really came up and then stopped in order.
    p.Signal(SIGTERM);
    auto r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.out;
    // The text runs from the tab before the level into the error field, which pins the level, the
    // message and the VRID as the part that failed first.
    EXPECT_EQ(count(r.out, "\tWARN\tvelskguard environment files not present, telemetry will stay disabled until they appear\t{\"error\": \"failed to reset VRID: "),
              1u)
        << r.out;
    // Any warning counts here, so together with the check above it proves that there was no second
    // one of another kind.
    EXPECT_EQ(count(r.out, "\tWARN\t"), 1u) << r.out;
    EXPECT_EQ(r.out.find("failed to initialize environment variables"), std::string::npos);
}

TEST(Startup, CrashReportsCarryTheIdentityAndNeverTheToken) {
    ScratchDir d;
    vqtest::FakeSentry sentry;
    // The file ends in a newline and the tag expected below does not, so the value has to be
    // trimmed on the way.
    WriteFile(d / "vrid", "vrid-77\n");
    WriteFile(d / "vrid-token", "tok-SECRET-0123456789\n");
    WriteFile(d / "server.json", R"({"id": "srv-42"})");
    // A file where the storage folder should be: opening the databases fails after step 7,
    // and that failure is reported.
    WriteFile(d / "blocker", "");
    WriteFile(d / "c.yaml", config(d, d / "blocker", "sentry:\n  enabled: true\n  dsn: " + sentry.Dsn() + "\n"));
    auto r = vqtest::RunBin({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("failed to init DB connection"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("velskguard environment files not present"), std::string::npos) << r.out;

    ASSERT_TRUE(sentry.WaitForRequests(1, 5s));
    auto events = sentry.Events();
    // Without this check an empty list would let the loop below pass without looking at a single
    // tag.
    ASSERT_FALSE(events.empty());
    for (const auto& ev : events) {
        const auto& tags = ev.at("tags").as_object();
        EXPECT_EQ(tags.at("server_id").as_string(), "srv-42");
        EXPECT_EQ(tags.at("vrid").as_string(), "vrid-77");
    }
    // The raw bodies are searched, not the parsed tags, so the token is found wherever in a report
    // it sits. The prefix alone is enough to catch a value that was cut short.
    for (const auto& req : sentry.Requests()) EXPECT_EQ(req.body.find("tok-SECRET"), std::string::npos);
    EXPECT_EQ(r.out.find("tok-SECRET"), std::string::npos);
    EXPECT_EQ(r.err.find("tok-SECRET"), std::string::npos);
}

TEST(Startup, AnUnreadableIdentityIsReportedAndTheServiceStillStarts) {
    ScratchDir d;
    vqtest::FakeSentry sentry;
    WriteFile(d / "vrid", "vrid-77\n");
    WriteFile(d / "vrid-token", "tok-1\n");
    // The file exists but is not JSON, and the other two identity files are good. That leads to
    // the error path rather than the missing-files warning.
    WriteFile(d / "server.json", "{broken");
    WriteFile(d / "c.yaml", config(d, d / "storage", "sentry:\n  enabled: true\n  dsn: " + sentry.Dsn() + "\n"));
    vqtest::Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    ASSERT_TRUE(p.WaitForOutput("quarantine is starting"));
    ASSERT_TRUE(sentry.WaitForRequests(1, 5s));
    p.Signal(SIGTERM);
    auto r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\tERROR\tfailed to initialize environment variables\t{\"error\": \"failed to reset server record: error parsing server record file: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("velskguard environment files not present"), std::string::npos);
    auto events = sentry.Events();
    // Exactly one event: the failure is reported once, and the ordinary stop after SIGTERM adds no
    // report.
    ASSERT_EQ(events.size(), 1u);
    // Searching the whole serialised event keeps the check independent of the field that carries
    // the message.
    EXPECT_NE(boost::json::serialize(events[0]).find("error parsing server record file"), std::string::npos);
}
