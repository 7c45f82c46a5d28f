#include "models/repo/email/message_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "helpers/paths.h"

namespace vq::models::repo::email {

namespace {
constexpr mode_t kDirMode = 0750;
// The name prefix of the copy made beside the target when the file lies on another file system.
constexpr const char* kCopyPrefix = "emailctrl";
}  // namespace

MessageStore::MessageStore(std::string root, std::shared_ptr<helpers::FileOps> fs)
    : root_(std::move(root)),
      fs_(fs ? std::move(fs) : helpers::SystemFileOps()),
      syncs_(std::make_shared<helpers::SharedDirSync>()),
      making_(std::make_shared<Making>()) {}

// One save's own folder work, shared by the save and the thread doing it.
struct FolderPrep::Job {
    std::shared_ptr<helpers::FileOps> fs;
    std::shared_ptr<helpers::SharedDirSync> syncs;
    std::string leaf;
    std::function<void()> forget;  // drops the folders from the store's list of those being made
    std::vector<std::string> dirs;  // the folders made, outermost first
    core::Status madeResult = core::Ok();
    std::promise<core::Status> made, synced;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;

    void Make() {
        if (auto st = helpers::MkdirAll(*fs, leaf, kDirMode, &dirs); !st)
            madeResult = core::Fail(core::Wrapf(st.error(), "failed to creat dir tree for path {}", leaf));
        made.set_value(madeResult);
    }
    // Each folder made is an entry of its parent; the parents' syncs may run in any order, as
    // long as all of them are over before the rows that need the file are committed.
    void Sync() {
        core::Status st = madeResult;
        for (auto it = dirs.rbegin(); st && it != dirs.rend(); ++it)
            if (auto synced = syncs->Sync(*fs, helpers::DirPath(*it)); !synced)
                st = core::Fail(core::Wrapf(synced.error(), "failed to move file to {} directory", leaf));
        forget();
        synced.set_value(std::move(st));
    }
    void AwaitGo() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
    }
    void Go() {
        std::lock_guard lk(mu);
        go = true;
        cv.notify_all();
    }
};

namespace {

// The first failure among steps, each waited for.
core::Status firstFailure(const std::vector<std::shared_future<core::Status>>& steps) {
    for (const auto& f : steps) {
        try {
            if (const core::Status& st = f.get(); !st) return st;
        } catch (const std::exception& ex) {
            // A step that died without its result (out of memory): its folders are not known
            // to be on disk.
            return core::Fail(core::Error::New(std::string("failed to make the message folders: ") + ex.what()));
        }
    }
    return core::Ok();
}

}  // namespace

core::Status FolderPrep::Made() {
    if (result_ && !*result_) return *result_;
    return firstFailure(made_);
}

void FolderPrep::Release() {
    if (released_ || !job_) return;
    released_ = true;
    if (worker_.joinable()) job_->Go();
    else job_->Sync();
}

core::Status FolderPrep::Wait() {
    if (result_) return *result_;
    Release();
    if (worker_.joinable()) worker_.join();
    core::Status st = firstFailure(made_);
    if (st) st = firstFailure(synced_);
    result_ = st;
    return st;
}

FolderPrep MessageStore::PrepareFolders(const std::string& id) const {
    FolderPrep prep;
    auto dir = helpers::BuildDirPath(root_, id);
    if (!dir) {
        prep.result_ = core::Fail(core::Wrap(dir.error(), "failed to build path"));
        return prep;
    }
    const std::string leaf = *dir;
    const std::string parent = helpers::DirPath(leaf);
    struct stat st {};
    const bool exists = fs_->Stat(leaf, &st) == 0 && S_ISDIR(st.st_mode);

    auto job = std::make_shared<FolderPrep::Job>();
    {
        std::lock_guard lk(making_->mu);
        // Looked up only after the folder was seen: a prep lists its folders before it makes
        // them and drops them once their entries are on disk, so a folder seen here is either
        // still listed or durable already.
        if (auto it = making_->folders.find(leaf); it != making_->folders.end()) {
            prep.made_.push_back(it->second.made);
            prep.synced_.push_back(it->second.synced);  // the save making it covers its parent too
            return prep;
        }
        if (exists) return prep;
        const Making::Steps steps{job->made.get_future().share(), job->synced.get_future().share()};
        prep.made_.push_back(steps.made);
        prep.synced_.push_back(steps.synced);
        std::vector<std::string> mine{leaf};
        making_->folders.emplace(leaf, steps);
        if (auto it = making_->folders.find(parent); it != making_->folders.end()) {
            prep.synced_.push_back(it->second.synced);
        } else {
            mine.push_back(parent);
            making_->folders.emplace(parent, steps);
        }
        job->forget = [making = making_, mine] {
            std::lock_guard lk(making->mu);
            for (const auto& f : mine) making->folders.erase(f);
        };
    }
    job->fs = fs_;
    job->syncs = syncs_;
    job->leaf = leaf;
    prep.job_ = job;
    try {
        prep.worker_ = std::thread([job] {
            job->Make();
            job->AwaitGo();
            job->Sync();
        });
    } catch (const std::system_error&) {
        job->Make();  // no thread to be had: the save does the work itself, in its own time
    }
    return prep;
}

core::Status MessageStore::Place(const helpers::TempFile& file, const std::string& id, FolderPrep* prep) const {
    auto dir = helpers::BuildDirPath(root_, id);
    if (!dir) return core::Fail(core::Wrap(dir.error(), "failed to build path"));
    if (prep) {
        prep->Release();
        VQ_TRY(prep->Made());
    }
    // The cleaner's folder pass removes empty folders while saves run: it may take the folder
    // made here before the file is in it. Making the folders again once is enough, as the pass
    // visits each folder once a day.
    for (int attempt = 0;; ++attempt) {
        std::vector<std::string> made;
        if (!prep || attempt > 0)
            if (auto st = helpers::MkdirAll(*fs_, *dir, kDirMode, &made); !st)
                return core::Fail(core::Wrapf(st.error(), "failed to creat dir tree for path {}", *dir));
        auto st = helpers::LinkIntoDir(*fs_, file, *dir, id, made, kCopyPrefix, syncs_.get());
        if (st) break;
        if (attempt == 0 && st.error().Errno() == ENOENT) continue;
        return core::Fail(core::Wrapf(st.error(), "failed to move file to {} directory", *dir));
    }
    if (prep) {
        if (auto st = prep->Wait(); !st) {
            fs_->Unlink(*dir + "/" + id);
            return st;
        }
    }
    return core::Ok();
}

core::Status MessageStore::Remove(const std::string& id) const {
    auto path = VQ_TRY(helpers::BuildFilePath(root_, id));
    if (int rc = fs_->Remove(path); rc != 0 && rc != ENOENT) return core::Fail(core::Error::Sys("remove", path, rc));
    return core::Ok();
}

}  // namespace vq::models::repo::email
