// The cleaner's daily pass over the storage tree: message files that no index row names, and
// copies into the store that their process never finished, are swept away, then directories
// left empty are removed, the storage root itself excepted. Symbolic links inside the tree are
// never followed, and nothing but message files, unfinished copies and empty directories is
// ever removed. Used by the cleaner's one task; not for several threads at once.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "helpers/fs.h"
#include "instr/log/log.h"
#include "models/repo/email/message_store.h"

namespace vq::cleaner {

// A message file younger than this may belong to a save whose rows are not committed yet, and
// an unfinished copy to a save still copying.
inline constexpr std::chrono::hours kOrphanMinAge{1};

// The ids among the given ones that an index row names.
using IndexLookup = std::function<core::Result<std::set<std::string>>(const std::vector<std::string>&)>;

class FolderPass {
public:
    // The storage root is the message store's; `indexed` answers which ids have rows.
    FolderPass(std::shared_ptr<const models::repo::email::MessageStore> store, IndexLookup indexed,
               std::shared_ptr<core::Clock> clock, instr::log::Logger logger);

    // Removes every message file (root/ab/cd/<id>, a regular file) whose id no row names and
    // whose last change lies kOrphanMinAge or more in the past; gives how many went. A failed
    // lookup removes nothing of the files it was asked about. Removes as well every regular
    // file of an e-mail's directory named as an unfinished copy (IsCopyName) whose last change
    // lies as far in the past; these are not counted in the result.
    core::Result<int64_t> SweepOrphanFiles();

    // Two walks over the tree in lexical order, each directory visited before its contents: the
    // first removes directories that are already empty, the second the parents it emptied.
    core::Status cleanEmptyFolders();

    // One entry of a walk: info is the entry's lstat (the root's stat), or none with walkErr.
    core::Status walkFn(const std::string& path, const struct stat* info, const std::optional<core::Error>& walkErr);

private:
    core::Status walk(const std::string& path, const struct stat& info);
    // The entries of dir, sorted; errno on failure.
    int sortedEntries(const std::string& dir, std::vector<std::string>* names) const;
    core::Status sweepLeaf(const std::string& dir, const std::vector<std::string>& candidates, int64_t* removed);

    std::shared_ptr<const models::repo::email::MessageStore> store_;
    IndexLookup indexed_;
    std::shared_ptr<core::Clock> clock_;
    instr::log::Logger logger_;
};

}  // namespace vq::cleaner
