// The file-system steps of the store: directories with explicit modes, the spool's temporary
// files and the move of a finished file into its directory, durable before it is reported.
// FileOps is the seam through which tests make a rename cross file systems or a sync fail.
// The functions hold no state and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace vq::controllers {

inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kFileMode = 0600;

// The system calls whose failures matter to a save. Each returns 0 or an errno value.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int Rename(const std::string& from, const std::string& to);
    virtual int Fsync(int fd);
};

// The plain system calls; one shared instance.
std::shared_ptr<FileOps> SystemFileOps();

// Creates path and its missing parents with exactly `mode` (whatever the process's umask);
// directories that exist already are left as they are. The directories it made, outermost
// first, are appended to *created. Errors read "mkdir <path>: <reason>".
core::Status MkdirAll(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

// A temporary file, open for reading and writing, closed and removed when this goes away
// unless it was moved away first (the removal is then a harmless no-op).
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The file was renamed away: its old name may be taken by another file at once, so it
    // must not be removed any more.
    void Forget() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

// A new file in dir named prefix followed by random digits, mode kFileMode, close-on-exec.
core::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix);

// Moves the finished (and synced) file to dir/name and makes the new entry durable: the
// directory is synced, and so are the parents of the directories named in newDirs. When the
// rename fails because the two lie on different file systems, the file is copied into a
// temporary file inside dir, synced and renamed to its name there, so that the name never
// holds a partial file; src then stays for its owner to remove. On failure nothing is left at
// dir/name.
core::Status MoveIntoDir(FileOps& ops, TempFile& src, const std::string& dir, const std::string& name,
                         const std::vector<std::string>& newDirs);

// Syncs a directory, so that entries made or removed in it survive a crash.
core::Status SyncDir(FileOps& ops, const std::string& dir);

// The parent directory of a path, after cleaning ("/a/b/" -> "/a", "b" -> ".").
std::string ParentDir(const std::string& path);

}  // namespace vq::controllers
