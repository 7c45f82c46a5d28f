// The quarantined message files: each e-mail's file at <root>/ab/cd/<id>, placed by moving a
// finished spool file in and removed together with the e-mail's rows. A MessageStore holds its
// root, its file system and the folders being made right now (shared by its copies); every
// operation may be called from any thread.
#pragma once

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

// The folders of one e-mail made ready (made, and their entries synced) on a thread of their own
// while the save goes on writing and syncing the file: on a fresh store the folder's disk work
// then costs the save no time of its own. Belongs to the thread that asked for it; the
// destructor waits for the work, so nothing outlives the save.
class FolderPrep {
public:
    FolderPrep() = default;  // nothing to wait for
    FolderPrep(FolderPrep&&) = default;
    FolderPrep& operator=(FolderPrep&&) = delete;
    FolderPrep(const FolderPrep&) = delete;
    FolderPrep& operator=(const FolderPrep&) = delete;
    ~FolderPrep() { (void)Wait(); }

    // Waits for the folders (and for those other saves are making on the way to them); the
    // first failure is the result, every later call gives it again.
    core::Status Wait();

private:
    friend class MessageStore;
    std::thread worker_;
    std::vector<std::shared_future<core::Status>> waits_;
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
    // With prep (from PrepareFolders for the same id) the folders are taken as made once it is
    // done, and made again only when they vanished meanwhile.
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
        std::mutex mu;
        std::map<std::string, std::shared_future<core::Status>> folders;
    };

    std::string root_;
    std::shared_ptr<helpers::FileOps> fs_;
    // Saves placed at once into the same directories share its syncs (copies share them too).
    std::shared_ptr<helpers::SharedDirSync> syncs_;
    std::shared_ptr<Making> making_;
};

}  // namespace vq::models::repo::email
