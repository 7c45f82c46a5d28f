// The shared file-system steps: directory modes under a strict umask, and a move that must
// leave nothing at its target when the disk fails it.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/fs.h"
#include "support/fault_fs.h"
#include "support/scratch.h"

using namespace vq;
using vqtest::FaultFs;

namespace {

int modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<int>(st.st_mode & 07777);
}

// Syncs of one directory shared by concurrent callers: each caller returns only after a sync
// that began after it asked, a failure reaches its callers, and the next call syncs again.
TEST(SharedDirSync, EveryCallIsCoveredAndFailuresReachTheirCallers) {
    vqtest::ScratchDir dir;
    auto ops = std::make_shared<FaultFs>();
    helpers::SharedDirSync syncs;
    ASSERT_TRUE(syncs.Sync(*ops, dir.path()));
    ASSERT_TRUE(syncs.Sync(*ops, dir.path()));
    EXPECT_EQ(ops->Calls(FaultFs::Op::Fsync).size(), 2u);  // one after the other: no sharing

    ops->Inject(FaultFs::Op::Fsync, EIO);
    auto st = syncs.Sync(*ops, dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "sync " + dir.path() + ": Input/output error");
    ops->Heal();
    EXPECT_TRUE(syncs.Sync(*ops, dir.path()));

    constexpr int kThreads = 16;
    const size_t before = ops->Calls(FaultFs::Op::Fsync).size();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] { ok += bool(syncs.Sync(*ops, dir.path())); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads);
    const size_t syncsMade = ops->Calls(FaultFs::Op::Fsync).size() - before;
    EXPECT_GE(syncsMade, 1u);
    EXPECT_LE(syncsMade, static_cast<size_t>(kThreads));
}

}  // namespace

TEST(MkdirAll, ModesAndTheDirectoriesItMade) {
    vqtest::ScratchDir dir;
    const mode_t old = ::umask(077);
    const struct {
        helpers::DirModes modes;
        int want;
    } cases[] = {{helpers::DirModes::Exact, 0750}, {helpers::DirModes::Umasked, 0700}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string top = dir / ("t" + std::to_string(n++));
        std::vector<std::string> made;
        ASSERT_TRUE(helpers::MkdirAll(*helpers::SystemFileOps(), top + "/a/b/", 0750, &made, c.modes));
        EXPECT_EQ(made, (std::vector<std::string>{top, top + "/a", top + "/a/b"}));
        for (const auto& d : made) EXPECT_EQ(modeOf(d), c.want) << d;
        // Made already: nothing more is made, nothing fails.
        made.clear();
        ASSERT_TRUE(helpers::MkdirAll(*helpers::SystemFileOps(), top + "/a/b", 0750, &made, c.modes));
        EXPECT_TRUE(made.empty());
    }
    ::umask(old);

    vqtest::WriteFile((dir / "file"), "x");
    auto st = helpers::MkdirAll(*helpers::SystemFileOps(), (dir / "file") + "/sub", 0750);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "file") + ": Not a directory");
}

// A temporary file gets exactly the mode asked for, whether or not the umask took bits from it.
TEST(CreateTempNamed, ModeIsExactWhateverTheUmask) {
    vqtest::ScratchDir dir;
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{077, 0600}, {077, 0640}, {022, 0600}, {0, 0600}, {0277, 0600}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const mode_t old = ::umask(c.umask);
        auto f = helpers::CreateTempNamed(*helpers::SystemFileOps(), dir / ("f" + std::to_string(n++)), c.mode);
        ::umask(old);
        ASSERT_TRUE(f) << f.error().Message();
        EXPECT_EQ(modeOf(f->path()), static_cast<int>(c.mode));
    }
}

// A synced write leaves exactly its bytes with the mode asked for, tells which step failed, and
// an open failing with the errno the caller expects does nothing.
TEST(WriteFileSynced, WritesSyncsAndNamesTheFailedStep) {
    vqtest::ScratchDir dir;
    using Sync = helpers::FileWrite::Sync;
    const int create = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    auto fs = helpers::SystemFileOps();

    const mode_t old = ::umask(077);
    ASSERT_TRUE(helpers::WriteFileSynced(*fs, dir / "exact", "abc", {create, 0640, true, Sync::Full}));
    ASSERT_TRUE(helpers::WriteFileSynced(*fs, dir / "masked", "", {create, 0640, false, Sync::None}));
    ::umask(old);
    EXPECT_EQ(vqtest::ReadFile(dir / "exact"), "abc");
    EXPECT_EQ(modeOf(dir / "exact"), 0640);
    EXPECT_EQ(modeOf(dir / "masked"), 0600);
    ASSERT_TRUE(helpers::WriteFileSynced(*fs, dir / "exact", "x", {create, 0640, false, Sync::Data}));
    EXPECT_EQ(vqtest::ReadFile(dir / "exact"), "x") << "truncated and rewritten";

    auto missing = helpers::WriteFileSynced(*fs, dir / "none", "", {O_RDONLY | O_CLOEXEC, 0, false, Sync::Data});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "open " + (dir / "none") + ": No such file or directory");
    EXPECT_TRUE(vq::core::Is(missing.error(), vq::core::ErrNotExist));
    EXPECT_TRUE(helpers::WriteFileSynced(*fs, dir / "none", "", {O_RDONLY | O_CLOEXEC, 0, false, Sync::Data, ENOENT}));
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));

    FaultFs faulty;
    faulty.Inject(FaultFs::Op::Fsync, EIO);
    auto sync = helpers::WriteFileSynced(faulty, dir / "f", "abc", {create, 0600, false, Sync::Full});
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().Message(), "sync " + (dir / "f") + ": Input/output error");
    EXPECT_EQ(sync.error().Errno(), EIO);
}

// Whichever step of a move across file systems fails, the target name never holds a file and
// the source stays for its owner.
TEST(MoveIntoDir, FailedStepLeavesNothingAtTheTarget) {
    const struct {
        const char* name;
        FaultFs::Op op;
        int err;
        FaultFs::When when;
        const char* wantPrefix;
    } cases[] = {
        {"copy not synced", FaultFs::Op::Fsync, ENOSPC, FaultFs::OnFile(), "sync "},
        {"copy not renamed", FaultFs::Op::Rename, EIO, {}, "rename "},
        {"directory not synced", FaultFs::Op::Fsync, EIO, FaultFs::OnDirectory(), "sync "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::ScratchDir dir;
        const std::string spool = (dir / "spool"), store = (dir / "store");
        ASSERT_TRUE(helpers::MkdirAll(*helpers::SystemFileOps(), spool, 0750));
        ASSERT_TRUE(helpers::MkdirAll(*helpers::SystemFileOps(), store, 0750));

        FaultFs fs;
        auto src = helpers::CreateTemp(fs, spool, "t");
        ASSERT_TRUE(src);
        ASSERT_EQ(::write(src->fd(), "data", 4), 4);
        fs.Inject(FaultFs::Op::Rename, EXDEV, FaultFs::BetweenDirectories());
        fs.Inject(c.op, c.err, c.when);

        auto st = helpers::MoveIntoDir(fs, *src, store, "name", {}, "t");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message().rfind(c.wantPrefix, 0), 0u) << st.error().Message();
        EXPECT_EQ(st.error().Errno(), c.err);
        EXPECT_TRUE(std::filesystem::is_empty(store));
        EXPECT_TRUE(std::filesystem::exists(src->path()));
    }
}

namespace {

// Each sync waits until another one has started beside it (or a second has passed), and the
// most running at once is kept: syncs run one after another show 1.
class OverlapFs : public helpers::FileOps {
public:
    int Fsync(int fd) override {
        std::unique_lock lk(mu_);
        ++running_;
        most_ = std::max(most_, running_);
        cv_.notify_all();
        cv_.wait_for(lk, std::chrono::seconds(1), [&] { return running_ > 1; });
        lk.unlock();
        int rc = helpers::FileOps::Fsync(fd);
        lk.lock();
        --running_;
        return rc;
    }
    int most() {
        std::lock_guard lk(mu_);
        return most_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0, most_ = 0;
};

}  // namespace

// A file linked in with SrcSync::WithEntries is synced beside its folders, not before them; a
// failure of the file's own sync is told apart from a folder's, and either leaves nothing at
// the target while the source keeps its name.
TEST(LinkIntoDir, TheFileSyncsBesideItsFoldersAndAFailureLeavesNothing) {
    vqtest::ScratchDir dir;
    const std::string spool = dir / "spool", store = dir.path() + "/store/ab/cd";
    ASSERT_TRUE(helpers::MkdirAll(*helpers::SystemFileOps(), spool, 0750));
    std::vector<std::string> made;
    ASSERT_TRUE(helpers::MkdirAll(*helpers::SystemFileOps(), store, 0750, &made));

    OverlapFs overlap;
    auto src = helpers::CreateTemp(overlap, spool, "t");
    ASSERT_TRUE(src);
    ASSERT_EQ(::write(src->fd(), "data", 4), 4);
    bool fileFailed = false;
    ASSERT_TRUE(helpers::LinkIntoDir(overlap, *src, store, "name", made, "t", nullptr, helpers::SrcSync::WithEntries,
                                     &fileFailed));
    EXPECT_FALSE(fileFailed);
    EXPECT_GE(overlap.most(), 2);
    EXPECT_TRUE(std::filesystem::exists(store + "/name"));

    const struct {
        const char* name;
        FaultFs::When when;
        bool fileFailed;
    } cases[] = {
        {"file not synced", FaultFs::OnFile(), true},
        {"folder not synced", FaultFs::OnDirectory(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultFs fs;
        auto f = helpers::CreateTemp(fs, spool, "t");
        ASSERT_TRUE(f);
        fs.Inject(FaultFs::Op::Fsync, EIO, c.when);
        bool failed = false;
        auto st = helpers::LinkIntoDir(fs, *f, store, "other", {}, "t", nullptr, helpers::SrcSync::WithEntries, &failed);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message().rfind("sync ", 0), 0u) << st.error().Message();
        EXPECT_EQ(failed, c.fileFailed);
        EXPECT_FALSE(std::filesystem::exists(store + "/other"));
        EXPECT_TRUE(std::filesystem::exists(f->path()));
    }
}
