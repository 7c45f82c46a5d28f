// The lock of a storage root: the one API process of a root holds it from before it touches the
// databases, the spool or the socket until it ends, however it ends. It is an exclusive flock(2)
// on a file in the root, which the kernel drops with the process's last descriptor of it: a
// kill -9 leaves the file but no lock, and the next start takes the same file again. The file
// is never removed (removing it would let two processes lock two different files of one name).
// It holds the pid of the process that took it last, for the administrator. LockRoot may be
// called from any thread; a RootLock is not shared.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/result.h"
#include "helpers/fs.h"

namespace vq::helpers {

// The lock file's name in the storage root.
inline constexpr const char* kRootLockName = "ve-quarantine.lock";

// The error of a root whose lock another process holds.
extern const core::Error ErrRootLocked;  // "the storage root is locked by another process"

// A held lock of a root; the lock goes with the descriptor, so with this object or the process.
class RootLock {
public:
    RootLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

private:
    UniqueFd fd_;
    std::string path_;
};

// Makes the root (0750, with its parents) when missing, opens or creates its lock file (0600,
// never through a symbolic link; it must be a regular file of this process's effective uid) and
// takes the lock without waiting. Fails with ErrRootLocked (and the holder's pid when the file
// names one) when another process holds it, otherwise with the step that failed.
core::Result<RootLock> LockRoot(FileOps& fs, const std::string& root);

}  // namespace vq::helpers
