// Stops during the first start after an upgrade, through the built binary, on a quarantine index
// large enough that its backup copy and its change of vacuum mode each take seconds: a SIGTERM
// in either step ends the process at once with status 0, the index as it was and no copy left,
// and the next start does the step again.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "db/backup.h"
#include "db/dbutil.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using vqtest::Proc;
using vqtest::ScratchDir;
namespace dbt = vq::db::testing;

namespace {

const std::string kBin = VQ_BINARY;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlack = 3;
#else
constexpr int kSlack = 1;
#endif

// Rows of about 8 KiB each: an index of about 1.2 GiB, whose copy and full pass each take
// seconds on the test machines.
constexpr int kRows = 150000;

std::string config(const ScratchDir& d) {
    return "storage:\n  rootdir: " + d.path() + "/storage\n"
           "  quarantineindexname: quarantine.db\n  activitymonitorindexname: am.db\n"
           "cleaner:\n  rootdir: " + d.path() + "/storage\n  ttlhours: 24\n  interval: 1h\n  factor: 0.9\n"
           "server:\n  address: 127.0.0.1:0\n  socketaddress: " + d.path() + "/api.sock\n";
}

// Grows a closed index fast: no log, no syncs, then back to the write-ahead log it was in.
void fill(const std::string& path, int rows) {
    auto db = vq::db::sql::DB::Open("file:" + path + "?mode=rw");
    ASSERT_TRUE(db);
    auto conn = (*db)->Connect(dbt::Bg());
    ASSERT_TRUE(conn);
    for (const std::string& q :
         {std::string("PRAGMA journal_mode = OFF"), std::string("PRAGMA synchronous = OFF"),
          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(rows) +
              ") INSERT INTO eh (email_id, size_bytes, received_date, subject) "
              "SELECT lower(hex(randomblob(18))), 8000, 1700000000 + i, hex(randomblob(4000)) FROM k",
          std::string("PRAGMA journal_mode = WAL")})
        ASSERT_TRUE(conn->Exec(dbt::Bg(), q)) << q;
}

struct Stopped {
    vqtest::ProcResult result;
    std::chrono::milliseconds took;  // from the SIGTERM to the end of the process
};

// Starts the service and stops it once it has logged line and gone on for a moment.
Stopped stopDuring(const ScratchDir& d, const std::string& line) {
    Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    EXPECT_TRUE(p.WaitForOutput(line, 120s)) << p.out;
    std::this_thread::sleep_for(300ms);
    const auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    auto r = p.Wait(120s);
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)};
}

}  // namespace

TEST(UpgradeStop, AStopEndsTheBackupAndTheVacuumPassAtOnceAndTheNextStartDoesThemAgain) {
    ScratchDir d;
    vqtest::WriteFile(d / "c.yaml", config(d));
    const std::string root = d / "storage", q = root + "/quarantine.db", marker = vq::db::MarkerPath(root);
    {
        Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
        ASSERT_TRUE(p.WaitForOutput("quarantine is starting")) << p.out;
        p.Signal(SIGTERM);
        ASSERT_EQ(p.Wait().status, 0);
    }
    // The index of an earlier build: vacuum mode none, large, and no marker of this build.
    dbt::SetVacuumMode(q, 0);
    fill(q, kRows);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::filesystem::remove(marker);
    std::printf("index: %ju bytes\n", static_cast<uintmax_t>(std::filesystem::file_size(q)));

    const std::string copy = q + vq::db::BackupSuffix();
    // The copies there are: none, or the whole one.
    auto copies = [&] {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(root))
            if (e.path().filename().string().find("_bkp_") != std::string::npos) found.push_back(e.path());
        return found;
    };
    auto asItWas = [&](const std::string& when) {
        SCOPED_TRACE(when);
        auto db = dbt::OpenFile(q);
        ASSERT_TRUE(db);
        EXPECT_EQ(dbt::Text(*db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(dbt::Int(*db, "SELECT count(*) FROM eh"), kRows);
        EXPECT_EQ(dbt::Int(*db, "PRAGMA auto_vacuum"), 0) << "the old vacuum mode";
    };
    auto stoppedAtOnce = [&](const Stopped& s, const std::string& step) {
        std::printf("stop during %s: exit %d after %lld ms\n", step.c_str(), s.result.status,
                    static_cast<long long>(s.took.count()));
        EXPECT_EQ(s.result.status, 0) << s.result.out;
        EXPECT_LT(s.took, kSlack * 2s) << step << "\n" << s.result.out;
        EXPECT_NE(s.result.out.find("\tINFO\tstop execution\t"), std::string::npos) << s.result.out;
        for (const char* failure :
             {"\tFATAL\t", "failed to init DB connection", "failed to change the database file to incremental vacuum mode"})
            EXPECT_EQ(s.result.out.find(failure), std::string::npos) << failure << "\n" << s.result.out;
    };

    // During the copy: nothing migrated and no marker, so the next start copies again.
    auto backup = stopDuring(d, "\tINFO\tbacking up db files\t");
    stoppedAtOnce(backup, "the backup copy");
    EXPECT_EQ(backup.result.out.find("back up db files done"), std::string::npos) << backup.result.out;
    asItWas("after a stop during the backup copy");
    EXPECT_EQ(copies(), std::vector<std::string>{}) << "a partial copy left";
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The next start copies the whole index, and is stopped in the full pass that follows: the
    // migrations are done, the mode is not, and the whole copy waits for the end of the upgrade.
    auto vacuum = stopDuring(d, "\tINFO\tchanging the database file to incremental vacuum mode, one full pass\t"
                                "{\"db\": \"quarantine\"");
    stoppedAtOnce(vacuum, "the vacuum mode change");
    EXPECT_NE(vacuum.result.out.find("back up db files done"), std::string::npos) << vacuum.result.out;
    EXPECT_NE(vacuum.result.out.find("vacuum mode change stopped, the next start does it again"), std::string::npos)
        << vacuum.result.out;
    asItWas("after a stop during the vacuum mode change");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(copies(), std::vector<std::string>{copy});
    {
        auto kept = dbt::OpenFile(copy, "?mode=ro");
        ASSERT_TRUE(kept);
        EXPECT_EQ(dbt::Int(*kept, "SELECT count(*) FROM eh"), kRows) << "the copy is not whole";
    }

    // The start after that changes the mode to its end.
    Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    ASSERT_TRUE(p.WaitForOutput("quarantine is starting", 300s)) << p.out;
    p.Signal(SIGTERM);
    auto r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.out;
    // The copy of the start before is kept as it is, and removed once the upgrade is complete.
    EXPECT_NE(r.out.find("back up db files done"), std::string::npos) << r.out;
    EXPECT_EQ(copies(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(marker));
    const size_t changed = r.out.find("\tINFO\tdatabase file changed to incremental vacuum mode\t{\"db\": \"quarantine\"");
    ASSERT_NE(changed, std::string::npos) << r.out;
    std::printf("the whole vacuum pass: %s\n", r.out.substr(changed, r.out.find('\n', changed) - changed).c_str());
    auto db = dbt::OpenFile(q);
    ASSERT_TRUE(db);
    EXPECT_EQ(dbt::Int(*db, "PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(dbt::Int(*db, "SELECT count(*) FROM eh"), kRows);
    EXPECT_EQ(dbt::Text(*db, "PRAGMA integrity_check"), "ok");
}
