#include "models/repo/email/message_store.h"

#include <algorithm>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "helpers/paths.h"

namespace vq::models::repo::email {

namespace {
constexpr mode_t kDirMode = 0750;
// The name prefix of the copy made beside the target when the file lies on another file system.
constexpr const char* kCopyPrefix = "emailctrl";
}  // namespace

bool IsCopyName(std::string_view name) {
    const std::string_view prefix = kCopyPrefix;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

MessageStore::MessageStore(std::string root, std::shared_ptr<helpers::FileOps> fs)
    : root_(std::move(root)),
      fs_(std::move(fs)) {
    if (!fs_) throw std::invalid_argument("message store: no file operations");
}

core::Status MessageStore::Place(const helpers::TempFile& file, const std::string& id, helpers::SrcSync fileSync,
                                 bool* fileSyncFailed) const {
    auto dir = helpers::BuildDirPath(root_, id);
    if (!dir) return core::Fail(core::Wrap(dir.error(), "failed to build path"));
    // The cleaner's folder pass removes empty folders while saves run: it may take the folder
    // made here before the file is in it. Making the folders again once is enough, as the pass
    // visits each folder once a day.
    for (int attempt = 0;; ++attempt) {
        std::vector<std::string> made, entries;
        {
            // Made and noted under the lock of the outer folder: no save that files below it can
            // find these folders without knowing that their entries are still to be synced.
            // Saves into other outer folders make theirs meanwhile.
            const std::string outer = helpers::DirPath(*dir);
            std::lock_guard making(unsettled_.making[std::hash<std::string>{}(outer) % Unsettled::kStripes]);
            if (auto st = helpers::MkdirAll(*fs_, *dir, kDirMode, &made); !st)
                return core::Fail(core::Wrapf(st.error(), "failed to creat dir tree for path {}", *dir));
            std::lock_guard lk(unsettled_.mu);
            for (const auto& d : unsettled_.dirs)
                if ((*dir == d || dir->starts_with(d + "/")) &&
                    std::find(entries.begin(), entries.end(), d) == entries.end())
                    entries.push_back(d);
            entries.insert(entries.end(), made.begin(), made.end());
            unsettled_.dirs.insert(made.begin(), made.end());
        }
        // Outer folders first, as MkdirAll makes them.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        auto st = helpers::LinkIntoDir(*fs_, file, *dir, id, entries, kCopyPrefix, &syncs_, fileSync, fileSyncFailed);
        {
            std::lock_guard lk(unsettled_.mu);
            for (const auto& d : made) unsettled_.dirs.erase(unsettled_.dirs.find(d));
        }
        if (st) break;
        if (fileSyncFailed && *fileSyncFailed) return st;  // the caller names the file's own sync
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
