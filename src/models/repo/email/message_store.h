// The quarantined message files: each e-mail's file at <root>/ab/cd/<id>, placed by moving a
// finished spool file in and removed together with the e-mail's rows. A MessageStore holds its
// root, its file system and the folders being made right now (shared by its copies); every
// operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "helpers/fs.h"

namespace vq::models::repo::email {

// The new folders of one e-mail, made on a thread of their own while the save goes on writing
// and syncing the file, and synced once the file is: the folders then cost the save no time of
// its own, and their syncs ride on the file's and the folder's own. Belongs to the thread that
// asked for it; the destructor releases and waits for the work, so nothing outlives the save.
class FolderPrep {
public:
    FolderPrep() = default;  // nothing to wait for
    FolderPrep(FolderPrep&&) = default;
    FolderPrep& operator=(FolderPrep&&) = delete;
    FolderPrep(const FolderPrep&) = delete;
    FolderPrep& operator=(const FolderPrep&) = delete;
    ~FolderPrep() { (void)Wait(); }

    // Waits until the folders exist (or could not be made).
    core::Status Made();
    // The file is synced: the folders' syncs may start. Earlier, a sync of theirs would be
    // committed apart from the file's and cost the disk a flush of its own.
    void Release();
    // Releases, then waits until every folder's entry is on disk, those other saves are making
    // on the way included; the first failure is the result, and every later call gives it again.
    core::Status Wait();

private:
    friend class MessageStore;
    struct Job;
    std::shared_ptr<Job> job_;  // this save's own folders, when it makes any
    std::thread worker_;
    bool released_ = false;
    std::vector<std::shared_future<core::Status>> made_;
    std::vector<std::shared_future<core::Status>> synced_;
    std::optional<core::Status> result_;
};

class MessageStore {
public:
    explicit MessageStore(std::string root, std::shared_ptr<helpers::FileOps> fs = helpers::SystemFileOps());

    const std::string& Root() const { return root_; }
    helpers::FileOps& Fs() const { return *fs_; }

    // Links the finished (synced) file in at the e-mail's path, making the missing directories
    // with mode 0750 whatever the umask; the entry is on disk when this returns. The file keeps
    // its own name too, for its owner to remove once the e-mail's rows are committed: until
    // then that name tells a restart which placed file may have no rows. A file that lies on
    // another file system is copied in instead.
    // With prep (from PrepareFolders for the same id) the folders are taken as made once it says
    // so, made again only when they vanished meanwhile, and their syncs run beside the folder's.
    core::Status Place(const helpers::TempFile& file, const std::string& id, FolderPrep* prep = nullptr) const;
    // Starts making the e-mail's missing folders durable (see FolderPrep). Nothing is started
    // when they exist, unless another save is still making them: the prep then waits for that
    // save's syncs, since the rows of this e-mail may not be committed before the folder's entry
    // is on disk either.
    FolderPrep PrepareFolders(const std::string& id) const;
    // Removes the e-mail's file; a missing one counts as removed. An id that is not made of
    // hexadecimal digits and "-" touches nothing.
    core::Status Remove(const std::string& id) const;

private:
    // The folders whose making and syncs are under way, each with the prep that makes it.
    struct Making {
        struct Steps {
            std::shared_future<core::Status> made, synced;
        };
        std::mutex mu;
        std::map<std::string, Steps> folders;
    };

    std::string root_;
    std::shared_ptr<helpers::FileOps> fs_;
    // Saves placed at once into the same directories share its syncs (copies share them too).
    std::shared_ptr<helpers::SharedDirSync> syncs_;
    std::shared_ptr<Making> making_;
};

}  // namespace vq::models::repo::email
