// Placing a message file while the cleaner's folder pass removes empty folders under it, and
// the folders of new messages made ready beside the save.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>

#include "helpers/fs.h"
#include "helpers/paths.h"
#include "models/repo/email/message_store.h"
#include "support/fault_fs.h"
#include "support/scratch.h"

namespace {

using vq::models::repo::email::MessageStore;

// Removes the folder of the first `races` links just before making them, as the folder pass
// does when it meets a folder that a save has made and not filled yet.
class EmptyingFs : public vqtest::FaultFs {
public:
    explicit EmptyingFs(int races) : races_(races) {}
    int Link(const std::string& from, const std::string& to) override {
        if (races_-- > 0) ::rmdir(vq::helpers::DirPath(to).c_str());
        return FaultFs::Link(from, to);
    }

private:
    std::atomic<int> races_;
};

const std::string kID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

TEST(MessageStoreTest, FolderRemovedUnderAPlacementIsMadeAgainOnce) {
    for (int races : {1, 2}) {
        SCOPED_TRACE(races);
        vqtest::ScratchDir dir;
        auto fs = std::make_shared<EmptyingFs>(races);
        MessageStore store(dir.path() + "/store", fs);
        auto tmp = vq::helpers::CreateTempNamed(*fs, dir.path() + "/emailctrl" + kID);
        ASSERT_TRUE(tmp) << tmp.error().Message();
        ASSERT_TRUE(vq::helpers::WriteAllAndSync(*fs, tmp->fd(), "message", tmp->path()));

        auto st = store.Place(*tmp, kID);
        auto target = vq::helpers::BuildFilePath(store.Root(), kID);
        ASSERT_TRUE(target);
        if (races == 1) {
            ASSERT_TRUE(st) << st.error().Message();
            EXPECT_EQ(vqtest::ReadFile(*target), "message");
        } else {
            // A folder that keeps vanishing is an error the save reports, not a loop.
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().Errno(), ENOENT) << st.error().Message();
            EXPECT_EQ(::access(target->c_str(), F_OK), -1);
        }
    }
}

// Holds the sync of one directory until the test lets it go, then fails it or lets it through.
class GatedSyncFs : public vqtest::FaultFs {
public:
    explicit GatedSyncFs(std::string dir) : dir_(std::move(dir)) {}
    int Fsync(int fd) override {
        char buf[PATH_MAX];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir_) {
            std::unique_lock lk(mu_);
            entered_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return open_; });
            if (failWith_) return failWith_;
        }
        return FaultFs::Fsync(fd);
    }
    void AwaitHeld() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return entered_; });
    }
    void Release(int failWith) {
        std::lock_guard lk(mu_);
        open_ = true;
        failWith_ = failWith;
        cv_.notify_all();
    }

private:
    std::string dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
    int failWith_ = 0;
};

vq::helpers::TempFile spoolFile(vq::helpers::FileOps& fs, const std::string& dir, const std::string& id) {
    auto tmp = vq::helpers::CreateTempNamed(fs, dir + "/emailctrl" + id);
    EXPECT_TRUE(tmp) << tmp.error().Message();
    EXPECT_TRUE(vq::helpers::WriteAllAndSync(fs, tmp->fd(), "message " + id, tmp->path()));
    return std::move(*tmp);
}

// The folders of a new message are made and their entries synced (the root's for "0f", "0f"'s
// for "1e") before the file is linked in; a message whose folder already exists starts nothing.
TEST(MessageStoreTest, PreparedFoldersAreOnDiskBeforeTheFileIsLinked) {
    vqtest::ScratchDir dir;
    auto fs = std::make_shared<vqtest::FaultFs>();
    MessageStore store(dir.path() + "/store", fs);
    ASSERT_TRUE(vq::helpers::MkdirAll(*fs, store.Root(), 0750));
    const std::string first = store.Root() + "/0f", leaf = first + "/1e";

    auto tmp = spoolFile(*fs, dir.path(), kID);
    auto prep = store.PrepareFolders(kID);
    ASSERT_TRUE(store.Place(tmp, kID, &prep));
    EXPECT_EQ(vqtest::ReadFile(leaf + "/" + kID), "message " + kID);
    std::vector<std::string> dirSyncs;
    for (const auto& c : fs->Calls(vqtest::FaultFs::Op::Fsync))
        if (c.dir) dirSyncs.push_back(c.path);
    std::sort(dirSyncs.begin(), dirSyncs.end());
    EXPECT_EQ(dirSyncs, (std::vector<std::string>{store.Root(), first, leaf}));
    auto links = fs->Calls(vqtest::FaultFs::Op::Link);
    ASSERT_EQ(links.size(), 1u);

    const std::string sibling = "0f1e0000-4b5a-6978-8796-a5b4c3d2e1f0";
    const size_t mkdirs = fs->Calls(vqtest::FaultFs::Op::Mkdir).size();
    auto tmp2 = spoolFile(*fs, dir.path(), sibling);
    auto prep2 = store.PrepareFolders(sibling);
    ASSERT_TRUE(store.Place(tmp2, sibling, &prep2));
    EXPECT_EQ(fs->Calls(vqtest::FaultFs::Op::Mkdir).size(), mkdirs);
    EXPECT_EQ(vqtest::ReadFile(leaf + "/" + sibling), "message " + sibling);
}

// Two saves into one new folder: the second finds the folder made but its entry not yet on disk,
// so it waits for the first one's sync, and that sync failing fails both, leaving no file.
TEST(MessageStoreTest, ASaveIntoAFolderStillBeingMadeWaitsForItsSync) {
    vqtest::ScratchDir dir;
    const std::string root = dir.path() + "/store";
    auto fs = std::make_shared<GatedSyncFs>(root + "/0f");
    MessageStore store(root, fs);
    ASSERT_TRUE(vq::helpers::MkdirAll(*fs, root, 0750));
    const std::string second = "0f1eaaaa-4b5a-6978-8796-a5b4c3d2e1f0";

    auto tmp1 = spoolFile(*fs, dir.path(), kID);
    auto tmp2 = spoolFile(*fs, dir.path(), second);
    auto prep1 = store.PrepareFolders(kID);
    fs->AwaitHeld();  // the folder is made, the entry's sync is under way
    auto prep2 = store.PrepareFolders(second);
    std::atomic<bool> placed{false};
    vq::core::Status st2 = vq::core::Ok();
    std::thread t([&] {
        st2 = store.Place(tmp2, second, &prep2);
        placed = true;
    });
    EXPECT_FALSE(placed.load());
    fs->Release(EIO);
    auto st1 = store.Place(tmp1, kID, &prep1);
    t.join();

    for (const auto* st : {&st1, &st2}) {
        ASSERT_FALSE(*st);
        EXPECT_EQ(st->error().Message(),
                  "failed to move file to " + root + "/0f/1e directory: sync " + root + "/0f: Input/output error");
    }
    EXPECT_EQ(fs->Calls(vqtest::FaultFs::Op::Link).size(), 0u);
    EXPECT_EQ(::access((root + "/0f/1e/" + kID).c_str(), F_OK), -1);
    EXPECT_EQ(::access((root + "/0f/1e/" + second).c_str(), F_OK), -1);
}

}  // namespace
