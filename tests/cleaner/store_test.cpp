// The cleaner over migrated databases and real message files in a scratch root: the TTL purge,
// a whole cycle with the size trim and the purges, the optimisation of both databases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <limits>
#include <thread>

#include "cleaner/cleaner.h"
#include "cleaner/store_fixture.h"
#include "db/vacuum.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using vq::core::Context;
namespace email = vq::models::repo::email;

namespace {

class CleanerStoreTest : public cleanertest::StoreTest {
protected:
    std::unique_ptr<vq::cleaner::Cleaner> cleaner(double factor = 0.9, int64_t batch = 100, int64_t avg = 51200) {
        return cleanertest::MustCleaner(Root(), deps(), factor, batch, avg);
    }
    int64_t nowUnix() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
    }
    std::string store(const std::string& account, int64_t size, int64_t age) {
        return cleanertest::StoreMail(*repo, Root(), account, size, nowUnix() - age);
    }
    int64_t deletedInPayload() {
        auto p = stat->Payload();
        if (!p || p->empty()) return -1;
        return p->back().as_object().at("deleted").as_int64();
    }
    static bool exists(const std::string& p) { return cleanertest::Exists(p); }
    // The cleaner with compaction steps of at most this many pages: the fake clock stands
    // still, so a step never runs out of its time.
    std::unique_ptr<vq::cleaner::Cleaner> steppingCleaner(int64_t stepPages) {
        auto s = cleaner()->settings();
        s.compaction.stepPages = stepPages;
        return std::make_unique<vq::cleaner::Cleaner>(s, deps());
    }
};

}  // namespace

TEST_F(CleanerStoreTest, TTLPurgeRemovesRowsAndFilesOfOldMailInBatches) {
    std::vector<std::string> old, fresh;
    for (int i = 0; i < 5; ++i) old.push_back(store("a@example.com", 100, 25 * 3600 + i));
    old.push_back(store("a@example.com", 100, 24 * 3600));  // exactly at the cut-off
    for (int i = 0; i < 3; ++i) fresh.push_back(store("a@example.com", 100, 24 * 3600 - 1 - i));
    auto c = cleaner(0.9, 2);
    stat->StartCycle();
    ASSERT_TRUE(c->cleanOldQuarantineEntries(Context::Background()));
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 3);
    for (const auto& p : old) EXPECT_FALSE(exists(p)) << p;
    for (const auto& p : fresh) EXPECT_TRUE(exists(p)) << p;
    stat->FinishCycle();
    EXPECT_EQ(deletedInPayload(), 6);
}

// Files that cannot be removed (a read error, an immutable file, a directory in the file's
// place) cost neither the TTL purge nor an account's trim anything: the rows go first, every
// other e-mail is purged, each file left is named in the cycle's error, and the next cycle
// finds nothing of them to stall on.
TEST_F(CleanerStoreTest, FilesThatCannotBeRemovedStallNeitherThePurgeNorTheTrim) {
    using vqtest::FaultFs;
    std::vector<std::string> good, stuck;
    for (int i = 0; i < 9; ++i) {
        auto p = store("a@example.com", 100, 48 * 3600 + i);
        (i % 3 == 0 ? stuck : good).push_back(p);
    }
    fs->Inject(FaultFs::Op::Remove, EIO, FaultFs::PathIs(stuck[0]));
    fs->Inject(FaultFs::Op::Remove, EPERM, FaultFs::PathIs(stuck[1]));
    std::filesystem::remove(stuck[2]);
    std::filesystem::create_directories(stuck[2] + "/inner");
    const std::string fresh = store("a@example.com", 100, 3600);

    auto c = cleaner(0.9, 2);
    auto st = c->cleanOldQuarantineEntries(Context::Background());
    ASSERT_FALSE(st);
    const std::string m = st.error().Message();
    EXPECT_EQ(m.rfind("cleanOldQuarantineEntries finished with error(s): failed to delete old email records: "
                      "failed to remove email file: remove ",
                      0),
              0u)
        << m;
    for (const auto& p : stuck) EXPECT_NE(m.find("remove " + p + ": "), std::string::npos) << p << "\n" << m;
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 1);  // only the fresh one is listed
    for (const auto& p : good) EXPECT_FALSE(exists(p)) << p;
    for (const auto& p : stuck) EXPECT_TRUE(exists(p)) << p;
    EXPECT_TRUE(exists(fresh));

    // The next cycle has nothing of them to retry, and newly expired mail goes.
    const std::string next = store("a@example.com", 100, 30 * 3600);
    EXPECT_TRUE(c->cleanOldQuarantineEntries(Context::Background()));
    EXPECT_FALSE(exists(next));
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 1);

    // The trim: the account's oldest files cannot go, yet it comes down to 0.9 x its limit.
    std::vector<std::string> big;
    for (int i = 0; i < 20; ++i) big.push_back(store("big@example.com", 10240, 3600 * 20 - i));
    fs->Inject(FaultFs::Op::Remove, EIO, FaultFs::PathIs(big[0]));
    fs->Inject(FaultFs::Op::Remove, EPERM, FaultFs::PathIs(big[1]));
    Exec("INSERT INTO al (account_name, limit_bytes, used_bytes_out) VALUES ('big@example.com', 102400, 0)");
    auto trim = cleaner(0.9, 100, 10240);
    EXPECT_TRUE(trim->clean(Context::Background(), true));
    EXPECT_EQ(Int("SELECT count(*) FROM ea WHERE account_name = 'big@example.com'"), 9);
    EXPECT_TRUE(exists(big[0]));
    EXPECT_TRUE(exists(big[1]));
    for (int i = 2; i < 11; ++i) EXPECT_FALSE(exists(big[i])) << i;
    for (int i = 11; i < 20; ++i) EXPECT_TRUE(exists(big[i])) << i;
}

// An e-mail whose rows the index refuses to delete is skipped and reported, one at a time, while
// the rest of its batch and every later batch are purged; more of them than a cycle's failure
// bound stall nothing either, in this cycle or the next.
TEST_F(CleanerStoreTest, RowsThatCannotBeDeletedAreSkippedAndTheRestPurged) {
    std::vector<std::string> ids, files;
    for (int i = 0; i < 30; ++i) {
        ids.push_back(email::NewUUIDText());
        files.push_back(cleanertest::StoreMail(*repo, Root(), "a@example.com", 100, nowUnix() - 48 * 3600 - i, ids[i]));
    }
    // The first twelve stored, which an unordered search returns first.
    std::string held;
    for (int i = 0; i < 12; ++i) held += (i ? ",'" : "'") + ids[i] + "'";
    Exec("CREATE TRIGGER held BEFORE DELETE ON eh WHEN old.email_id IN (" + held +
         ") BEGIN SELECT RAISE(ABORT, 'held for the test'); END");
    auto& logs = vqtest::LogCapture::Get();
    auto mark = logs.Mark();
    auto c = cleaner(0.9, 5);
    stat->StartCycle();
    auto st = c->cleanOldQuarantineEntries(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("held for the test"), std::string::npos) << st.error().Message();
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 12);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(exists(files[i])) << i;
    for (int i = 12; i < 30; ++i) EXPECT_FALSE(exists(files[i])) << i;
    stat->FinishCycle();
    EXPECT_EQ(deletedInPayload(), 18);
    const std::string text = logs.Since(mark);
    EXPECT_NE(text.find("\tfailed to delete email, skipped\t{\"component\": \"Cleaner\", \"emailId\": \"" + ids[0] + "\""),
              std::string::npos)
        << text;

    const std::string next = store("a@example.com", 100, 30 * 3600);
    EXPECT_FALSE(c->cleanOldQuarantineEntries(Context::Background()));
    EXPECT_FALSE(exists(next));
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 12);

    // An account whose oldest mail is held is still trimmed: the ten after it go, and what is
    // left to free is no more than one e-mail.
    std::vector<std::string> big;
    std::string oldest = email::NewUUIDText();
    big.push_back(cleanertest::StoreMail(*repo, Root(), "big@example.com", 10240, nowUnix() - 3600 * 20, oldest));
    for (int i = 1; i < 20; ++i) big.push_back(store("big@example.com", 10240, 3600 * 20 - i));
    Exec("DROP TRIGGER held");
    Exec("CREATE TRIGGER held BEFORE DELETE ON eh WHEN old.email_id = '" + oldest +
         "' BEGIN SELECT RAISE(ABORT, 'held for the test'); END");
    Exec("INSERT INTO al (account_name, limit_bytes, used_bytes_out) VALUES ('big@example.com', 102400, 0)");
    auto trim = cleaner(0.9, 100, 10240);
    EXPECT_TRUE(trim->clean(Context::Background(), true));
    EXPECT_EQ(Int("SELECT count(*) FROM ea WHERE account_name = 'big@example.com'"), 10);
    EXPECT_TRUE(exists(big[0]));
    for (int i = 1; i < 11; ++i) EXPECT_FALSE(exists(big[i])) << i;
    for (int i = 11; i < 20; ++i) EXPECT_TRUE(exists(big[i])) << i;
}

TEST_F(CleanerStoreTest, TTLOfZeroIsRefused) {
    auto zero = cleanertest::MustCleaner(Root(), deps(), 0.9, 100, 51200, 1h, 0);
    auto z = zero->cleanOldQuarantineEntries(Context::Background());
    ASSERT_FALSE(z);
    EXPECT_TRUE(vq::core::Is(z.error(), vq::cleaner::ErrTTLIsLowerThan));
}

TEST_F(CleanerStoreTest, ATTLReachingBackBefore1970LeavesEveryEMail) {
    // Administrators set a huge TTL to keep mail for good. The cut-off then falls at or before
    // the epoch (or past what a time point can hold); no e-mail is that old.
    std::vector<std::string> files = {store("a@example.com", 100, 48 * 3600),
                                      store("a@example.com", 100, 20 * 365 * 24 * 3600)};
    for (int64_t ttl : {int64_t{1000000}, int64_t{9999999}, int64_t{5124095}, std::numeric_limits<int64_t>::max()}) {
        auto c = cleanertest::MustCleaner(Root(), deps(), 0.9, 100, 51200, 1h, ttl);
        ASSERT_TRUE(c->cleanOldQuarantineEntries(Context::Background())) << ttl;
        EXPECT_EQ(Int("SELECT count(*) FROM eh"), 2) << ttl;
        for (const auto& f : files) EXPECT_TRUE(exists(f)) << ttl << " " << f;
    }
}

TEST_F(CleanerStoreTest, ACycleTrimsAnAccountToFactorTimesItsLimitAndRunsThePurges) {
    // 150 e-mails of 10 KiB over a limit of 1000 KiB: 150 % of it; 0.9 x limit is 90 e-mails.
    const int64_t size = 10240;
    std::vector<std::string> files;
    for (int i = 0; i < 150; ++i) files.push_back(store("big@example.com", size, 3600 * 20 - i));
    for (int i = 0; i < 10; ++i) store("small@example.com", size, 3600);
    Exec("INSERT INTO al (account_name, limit_bytes, used_bytes_out) VALUES ('big@example.com', 1024000, 0)");
    // An account with no limit (-1 follows a default of 0) is never trimmed.
    Exec("UPDATE account_default_settings SET int_value = 0 WHERE setting = 'limit_bytes'");
    // Stale statistics for the purges.
    Exec("INSERT INTO releases_stats (account_name, release_time) VALUES ('big@example.com', " +
         std::to_string(nowUnix() - 3700) + "), ('big@example.com', " + std::to_string(nowUnix() - 60) + ")");
    Exec("INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) VALUES "
         "('big@example.com', 'example.com', 1, 1, datetime('now', '-40 days')), "
         "('big@example.com', 'example.com', 1, 1, datetime('now'))");
    auto& am = AMW();
    vq::db::testing::Exec(am, "INSERT INTO so_white_black_list (so_type, so_name, expiration_date, list_type) VALUES "
                              "('account', 'gone', " + std::to_string(nowUnix() - 10) + ", 1), "
                              "('account', 'kept', " + std::to_string(nowUnix() + 3600) + ", 1)");

    auto c = cleaner(0.9, 100, size);
    c->iteration(Context::Background(), false);

    EXPECT_EQ(Int("SELECT count(*) FROM eh JOIN ea ON eh.id_int = ea.eh_id_int WHERE account_name = 'big@example.com'"),
              90);
    EXPECT_EQ(Int("SELECT used_bytes_out FROM al WHERE account_name = 'big@example.com'"), 150 * size);  // synced first
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(exists(files[i])) << "oldest mail goes first: " << i;
    for (int i = 60; i < 150; ++i) EXPECT_TRUE(exists(files[i])) << i;
    EXPECT_EQ(Int("SELECT count(*) FROM eh JOIN ea ON eh.id_int = ea.eh_id_int WHERE account_name = 'small@example.com'"),
              10);
    EXPECT_EQ(Int("SELECT count(*) FROM releases_stats"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM incoming_statistics"), 1);
    EXPECT_EQ(vq::db::testing::Column(am, "SELECT so_name FROM so_white_black_list"), std::vector<std::string>{"kept"});
    EXPECT_EQ(deletedInPayload(), 60);
}

TEST_F(CleanerStoreTest, OptimisationEmptiesBothWriteAheadLogs) {
    for (int i = 0; i < 50; ++i) store("a@example.com", 1000, 60);
    Exec("DELETE FROM eh WHERE id_int % 2 = 0");
    vq::db::testing::Exec(AMW(), "INSERT INTO so_stats (so_id, ham_count) VALUES ('x', 1)");
    const std::string qwal = Root() + "/quarantine.db-wal", awal = Root() + "/am.db-wal";
    ASSERT_GT(std::filesystem::file_size(qwal), 0u);
    auto& logs = vqtest::LogCapture::Get();
    auto mark = logs.Mark();
    auto c = cleaner();
    auto st = c->optimizeDB(Context::Background());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(std::filesystem::file_size(qwal), 0u);
    EXPECT_EQ(std::filesystem::file_size(awal), 0u);
    EXPECT_NE(logs.Since(mark).find("\tdb optimized\t"), std::string::npos);
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 25);
}

// The background checkpointer takes the checkpoint lock every interval; an optimisation that
// meets it waits for its turn instead of failing. Here another process holds that lock (the
// byte of the shared-memory file that the log's format gives it) for a moment.
TEST_F(CleanerStoreTest, OptimisationWaitsOutACheckpointOfAnotherProcess) {
    store("a@example.com", 1000, 60);
    vq::db::testing::Exec(AMW(), "INSERT INTO so_stats (so_id, ham_count) VALUES ('x', 1)");
    const std::string shm = Root() + "/am.db-shm";
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(release[1]);  // so that the parent's close is the end of the pipe
        int fd = ::open(shm.c_str(), O_RDWR);
        struct flock lk{};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        lk.l_start = 120 + 1;  // the locks start at byte 120; the checkpoint's is the second
        lk.l_len = 1;
        char c = fd >= 0 && ::fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
        [[maybe_unused]] ssize_t r = ::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y') << "the child could not take the lock";
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        ::close(release[1]);
    });
    auto st = cleaner()->optimizeDB(Context::Background());
    releaser.join();
    ::waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(std::filesystem::file_size(Root() + "/am.db-wal"), 0u);
}

TEST_F(CleanerStoreTest, AFailedDatabaseStillLetsTheOtherBeOptimised) {
    store("a@example.com", 1000, 60);
    auto second = deps();
    second.amDB.Write = [] { return nullptr; };
    second.amDB.Name = "activity monitor";
    auto c = cleanertest::MustCleaner(Root(), second);
    auto st = c->optimizeDB(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "optmize dbs failed, quaratnine: <nil>, am: activity monitor database is not open");
    EXPECT_EQ(std::filesystem::file_size(Root() + "/quarantine.db-wal"), 0u);

    // And the other way round: the activity monitor's database is optimised after a failed first one.
    vq::db::testing::Exec(AMW(), "INSERT INTO so_stats (so_id, ham_count) VALUES ('x', 1)");
    auto first = deps();
    first.quarantineDB.Write = [] { return nullptr; };
    auto c2 = cleanertest::MustCleaner(Root(), first);
    auto st2 = c2->optimizeDB(Context::Background());
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().Message(), "optmize dbs failed, quaratnine: quarantine database is not open, am: <nil>");
    EXPECT_EQ(std::filesystem::file_size(Root() + "/am.db-wal"), 0u);
}

// A large index gives its free pages back in steps, and the write connection is free between
// them: a save issued in the first pause completes while pages are still to be given back.
// The pauses are the cleaner clock's waits; the fake clock lets each one end at once.
TEST_F(CleanerStoreTest, CompactionGivesPagesBackInStepsWithSavesInBetween) {
    vq::db::testing::FillEh(W(), 3000);
    Exec("DELETE FROM eh WHERE id_int <= 1500");  // the oldest half: free pages at the file's start
    auto before = vq::db::ReadFileInfo(Context::Background(), W());
    ASSERT_TRUE(before);
    ASSERT_EQ(before->autoVacuum, vq::db::kAutoVacuumIncremental);
    ASSERT_GT(before->Bytes(), vq::db::kShortVacuumBytes) << "too small: it would be repacked whole";
    ASSERT_GT(before->freePages, 2000);

    std::vector<int64_t> freeAtPauses;
    std::atomic<bool> saved{false};
    bool savedInFirstPause = false;
    std::thread saver;
    clock->OnSleep([&](vq::core::Duration) {
        freeAtPauses.push_back(Int("PRAGMA freelist_count"));
        if (freeAtPauses.size() != 1) return;
        saver = std::thread([&] {
            store("a@example.com", 100, 60);
            saved = true;
        });
        savedInFirstPause = vqtest::WaitUntil([&] { return saved.load(); });
    });
    auto st = steppingCleaner(500)->optimizeDB(Context::Background());
    clock->OnSleep(nullptr);
    if (saver.joinable()) saver.join();
    ASSERT_TRUE(st) << st.error().Message();

    ASSERT_GE(freeAtPauses.size(), 3u);
    EXPECT_TRUE(savedInFirstPause) << "the save waited for the end of the compaction";
    EXPECT_LT(freeAtPauses.front(), before->freePages);
    EXPECT_GT(freeAtPauses.back(), 0) << "the save went in while pages were still to be given back";
    for (size_t i = 1; i < freeAtPauses.size(); ++i) EXPECT_LT(freeAtPauses[i], freeAtPauses[i - 1]) << i;
    auto after = vq::db::ReadFileInfo(Context::Background(), W());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->freePages, 0);
    // On disk: the file lost the free pages; the log holds at most what PRAGMA optimize wrote
    // after it was emptied (and the save's few pages).
    const int64_t kept = (before->pageCount - before->freePages) * before->pageSize;
    EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(Root() + "/quarantine.db")), kept + 4 * before->pageSize);
    EXPECT_LT(std::filesystem::file_size(Root() + "/quarantine.db-wal"), 64u * 1024);
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 1501);
    EXPECT_EQ(vq::db::testing::Text(W(), "PRAGMA integrity_check"), "ok");
}

// A stop in the middle of a compaction ends it at once with the context's error; what was given
// back stays given back and the file stays sound.
TEST_F(CleanerStoreTest, AStopEndsACompactionBetweenItsSteps) {
    vq::db::testing::FillEh(W(), 3000);
    Exec("DELETE FROM eh WHERE id_int <= 1500");
    const int64_t free = Int("PRAGMA freelist_count");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    int pauses = 0;
    clock->OnSleep([&](vq::core::Duration) {
        if (++pauses == 1) cancel();
    });
    auto st = steppingCleaner(500)->optimizeDB(ctx);
    clock->OnSleep(nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("quaratnine: context canceled"), std::string::npos) << st.error().Message();
    EXPECT_EQ(pauses, 1);
    const int64_t left = Int("PRAGMA freelist_count");
    EXPECT_GT(left, 0);
    EXPECT_LT(left, free);
    EXPECT_EQ(vq::db::testing::Text(W(), "PRAGMA integrity_check"), "ok");
}

// A released e-mail whose delivered mark failed (the index refused the write) is marked by the
// next cleaning cycle that finds the index writable, through the process's claims.
TEST_F(CleanerStoreTest, ACycleWritesTheDeliveredMarksThatFailed) {
    const std::string id = email::NewUUIDText();
    cleanertest::StoreMail(*repo, Root(), "a@example.com", 100, nowUnix() - 3600, id);
    auto claim = claims->Take(id, claims->NewOwner());
    ASSERT_TRUE(claim && claim->outcome == email::Claim::Outcome::Claimed);
    Exec("CREATE TRIGGER held BEFORE UPDATE ON release_claims BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    EXPECT_FALSE(claims->MarkDelivered(id));
    EXPECT_EQ(claims->Unmarked(), std::vector<std::string>{id});

    auto c = cleaner();
    c->iteration(Context::Background(), false);
    EXPECT_EQ(Int("SELECT delivered FROM release_claims"), 0);
    EXPECT_EQ(claims->Unmarked(), std::vector<std::string>{id}) << "still refused, still remembered";
    Exec("DROP TRIGGER held");
    c->iteration(Context::Background(), false);
    EXPECT_EQ(Int("SELECT delivered FROM release_claims"), 1);
    EXPECT_TRUE(claims->Unmarked().empty());
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 1) << "a fresh e-mail stays for its release to remove";
}
