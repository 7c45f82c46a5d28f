// The quarantined message files: each e-mail's file at <root>/ab/cd/<id>, placed by moving a
// finished spool file in and removed together with the e-mail's rows. One store stands for one
// storage root in a process, shared by everything that files or removes its messages: the syncs
// of its directories and the folders not yet settled are known to it alone. Every operation may
// be called from any thread.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "helpers/fs.h"

namespace vq::models::repo::email {

// Whether a name in an e-mail's directory is that of the copy that Place writes beside the
// e-mail's file when it lies on another file system ("emailctrl" and decimal digits, renamed
// to the id once whole). A process that ends during the copy leaves it under that name; the
// cleaner's folder pass removes it once it is old.
bool IsCopyName(std::string_view name);

class MessageStore {
public:
    // fs (required) is the file system of every operation on the tree.
    MessageStore(std::string root, std::shared_ptr<helpers::FileOps> fs);
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    const std::string& Root() const { return root_; }
    helpers::FileOps& Fs() const { return *fs_; }

    // Links the finished (synced) file in at the e-mail's path, making the missing directories
    // with mode 0750 whatever the umask; the entry is on disk when this returns. The file keeps
    // its own name too, for its owner to remove once the e-mail's rows are committed: until
    // then that name tells a restart which placed file may have no rows. A file that lies on
    // another file system is copied in instead.
    // With helpers::SrcSync::WithEntries the file is synced together with its entries (the
    // caller commits nothing that names it before this returns), and *fileSyncFailed tells
    // when it was the file's own sync that failed.
    core::Status Place(const helpers::TempFile& file, const std::string& id,
                       helpers::SrcSync fileSync = helpers::SrcSync::Done, bool* fileSyncFailed = nullptr) const;
    // Removes the e-mail's file; a missing one counts as removed. An id that is not made of
    // hexadecimal digits and "-" touches nothing.
    core::Status Remove(const std::string& id) const;

private:
    std::string root_;
    std::shared_ptr<helpers::FileOps> fs_;
    // Saves placed at once into the same directories share its syncs.
    mutable helpers::SharedDirSync syncs_;
    // Folders made by a placement whose entries are not yet synced: another save that files into
    // one of them syncs those entries as well rather than count on the first save's sync.
    struct Unsettled {
        static constexpr size_t kStripes = 64;
        std::array<std::mutex, kStripes> making;  // by outer folder, held while folders are made
        std::mutex mu;                             // the set, never held across a call of the disk
        std::multiset<std::string> dirs;
    };
    mutable Unsettled unsettled_;
};

}  // namespace vq::models::repo::email
