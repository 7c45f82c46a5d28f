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

// A file that cannot be removed keeps the rows: the transaction is rolled back.
TEST_F(DeleteTest, ByIdKeepsRowsWhenTheFileStays) {
    int64_t kept = stored(Id(1));
    std::filesystem::remove(filePath(Id(1)));
    std::filesystem::create_directories(filePath(Id(1)) + "/busy");  // a non-empty directory in its place
    auto st = repo().DeleteByEmailId(Id(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("failed to remove email file: remove " + filePath(Id(1)) + ": ", 0), 0u)
        << st.error().Message();
    EXPECT_EQ(rowsOf(kept), full());
}

// The repository removes files through the file system it was given.
TEST_F(DeleteTest, ByIdRemovesThroughItsFileSystem) {
    using vqtest::FaultFs;
    int64_t kept = stored(Id(1));
    auto fs = std::make_shared<FaultFs>();
    fs->Inject(FaultFs::Op::Remove, EROFS);
    RepoImpl r(std::make_shared<MessageStore>(root, fs), handles());
    auto st = r.DeleteByEmailId(Id(1));
    EXPECT_EQ(Msg(st), "failed to remove email file: remove " + filePath(Id(1)) + ": Read-only file system");
    EXPECT_EQ(rowsOf(kept), full());
    EXPECT_TRUE(fileExists(Id(1)));

    fs->Heal();
    ASSERT_TRUE(r.DeleteByEmailId(Id(1)));
    EXPECT_EQ(rowsOf(kept), none());
    EXPECT_FALSE(fileExists(Id(1)));
    ASSERT_EQ(fs->Calls(FaultFs::Op::Remove).size(), 2u);
    EXPECT_EQ(fs->Calls(FaultFs::Op::Remove)[1].path, filePath(Id(1)));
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

// The first failure rolls back every row of the batch; files removed before it stay removed.
TEST_F(DeleteTest, BatchFailureRollsBackAllRows) {
    std::vector<int64_t> ids{stored(Id(1)), stored(Id(2)), stored(Id(3))};
    std::filesystem::remove(filePath(Id(2)));
    std::filesystem::create_directories(filePath(Id(2)) + "/busy");
    auto st = repo().DeleteBatch(Bg(), {{Id(1), "", 0}, {Id(2), "", 0}, {Id(3), "", 0}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("failed to remove email file: ", 0), 0u) << st.error().Message();
    for (auto id : ids) EXPECT_EQ(rowsOf(id), full());
    EXPECT_FALSE(fileExists(Id(1)));
    EXPECT_TRUE(fileExists(Id(3)));

    // An id that cannot become a path fails the batch with the path error.
    auto bad = repo().DeleteBatch(Bg(), {{"../../etc/passwd", "", 0}, {Id(3), "", 0}});
    EXPECT_EQ(Msg(bad), "failed to remove email file: wrong hash '../../etc/passwd', should be size of 36");
    EXPECT_EQ(rowsOf(ids[2]), full());

    auto [ctx, cancel] = vq::core::Context::WithCancel(Bg());
    cancel();
    EXPECT_EQ(Msg(repo().DeleteBatch(ctx, {{Id(3), "", 0}})), "failed to start transaction: context canceled");
    EXPECT_TRUE(fileExists(Id(3)));
}
