// Placing a message file while the cleaner's folder pass removes empty folders under it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cerrno>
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

// Holds the first sync of one directory until released, as a slow disk would.
class HoldingFs : public vqtest::FaultFs {
public:
    explicit HoldingFs(std::string dir) : dir_(std::move(dir)) {}
    int Fsync(int fd) override {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char buf[4096];
        ssize_t n = ::readlink(link, buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir_ && !held_.exchange(true)) {
            std::unique_lock lk(mu_);
            holding_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return released_; });
        }
        return FaultFs::Fsync(fd);
    }
    void AwaitHeld() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return holding_; });
    }
    void Release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::string dir_;
    std::atomic<bool> held_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool holding_ = false, released_ = false;
};

// A save that files into a folder another save has just made does not return before that
// folder's entry is on disk: it syncs the entry itself rather than count on the first save's
// sync, which may still fail or not have begun.
TEST(MessageStoreTest, ASaveIntoAFolderStillBeingMadeSyncsItsEntryToo) {
    vqtest::ScratchDir dir;
    const std::string root = dir.path() + "/store";
    ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
    auto fs = std::make_shared<HoldingFs>(root + "/0f");
    MessageStore store(root, fs);
    const std::string second = "0f1e0000-4b5a-6978-8796-a5b4c3d2e1f0";
    auto file = [&](const std::string& id) {
        auto tmp = vq::helpers::CreateTempNamed(*fs, dir.path() + "/emailctrl" + id);
        EXPECT_TRUE(tmp) << tmp.error().Message();
        EXPECT_TRUE(vq::helpers::WriteAllAndSync(*fs, tmp->fd(), "message", tmp->path()));
        return std::move(*tmp);
    };
    auto tmp1 = file(kID);
    auto tmp2 = file(second);
    vq::core::Status st1 = vq::core::Ok(), st2 = vq::core::Ok();
    std::thread first([&] { st1 = store.Place(tmp1, kID); });
    fs->AwaitHeld();  // "0f/1e" is made; the sync of "0f", its entry, is under way
    std::atomic<bool> placed{false};
    std::thread next([&] {
        st2 = store.Place(tmp2, second);
        placed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(placed.load());
    fs->Release();
    first.join();
    next.join();
    ASSERT_TRUE(st1) << st1.error().Message();
    ASSERT_TRUE(st2) << st2.error().Message();
    size_t entrySyncs = 0;
    for (const auto& c : fs->Calls(vqtest::FaultFs::Op::Fsync))
        if (c.dir && c.path == root + "/0f") ++entrySyncs;
    EXPECT_EQ(entrySyncs, 2u);  // one for each save: the second began after the second asked
}

}  // namespace
