#include "models/repo/email/message_store.h"

#include <sys/stat.h>

#include <cerrno>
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

core::Status FolderPrep::Wait() {
    if (result_) return *result_;
    if (worker_.joinable()) worker_.join();
    core::Status st = core::Ok();
    for (const auto& w : waits_) {
        if (!st) break;
        try {
            st = w.get();
        } catch (const std::exception& ex) {
            // A preparation that died without its result (out of memory): its folders are not
            // known to be on disk.
            st = core::Fail(core::Error::New(std::string("failed to make the message folders: ") + ex.what()));
        }
    }
    waits_.clear();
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

    auto done = std::make_shared<std::promise<core::Status>>();
    std::vector<std::string> mine;
    {
        std::lock_guard lk(making_->mu);
        // Looked up only after the folder was seen: a prep lists its folders before it makes
        // them and drops them once their entries are on disk, so a folder seen here is either
        // still listed or durable already.
        if (auto it = making_->folders.find(leaf); it != making_->folders.end()) {
            prep.waits_.push_back(it->second);
            return prep;  // the save making it covers its parent too
        }
        if (exists) return prep;
        auto fut = done->get_future().share();
        prep.waits_.push_back(fut);
        mine.push_back(leaf);
        making_->folders.emplace(leaf, fut);
        if (auto it = making_->folders.find(parent); it != making_->folders.end()) prep.waits_.push_back(it->second);
        else {
            mine.push_back(parent);
            making_->folders.emplace(parent, fut);
        }
    }

    auto work = [fs = fs_, syncs = syncs_, making = making_, leaf, mine, done] {
        std::vector<std::string> made;
        core::Status st = helpers::MkdirAll(*fs, leaf, kDirMode, &made);
        if (!st) st = core::Fail(core::Wrapf(st.error(), "failed to creat dir tree for path {}", leaf));
        // Each folder made is an entry of its parent; the parents' syncs may run in any order,
        // as long as all of them are over before the rows that need the file are committed.
        for (auto it = made.rbegin(); st && it != made.rend(); ++it)
            if (auto synced = syncs->Sync(*fs, helpers::DirPath(*it)); !synced)
                st = core::Fail(core::Wrapf(synced.error(), "failed to move file to {} directory", leaf));
        {
            std::lock_guard lk(making->mu);
            for (const auto& f : mine) making->folders.erase(f);
        }
        done->set_value(std::move(st));
    };
    try {
        prep.worker_ = std::thread(work);
    } catch (const std::system_error&) {
        work();  // no thread to be had: the save does the work itself, as before
    }
    return prep;
}

core::Status MessageStore::Place(const helpers::TempFile& file, const std::string& id, FolderPrep* prep) const {
    auto dir = helpers::BuildDirPath(root_, id);
    if (!dir) return core::Fail(core::Wrap(dir.error(), "failed to build path"));
    if (prep) VQ_TRY(prep->Wait());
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
    return core::Ok();
}

core::Status MessageStore::Remove(const std::string& id) const {
    auto path = VQ_TRY(helpers::BuildFilePath(root_, id));
    if (int rc = fs_->Remove(path); rc != 0 && rc != ENOENT) return core::Fail(core::Error::Sys("remove", path, rc));
    return core::Ok();
}

}  // namespace vq::models::repo::email
