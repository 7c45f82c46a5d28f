// Deleting e-mails: rows through the cascades, the stored files, and what a failure keeps.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/repo/email/fixture.h"
#include "support/fault_fs.h"

using namespace email_test;

namespace {

class DeleteTest : public RepoTest {
protected:
    // A saved e-mail with rows in every table and its stored file.
    int64_t stored(const std::string& id) {
        Email e = sample(id);
        EXPECT_TRUE(repo().Save(Bg(), e));
        putFile(id);
        return idInt(id);
    }
    static std::map<std::string, int64_t> none() {
        return {{"eh", 0}, {"ea", 0}, {"es", 0}, {"er", 0}, {"at", 0}, {"script_info", 0}};
    }
    static std::map<std::string, int64_t> full() {
        return {{"eh", 1}, {"ea", 1}, {"es", 1}, {"er", 1}, {"at", 2}, {"script_info", 1}};
    }
};

}  // namespace

TEST_F(DeleteTest, ByIdRemovesRowsInEveryTableAndTheFile) {
    int64_t gone = stored(Id(1));
    int64_t kept = stored(Id(2));
    ASSERT_EQ(rowsOf(gone), full());

    ASSERT_TRUE(repo().DeleteByEmailId(Id(1)));
    EXPECT_EQ(rowsOf(gone), none());
    EXPECT_FALSE(fileExists(Id(1)));
    EXPECT_EQ(rowsOf(kept), full());
    EXPECT_TRUE(fileExists(Id(2)));

    // Not indexed and no file: nothing to do, and that is success. Upper-case hex is a UUID too.
    EXPECT_TRUE(repo().DeleteByEmailId(Id(1)));
    EXPECT_TRUE(repo().DeleteByEmailId("ABCDEF01-2345-4789-ABCD-EF0123456789"));
    // Rows without a file (the file went earlier) are still deleted.
    std::filesystem::remove(filePath(Id(2)));
    EXPECT_TRUE(repo().DeleteByEmailId(Id(2)));
    EXPECT_EQ(rowsOf(kept), none());
}

TEST_F(DeleteTest, ByIdRefusesIdsThatAreNoUUIDText) {
    int64_t kept = stored(Id(1));
    const std::string good = Id(1);
    const std::string cases[] = {
        good.substr(0, 35),
        good + "0",
        "",
        "0000000100aaaa-4bbb-8ccc-000000000001",  // hyphen moved
        "00000001-aaaa-4bbb-8ccc-00000000000g",
        "../../../../../../../../../etc/passwd",
        "00000001-aaaa-4bbb-8ccc-0000000/../1",
    };
    for (const auto& id : cases) {
        auto st = repo().DeleteByEmailId(id);
        ASSERT_FALSE(st) << id;
        EXPECT_TRUE(vq::core::Is(st.error(), ErrWrongEmailID)) << id;
        EXPECT_EQ(st.error().Message(), "wrong email ID");
    }
    EXPECT_EQ(rowsOf(kept), full());
    EXPECT_TRUE(fileExists(Id(1)));
}

// The rows go first; a file that cannot be removed then stays, naming no row, and the delete
// says so (ErrFilesLeft). Deleting again retries the file.
TEST_F(DeleteTest, ByIdCommitsTheRowsBeforeItRemovesTheFile) {
    using vqtest::FaultFs;
    int64_t gone = stored(Id(1));
    auto fs = std::make_shared<FaultFs>();
    fs->Inject(FaultFs::Op::Remove, EROFS);
    RepoImpl r(std::make_shared<MessageStore>(root, fs), handles());
    auto st = r.DeleteByEmailId(Id(1));
    EXPECT_EQ(Msg(st), "failed to remove email file: remove " + filePath(Id(1)) + ": Read-only file system");
    ASSERT_FALSE(st);
    EXPECT_TRUE(vq::core::Is(st.error(), ErrFilesLeft));
    EXPECT_EQ(st.error().Errno(), EROFS);
    EXPECT_EQ(rowsOf(gone), none());
    EXPECT_TRUE(fileExists(Id(1)));

    fs->Heal();
    ASSERT_TRUE(r.DeleteByEmailId(Id(1)));
    EXPECT_FALSE(fileExists(Id(1)));
    ASSERT_EQ(fs->Calls(FaultFs::Op::Remove).size(), 2u);
    EXPECT_EQ(fs->Calls(FaultFs::Op::Remove)[1].path, filePath(Id(1)));

    // A directory in the file's place is no file to remove; the rows go all the same.
    int64_t other = stored(Id(2));
    std::filesystem::remove(filePath(Id(2)));
    std::filesystem::create_directories(filePath(Id(2)) + "/busy");
    auto dir = repo().DeleteByEmailId(Id(2));
    ASSERT_FALSE(dir);
    EXPECT_TRUE(vq::core::Is(dir.error(), ErrFilesLeft));
    EXPECT_EQ(dir.error().Message().rfind("failed to remove email file: remove " + filePath(Id(2)) + ": ", 0), 0u)
        << dir.error().Message();
    EXPECT_EQ(rowsOf(other), none());
}

TEST_F(DeleteTest, BatchRemovesRowsAndFiles) {
    std::vector<int64_t> ids{stored(Id(1)), stored(Id(2)), stored(Id(3))};
    ASSERT_TRUE(repo().DeleteBatch(Bg(), {{Id(1), "alice", 1234}, {Id(3), "alice", 1234}, {Id(9), "bob", 1}}));
    EXPECT_EQ(rowsOf(ids[0]), none());
    EXPECT_EQ(rowsOf(ids[2]), none());
    EXPECT_EQ(rowsOf(ids[1]), full());
    EXPECT_FALSE(fileExists(Id(1)));
    EXPECT_FALSE(fileExists(Id(3)));
    EXPECT_TRUE(fileExists(Id(2)));

    EXPECT_TRUE(repo().DeleteBatch(Bg(), {}));
    EXPECT_EQ(counts()["eh"], 1);
}

// Every file of a batch is removed only once the batch's rows are committed: at each removal a
// reader no longer finds the e-mail, so a crash or a stop at any point leaves at worst files
// without rows (the orphan sweep's), never a listed e-mail without its file.
TEST_F(DeleteTest, BatchCommitsItsRowsBeforeItRemovesAnyFile) {
    using vqtest::FaultFs;
    std::vector<int64_t> ids{stored(Id(1)), stored(Id(2)), stored(Id(3))};
    auto fs = std::make_shared<FaultFs>();
    auto [ctx, cancel] = vq::core::Context::WithCancel(Bg());
    std::vector<std::string> listedAtRemoval;
    // Looks through the read pool (committed rows only) at each removal, and stops the caller
    // at the first one, as a service stop during a cleaner's batch does.
    fs->Inject(FaultFs::Op::Remove, 0, [&, cancel = cancel](const FaultFs::Call& c) {
        const std::string id = c.path.substr(c.path.rfind('/') + 1);
        int64_t n = -1;
        auto st = svc.QuarantineReadDB()->QueryRow(Bg(), "SELECT count(*) FROM eh WHERE email_id = ?", id).Scan(n);
        if (!st || n != 0) listedAtRemoval.push_back(id);
        cancel();
        return false;
    });
    RepoImpl r(std::make_shared<MessageStore>(root, fs), handles());
    ASSERT_TRUE(r.DeleteBatch(ctx, {{Id(1), "", 0}, {Id(2), "", 0}, {Id(3), "", 0}}));
    EXPECT_TRUE(listedAtRemoval.empty()) << testing::PrintToString(listedAtRemoval);
    EXPECT_EQ(fs->Calls(FaultFs::Op::Remove).size(), 3u);  // the stop came after the commit
    for (auto id : ids) EXPECT_EQ(rowsOf(id), none());
    for (int n : {1, 2, 3}) EXPECT_FALSE(fileExists(Id(n))) << n;
}

// A file that cannot be removed keeps no row: every row of the batch is deleted, every other
// file removed, and the error names each file left.
TEST_F(DeleteTest, BatchFileFailuresLeaveOnlyThoseFiles) {
    std::vector<int64_t> ids{stored(Id(1)), stored(Id(2)), stored(Id(3)), stored(Id(4))};
    std::filesystem::remove(filePath(Id(2)));
    std::filesystem::create_directories(filePath(Id(2)) + "/busy");
    auto st = repo().DeleteBatch(Bg(), {{Id(1), "", 0}, {Id(2), "", 0}, {"../../etc/passwd", "", 0}, {Id(3), "", 0}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(vq::core::Is(st.error(), ErrFilesLeft));
    const std::string m = st.error().Message();
    EXPECT_EQ(m.rfind("failed to remove email file: remove " + filePath(Id(2)) + ": ", 0), 0u) << m;
    EXPECT_NE(m.find("; wrong hash '../../etc/passwd', should be size of 36"), std::string::npos) << m;
    for (int i : {0, 1, 2}) EXPECT_EQ(rowsOf(ids[i]), none()) << i;
    EXPECT_EQ(rowsOf(ids[3]), full());
    EXPECT_FALSE(fileExists(Id(1)));
    EXPECT_FALSE(fileExists(Id(3)));
    EXPECT_TRUE(fileExists(Id(4)));

    // A batch that never commits removes nothing.
    auto [ctx, cancel] = vq::core::Context::WithCancel(Bg());
    cancel();
    auto stopped = repo().DeleteBatch(ctx, {{Id(4), "", 0}});
    EXPECT_EQ(Msg(stopped), "failed to start transaction: context canceled");
    EXPECT_FALSE(vq::core::Is(stopped.error(), ErrFilesLeft));
    EXPECT_EQ(rowsOf(ids[3]), full());
    EXPECT_TRUE(fileExists(Id(4)));
}
