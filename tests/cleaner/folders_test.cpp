// The daily pass over the storage tree on real directories: the orphan sweep, the two walks,
// links that must never be followed, and the failures that must not stop the pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cleaner/cleaner.h"
#include "cleaner/store_fixture.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using vq::core::Context;
namespace email = vq::models::repo::email;
namespace fsys = std::filesystem;

namespace {

class FolderPassTest : public cleanertest::StoreTest {
protected:
    std::unique_ptr<vq::cleaner::Cleaner> cleaner(vq::cleaner::Deps d) { return cleanertest::MustCleaner(Root(), d); }
    std::unique_ptr<vq::cleaner::Cleaner> cleaner() { return cleaner(deps()); }

    std::string path(const std::string& rel) const { return Root() + "/" + rel; }
    void dir(const std::string& rel) const { fsys::create_directories(path(rel)); }
    // A file below the root whose last change lies `age` in the past.
    std::string file(const std::string& rel, vq::core::Duration age) {
        fsys::create_directories(fsys::path(path(rel)).parent_path());
        vqtest::WriteFile(path(rel), "x");
        cleanertest::SetMTime(path(rel), clock->Now() - std::chrono::duration_cast<std::chrono::microseconds>(age));
        return path(rel);
    }
    // Where a message file of this id lives, relative to the root.
    static std::string slot(const std::string& id) { return id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id; }
    static bool exists(const std::string& p) { return cleanertest::Exists(p); }
};

const std::string kOrphan = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kYoung = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kLost = "77665544-0000-4000-8000-000000000003";
const std::string kLonely = "99887766-0000-4000-8000-000000000004";

}  // namespace

TEST_F(FolderPassTest, EmptyLeavesAndTheirEmptiedParentsGoInOnePassTheRootStays) {
    dir("ab/cd");
    dir("ab/ce");
    file("ab/ce/keep", 0s);
    dir("ef/01");
    dir("ef/02");
    dir("gg");
    auto c = cleaner();
    ASSERT_TRUE(c->cleanEmptyFolders());
    EXPECT_FALSE(exists(path("ab/cd")));
    EXPECT_TRUE(exists(path("ab/ce/keep")));
    EXPECT_FALSE(exists(path("ef")));
    EXPECT_FALSE(exists(path("gg")));
    EXPECT_TRUE(exists(path("quarantine.db")));
    EXPECT_TRUE(exists(Root()));

    // A root with nothing in it is never removed.
    vqtest::ScratchDir empty;
    auto d = deps();
    d.store = std::make_shared<email::MessageStore>(empty.path(), fs);
    auto bare = cleanertest::MustCleaner(empty.path(), d);
    ASSERT_TRUE(bare->cleanEmptyFolders());
    EXPECT_TRUE(exists(empty.path()));
}

TEST_F(FolderPassTest, LinksInsideTheRootAreNeverFollowed) {
    vqtest::ScratchDir outside;
    fsys::create_directories(outside / "empty");
    fsys::create_directories(outside / "ab/cd");
    vqtest::WriteFile(outside / "mail", "not ours");
    cleanertest::SetMTime(outside / "mail", clock->Now() - 48h);
    const std::string id = "abcd0000-0000-4000-8000-000000000009";
    vqtest::WriteFile(outside / id, "not ours either");
    cleanertest::SetMTime(outside / id, clock->Now() - 48h);

    dir("ab/cd");
    fsys::create_directory_symlink(outside.path(), path("ab/link"));  // a link to a directory
    fsys::create_symlink(outside / id, path(slot(id)));               // a message-file name, a link
    fsys::create_directory_symlink(outside.path(), path("zz"));       // a first-level name, a link
    auto c = cleaner();
    ASSERT_TRUE(c->cleanEmptyFolders());

    EXPECT_TRUE(exists(outside / "empty"));
    EXPECT_TRUE(exists(outside / "ab/cd"));
    EXPECT_TRUE(exists(outside / "mail"));
    EXPECT_TRUE(exists(outside / id));
    EXPECT_TRUE(exists(path("ab/link")));
    EXPECT_TRUE(exists(path(slot(id))));
    EXPECT_TRUE(exists(path("zz")));
}

TEST_F(FolderPassTest, OrphanMessageFilesAndUnfinishedCopiesGoFirstAndOnlyThem) {
    auto& logs = vqtest::LogCapture::Get();
    // Indexed and old: a stored e-mail.
    std::string stored = cleanertest::StoreMail(*repo, Root(), "a@example.com", 10, 1000);
    cleanertest::SetMTime(stored, clock->Now() - 72h);
    std::string orphan = file(slot(kOrphan), 61min);
    std::string young = file(slot(kYoung), 59min);  // may be a save whose rows are on their way
    // Copies into the store that a process ended in (a kill during a copy across file systems):
    // the old one goes, the young one may still be written to.
    std::string unfinished = file("0a/1b/emailctrl123", 61min);
    std::string copying = file("0a/1b/emailctrl456", 59min);
    file("0a/1b/emailctrl789/kept", 72h);  // a directory of that name is nobody's copy
    // Not message files nor copies, however old: names in the wrong directories or of neither form.
    std::vector<std::string> others = {
        file("77/66/" + kOrphan, 72h), file("0a/1b/notes.txt", 72h),     file("0a/emailctrl123", 72h),
        file(kLost, 72h),              file("77/" + kLost, 72h),         file("77/66/55/" + kLost, 72h),
        file("emailctrl123", 72h),     file("0a/1b/emailctrl12x", 72h),  file("0a/1b/emailctrl", 72h),
    };
    // Its own directories become empty by the sweep and go in the same pass.
    std::string lonely = file(slot(kLonely), 2h);

    auto mark = logs.Mark();
    auto c = cleaner();
    ASSERT_TRUE(c->cleanEmptyFolders());
    EXPECT_FALSE(exists(orphan));
    EXPECT_FALSE(exists(lonely));
    EXPECT_FALSE(exists(path("99"))) << "the directories the sweep emptied stay";
    EXPECT_TRUE(exists(stored));
    EXPECT_TRUE(exists(young));
    EXPECT_FALSE(exists(unfinished));
    EXPECT_TRUE(exists(copying));
    EXPECT_TRUE(exists(path("0a/1b/emailctrl789")));
    for (const auto& o : others) EXPECT_TRUE(exists(o)) << o;
    EXPECT_TRUE(exists(path("quarantine.db")));
    const std::string text = logs.Since(mark);
    EXPECT_NE(text.find("\tremoved orphan message files\t{\"component\": \"Cleaner\", \"count\": 2}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tremoved orphan message file\t{\"component\": \"Cleaner\", \"path\": \"" + orphan + "\"}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tremoved unfinished copies\t{\"component\": \"Cleaner\", \"count\": 1}"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\tremoved unfinished copy\t{\"component\": \"Cleaner\", \"path\": \"" + unfinished + "\"}"),
              std::string::npos)
        << text;
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 1);
}

TEST_F(FolderPassTest, ALookupThatFailsRemovesNothingAndTheWalksStillRun) {
    auto& logs = vqtest::LogCapture::Get();
    std::string orphan = file(slot(kOrphan), 3h);
    dir("ee/ff");
    auto d = deps();
    d.indexedEmailIDs = [](const std::vector<std::string>&) -> vq::core::Result<std::set<std::string>> {
        return vq::core::Fail("database is locked");
    };
    auto mark = logs.Mark();
    auto c = cleaner(d);
    ASSERT_TRUE(c->cleanEmptyFolders());
    EXPECT_TRUE(exists(orphan));
    EXPECT_FALSE(exists(path("ee")));
    EXPECT_NE(logs.Since(mark).find("\tfailed to sweep orphan message files\t{\"component\": \"Cleaner\", \"error\": "
                                    "\"failed to look up the index for " + path("0a/1b") + ": database is locked\"}"),
              std::string::npos)
        << logs.Since(mark);
}

TEST_F(FolderPassTest, AFailedRemovalIsLoggedAndAnUnreadableDirectoryEndsTheWalk) {
    auto& logs = vqtest::LogCapture::Get();
    dir("ab/cd");
    dir("ab/ce");
    fs->Inject(vqtest::FaultFs::Op::Remove, EBUSY, vqtest::FaultFs::PathIs(path("ab/cd")));
    auto mark = logs.Mark();
    auto c = cleaner();
    ASSERT_TRUE(c->cleanEmptyFolders());
    EXPECT_TRUE(exists(path("ab/cd")));
    EXPECT_FALSE(exists(path("ab/ce")));
    EXPECT_NE(logs.Since(mark).find("\tfailed to remove empty directory\t{\"component\": \"Cleaner\", \"path\": \"" +
                                    path("ab/cd") + "\", \"error\": \"remove " + path("ab/cd") +
                                    ": Device or resource busy\"}"),
              std::string::npos)
        << logs.Since(mark);

    fs->Heal();
    dir("zz/yy");
    fs->Inject(vqtest::FaultFs::Op::ReadDir, EACCES, vqtest::FaultFs::PathIs(path("zz")));
    auto st = c->cleanEmptyFolders();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "first walk through rootDir failed: open " + path("zz") + ": Permission denied");
}
