// The cleaner process of the built binary: seeded stores, one cycle, what is left on disk and in
// the index; refusals at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "cleaner/fixture.h"
#include "db/dbutil.h"
#include "helpers/paths.h"
#include "models/repo/email/repo.h"
#include "peers/peers.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using vqtest::ScratchDir;
namespace email = vq::models::repo::email;

namespace {

const std::string kBin = VQ_BINARY;

// The storage and cleaner sections get the same root, so the seeded store is the one that is
// cleaned. cleanerLines is spliced into the cleaner section before the server section begins, so
// each of its lines needs a two-space indent and a closing newline. With toFile false no log path
// is configured, and the start-up refusal test looks for the log line in the process's captured
// output instead.
std::string config(const ScratchDir& d, const std::string& cleanerLines, bool toFile = true) {
    const std::string root = d / "storage";
    return "logger:\n  level: debug\n" + (toFile ? "  outputpaths: [" + (d / "service.log") + "]\n" : std::string()) +
           "storage:\n  rootdir: " + root + "\n  quarantineindexname: quarantine.db\n  activitymonitorindexname: am.db\n"
           "cleaner:\n  rootdir: " + root + "\n  ttlhours: 24\n" + cleanerLines +
           "server:\n  address: 127.0.0.1:0\n  socketaddress: " + (d / "api.sock") + "\n";
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Runs the built binary's cleaner on d's configuration with cleanerLines until its log holds
// line, then stops it with SIGTERM, which must end it with status 0; the service's log.
std::string runCleanerUntil(const ScratchDir& d, const std::string& cleanerLines, const std::string& line) {
    vqtest::WriteFile(d / "c.yaml", config(d, cleanerLines));
    vqtest::Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "cleaner"}});
    // A timeout is recorded without leaving the function, so the process is still stopped and its
    // log returned. Callers therefore check HasFailure before they rely on the result.
    EXPECT_TRUE(vqtest::WaitUntil(
        [&] { return vqtest::ReadFile(d / "service.log").find(line) != std::string::npos; }, 30s))
        << vqtest::ReadFile(d / "service.log");
    p.Signal(SIGTERM);
    auto r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return vqtest::ReadFile(d / "service.log");
}


bool exists(const std::string& p) { return cleanertest::Exists(p); }

// A missing file gives -1, so a comparison with 0 passes only for a file that exists and is empty.
int64_t sizeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The index and store of a root, open in this process while the test seeds or checks them.
struct Store {
    // The directory has to exist before Init opens the databases in it. The repository shares the
    // service's quarantine handles, so rows saved through it and SQL run through db() reach the
    // same index.
    explicit Store(const std::string& root) : root(root) {
        std::filesystem::create_directories(root);
        auto st = service.Init(root);
        EXPECT_TRUE(st) << st.error().Message();
        repo = email::NewRepo(std::make_shared<email::MessageStore>(root, vq::helpers::SystemFileOps()),
                              service.Quarantine());
    }
    // The age is in seconds and sets only the received date; the file itself gets a fresh
    // modification time.
    std::string mail(const std::string& account, int64_t size, int64_t age) {
        return cleanertest::StoreMail(*repo, root, account, size, now() - age);
    }
    vq::db::sql::DB& db() { return *service.QuarantineDB(); }

    std::string root;
    // Declared before repo, so that on destruction the repository is released before the service
    // whose handles it was built on.
    vq::db::testing::Service service;
    std::shared_ptr<email::Repo> repo;
};

// Pauses the process at a moment when its last event was an optimisation that followed a
// finished cycle, so that nothing writes while the test looks at the files; false when no such
// moment came within the timeout.
bool pauseAfterOptimisation(vqtest::Proc& p, const std::string& log, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // The process is stopped before its log is read; otherwise it could start new work between
        // the reading and the caller's look at the files. The signal takes effect asynchronously,
        // hence the short sleep.
        p.Signal(SIGSTOP);
        std::this_thread::sleep_for(20ms);
        const std::string text = vqtest::ReadFile(log);
        const size_t finished = text.find("\tcleaning finished\t");
        const size_t optimized = text.rfind("\tdb optimized\t");
        // npos is the largest size_t and would win the max, so a start line that is not in the log
        // yet counts as offset 0.
        const size_t lastStart = std::max(text.rfind("\tcleaning started\t") == std::string::npos
                                              ? 0
                                              : text.rfind("\tcleaning started\t"),
                                          text.rfind("\toptimizing dbs\t") == std::string::npos
                                              ? 0
                                              : text.rfind("\toptimizing dbs\t"));
        // With a finish at offset 900, the last start at 1100 and the last optimisation at 1200,
        // the process is idle and the pause holds. A further start at 1300 would mean work in
        // progress, and the process is resumed. On true it is left stopped, so the caller has to
        // send SIGCONT.
        if (finished != std::string::npos && optimized != std::string::npos && optimized > finished &&
            optimized > lastStart)
            return true;
        p.Signal(SIGCONT);
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

TEST(CleanerService, OneShortCycleRemovesOldMailTrimsTheAccountAndEmptiesBothLogs) {
    ScratchDir d;
    const std::string root = d / "storage";
    const int64_t size = 10240, limit = 1024000;  // 150 e-mails are 150 % of the limit
    std::vector<std::string> old, big;
    {
        // The scope closes this process's handles before the binary opens the same databases.
        Store s(root);
        for (int i = 0; i < 5; ++i) old.push_back(s.mail("old@example.com", 500, 48 * 3600 + i));
        // Ten hours is well inside the 24-hour lifetime, so these e-mails can go only because of
        // the account's limit, while the 48-hour ones above go by age.
        for (int i = 0; i < 150; ++i) big.push_back(s.mail("big@example.com", size, 3600 * 10 - i));
        vq::db::testing::Exec(s.db(), "INSERT INTO al (account_name, limit_bytes, used_bytes_out) VALUES "
                                      "('big@example.com', " + std::to_string(limit) + ", 0)");
    }
    vqtest::WriteFile(d / "c.yaml", config(d, "  interval: 2s\n  factor: 0.8\n  avgmailsizebytes: 10240\n"
                                              "  optimizedbinterval: 1s\n"));
    vqtest::Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "cleaner"}});
    ASSERT_TRUE(pauseAfterOptimisation(p, d / "service.log", 30s)) << vqtest::ReadFile(d / "service.log");
    // Checked while the process is paused, since a running one could write to the logs again.
    EXPECT_EQ(sizeOf(root + "/quarantine.db-wal"), 0);
    EXPECT_EQ(sizeOf(root + "/am.db-wal"), 0);
    // A stopped process does not act on SIGTERM until it is continued.
    p.Signal(SIGCONT);
    p.Signal(SIGTERM);
    auto r = p.Wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    Store s(root);
    for (const auto& f : old) EXPECT_FALSE(exists(f)) << f;
    EXPECT_EQ(vq::db::testing::Int(s.db(), "SELECT count(*) FROM ea WHERE account_name = 'old@example.com'"), 0);
    const int64_t used = vq::db::testing::Int(
        s.db(), "SELECT sum(size_bytes) FROM eh JOIN ea ON eh.id_int = ea.eh_id_int WHERE account_name = 'big@example.com'");
    const int64_t target = limit * 8 / 10;
    EXPECT_LE(used, target);
    // The target is 819200 bytes, so usage must lie above 808960 and at most at 819200. With
    // e-mails of 10240 bytes only exactly 80 fit, which catches trimming too much as well as too
    // little.
    EXPECT_GT(used, target - size);
    int kept = 0;
    for (const auto& f : big) kept += exists(f);
    EXPECT_EQ(kept * size, used) << "every remaining row has its file, every removed one lost it";
    EXPECT_EQ(vq::db::testing::Text(s.db(), "PRAGMA integrity_check"), "ok");
}

TEST(CleanerService, TheFolderPassRemovesEmptyFoldersAndOrphansButNeverFollowsALink) {
    ScratchDir d, outside;
    const std::string root = d / "storage";
    std::filesystem::create_directories(outside / "empty");
    vqtest::WriteFile(outside / "file", "not the quarantine's");
    const std::string orphan = "33445566-0000-4000-8000-000000000001";
    std::string stored;
    {
        Store s(root);
        stored = s.mail("a@example.com", 100, 3600);
    }
    std::filesystem::create_directories(root + "/11/22");
    std::filesystem::create_directories(root + "/33/44");
    // The directories match the first two pairs of characters of the id, 33 and 44; a file of this
    // name elsewhere would not count as a message file.
    vqtest::WriteFile(root + "/33/44/" + orphan, "left behind by a crash");
    // A freshly written file is spared as a possible save in progress, so it is aged past that
    // limit.
    cleanertest::SetMTime(root + "/33/44/" + orphan, std::chrono::system_clock::now() - 2h);
    std::filesystem::create_directories(root + "/55");
    std::filesystem::create_directory_symlink(outside.path(), root + "/55/link");

    // Above 24 hours every cycle has the pass; the first comes after 10 s.
    const std::string log = runCleanerUntil(d, "  interval: 25h\n  factor: 0.9\n", "\tcleaning finished\t");
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_NE(log.find("\tcleanEmptyFolders finished successfully\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tremoved orphan message files\t{\"component\": \"Cleaner\", \"count\": 1}"), std::string::npos)
        << log;

    EXPECT_TRUE(exists(root));
    EXPECT_FALSE(exists(root + "/11"));
    // Goes only if the sweep runs before the empty-folder walk, because the orphan was all that
    // kept 33/44 filled.
    EXPECT_FALSE(exists(root + "/33"));
    // The link is itself an entry, so 55 is not empty and stays.
    EXPECT_TRUE(exists(root + "/55/link"));
    EXPECT_TRUE(exists(stored));
    EXPECT_TRUE(exists(root + "/quarantine.db"));
    EXPECT_TRUE(exists(root + "/am.db"));
    EXPECT_TRUE(exists(outside / "empty"));
    EXPECT_EQ(vqtest::ReadFile(outside / "file"), "not the quarantine's");
}

TEST(CleanerService, AZeroFactorOrIntervalIsRefusedAtStartUp) {
    struct Case {
        std::string lines, error;
    } cases[] = {
        {"  interval: 1h\n  factor: 0\n", "cleaner factor must be a number above zero, got 0"},
        {"  interval: 1h\n", "cleaner factor must be a number above zero, got 0"},  // no factor configured
        {"  interval: 0s\n  factor: 0.9\n", "cleaner interval must be above zero, got 0s"},
    };
    for (const auto& c : cases) {
        ScratchDir d;
        vqtest::WriteFile(d / "c.yaml", config(d, c.lines, false));
        // No signal is needed here: the process has to end by itself with status 1.
        auto r = vqtest::RunBin({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "cleaner"}});
        EXPECT_EQ(r.status, 1) << c.lines << r.out;
        EXPECT_NE(r.out.find("\tFATAL\tfailed to init cleaner\t{\"error\": \"" + c.error + "\"}"), std::string::npos)
            << c.lines << r.out;
    }
}

// An index of an earlier version (vacuum mode none) is changed to incremental mode before the
// service serves, in one pass that also gives back its free pages; the compactions after it
// give free pages back in steps and leave the log empty.
TEST(CleanerService, StartUpChangesAnOldIndexToIncrementalVacuumModeBeforeTheCompactions) {
    ScratchDir d;
    const std::string root = d / "storage", q = root + "/quarantine.db";
    std::string mail;
    {
        Store s(root);
        vq::db::testing::FillEh(s.db(), 1500);
        mail = s.mail("a@example.com", 100, 3600);
    }
    // Mode 0 is SQLite's auto_vacuum none, in which deleted rows leave free pages inside the file
    // instead of shrinking it.
    vq::db::testing::SetVacuumMode(q, 0);
    {
        auto old = vq::db::testing::OpenFile(q);
        vq::db::testing::Exec(*old, "DELETE FROM eh WHERE id_int <= 500");
        // Moves the logged pages into the main file and empties the log, so that the size taken
        // next covers the whole database.
        vq::db::testing::Exec(*old, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const int64_t before = sizeOf(q);
    ASSERT_GT(before, 10 << 20);

    const std::string log =
        runCleanerUntil(d, "  interval: 25h\n  factor: 0.9\n  optimizedbinterval: 1h\n", "\tdb optimized\t");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const size_t changed = log.find("\tdatabase file changed to incremental vacuum mode\t{\"db\": \"quarantine\"");
    EXPECT_NE(changed, std::string::npos) << log;
    EXPECT_LT(changed, log.find("\tstart cleaner\t")) << "changed before the service's processes start";

    Store s(root);
    // SQLite reports incremental mode as 2.
    EXPECT_EQ(vq::db::testing::Int(s.db(), "PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(vq::db::testing::Int(s.db(), "PRAGMA freelist_count"), 0);
    // 500 of about 1500 rows are gone, so roughly two thirds of the size should remain; three
    // quarters leaves some margin.
    EXPECT_LT(sizeOf(q), before * 3 / 4) << "the third of the rows deleted gave its pages back";
    // 1500 filled rows plus one stored e-mail, less the 500 deleted.
    EXPECT_EQ(vq::db::testing::Int(s.db(), "SELECT count(*) FROM eh"), 1001);
    EXPECT_TRUE(exists(mail));
    EXPECT_EQ(vq::db::testing::Text(s.db(), "PRAGMA integrity_check"), "ok");
}
