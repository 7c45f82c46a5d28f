#include "cleaner/folders.h"

#include <cerrno>

#include <algorithm>

#include "helpers/paths.h"
#include "models/repo/email/repo.h"

namespace vq::cleaner {

namespace log = instr::log;
using core::Error;
using core::Fail;
using core::Ok;
using core::Status;

namespace {

core::SysTime modTime(const struct stat& st) {
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return core::SysTime(std::chrono::duration_cast<core::SysTime::duration>(since));
}

// True for the name of a stored message file in the directories named by its first four
// characters; anything else in the tree (databases, markers, copies in progress) is not one.
bool isMessageFile(const std::string& l1, const std::string& l2, const std::string& name) {
    return models::repo::email::IsUUIDText(name) && name.compare(0, 2, l1) == 0 && name.compare(2, 2, l2) == 0;
}

}  // namespace

FolderPass::FolderPass(std::shared_ptr<const models::repo::email::MessageStore> store, IndexLookup indexed,
                       std::shared_ptr<core::Clock> clock, log::Logger logger)
    : store_(std::move(store)), indexed_(std::move(indexed)), clock_(std::move(clock)), logger_(std::move(logger)) {}

int FolderPass::sortedEntries(const std::string& dir, std::vector<std::string>* names) const {
    names->clear();
    if (int rc = store_->Fs().ReadDir(dir, names); rc != 0) return rc;
    std::sort(names->begin(), names->end());
    return 0;
}

core::Result<int64_t> FolderPass::SweepOrphanFiles() {
    auto& fs = store_->Fs();
    const std::string& root = store_->Root();
    const core::SysTime cutoff = clock_->Now() - kOrphanMinAge;
    int64_t removed = 0;
    std::optional<Error> firstErr;
    auto keep = [&](Error e) {
        if (!firstErr) firstErr = std::move(e);
    };
    // Entries that vanish meanwhile were deleted or released by the API: nothing to sweep there.
    auto isDir = [&](const std::string& path) {
        struct stat st {};
        int rc = fs.Lstat(path, &st);
        if (rc != 0 && rc != ENOENT) keep(Error::Sys("lstat", path, rc));
        return rc == 0 && S_ISDIR(st.st_mode);
    };
    auto list = [&](const std::string& dir, std::vector<std::string>* names) {
        int rc = sortedEntries(dir, names);
        if (rc != 0 && rc != ENOENT) keep(Error::Sys("readdir", dir, rc));
        return rc == 0;
    };

    int64_t copiesRemoved = 0;
    std::vector<std::string> top, mid, files;
    if (int rc = sortedEntries(root, &top); rc != 0) return Fail(Error::Sys("readdir", root, rc));
    for (const auto& l1 : top) {
        const std::string p1 = helpers::JoinPath({root, l1});
        if (l1.size() != 2 || !isDir(p1) || !list(p1, &mid)) continue;
        for (const auto& l2 : mid) {
            const std::string p2 = helpers::JoinPath({p1, l2});
            if (l2.size() != 2 || !isDir(p2) || !list(p2, &files)) continue;
            std::vector<std::string> candidates, copies;
            for (const auto& name : files) {
                const bool message = isMessageFile(l1, l2, name);
                if (!message && !models::repo::email::IsCopyName(name)) continue;
                const std::string path = helpers::JoinPath({p2, name});
                struct stat st {};
                if (int rc = fs.Lstat(path, &st); rc != 0) {
                    if (rc != ENOENT) keep(Error::Sys("lstat", path, rc));
                    continue;
                }
                if (!S_ISREG(st.st_mode) || modTime(st) > cutoff) continue;
                (message ? candidates : copies).push_back(name);
            }
            if (auto st = sweepLeaf(p2, candidates, &removed); !st) keep(st.error());
            // A copy into the store that its process never finished (it ended during the copy):
            // no row names it, and a copy in progress is written to all along, so it is never
            // this old.
            for (const auto& name : copies) {
                const std::string path = helpers::JoinPath({p2, name});
                if (int rc = fs.Unlink(path); rc != 0) {
                    if (rc != ENOENT) keep(Error::Sys("remove", path, rc));
                    continue;
                }
                ++copiesRemoved;
                logger_.Info("removed unfinished copy", {log::String("path", path)});
            }
        }
    }
    if (removed > 0) logger_.Info("removed orphan message files", {log::Int("count", removed)});
    if (copiesRemoved > 0) logger_.Info("removed unfinished copies", {log::Int("count", copiesRemoved)});
    if (firstErr) return Fail(*firstErr);
    return removed;
}

Status FolderPass::sweepLeaf(const std::string& dir, const std::vector<std::string>& candidates, int64_t* removed) {
    if (candidates.empty()) return Ok();
    auto indexed = indexed_(candidates);
    if (!indexed) return Fail(core::Wrapf(indexed.error(), "failed to look up the index for {}", dir));
    std::optional<Error> firstErr;
    for (const auto& id : candidates) {
        if (indexed->contains(id)) continue;
        if (auto st = store_->Remove(id); !st) {
            if (!firstErr) firstErr = st.error();
            continue;
        }
        ++*removed;
        logger_.Info("removed orphan message file", {log::String("path", helpers::JoinPath({dir, id}))});
    }
    if (firstErr) return Fail(*firstErr);
    return Ok();
}

Status FolderPass::cleanEmptyFolders() {
    const std::string& root = store_->Root();
    for (const char* which : {"first", "second"}) {
        // The configured root itself may be a link (an administrator's choice); nothing below it
        // is followed.
        struct stat st {};
        Status s = Ok();
        if (int rc = store_->Fs().Stat(root, &st); rc != 0)
            s = walkFn(root, nullptr, Error::Sys("stat", root, rc));
        else
            s = walk(root, st);
        if (!s) return Fail(core::Wrapf(s.error(), "{} walk through rootDir failed", which));
    }
    logger_.Info("cleanEmptyFolders finished successfully");
    return Ok();
}

Status FolderPass::walk(const std::string& path, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return walkFn(path, &info, std::nullopt);
    std::vector<std::string> names;
    std::optional<Error> readErr;
    if (int rc = sortedEntries(path, &names); rc != 0) readErr = Error::Sys("open", path, rc);
    // The list is read before the visit, so a directory removed by walkFn is not entered.
    auto visited = walkFn(path, &info, readErr);
    if (readErr || !visited) return visited;
    for (const auto& name : names) {
        const std::string child = helpers::JoinPath({path, name});
        struct stat st {};
        if (int rc = store_->Fs().Lstat(child, &st); rc != 0) {
            // Gone since the listing (a delete or a release): nothing left to clean there.
            if (rc == ENOENT) continue;
            VQ_TRY(walkFn(child, nullptr, Error::Sys("lstat", child, rc)));
            continue;
        }
        VQ_TRY(walk(child, st));
    }
    return Ok();
}

Status FolderPass::walkFn(const std::string& path, const struct stat* info, const std::optional<Error>& walkErr) {
    if (walkErr) return Fail(*walkErr);
    // Files, and links of any kind, are left alone: a link is never followed.
    if (!info || !S_ISDIR(info->st_mode)) return Ok();
    std::vector<std::string> names;
    if (int rc = store_->Fs().ReadDir(path, &names); rc != 0) {
        logger_.Error("failed to read directory",
                      {log::String("path", path), log::Err(Error::Sys("open", path, rc))});
        return Ok();
    }
    if (!names.empty() || path == store_->Root()) return Ok();
    if (int rc = store_->Fs().Remove(path); rc != 0) {
        logger_.Error("failed to remove empty directory",
                      {log::String("path", path), log::Err(Error::Sys("remove", path, rc))});
        return Ok();
    }
    if (logger_.Enabled(log::Level::Debug)) logger_.Debug("removed empty directory", {log::String("path", path)});
    return Ok();
}

}  // namespace vq::cleaner
