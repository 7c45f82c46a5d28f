// The file-system steps the service shares: an owned descriptor, directories made with explicit
// modes, temporary files, the durable copy and the move of a finished file into its directory.
// FileOps is the seam through which tests make a rename cross file systems or a sync fail; its
// system implementation holds no state, and every function here may be called from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt.h"
#include "core/result.h"

namespace vq::helpers {

// A file descriptor that is closed when this goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The system calls whose failures matter to the store, the database backup and the cleaner.
// Each returns 0 (or its result) or an errno value; EINTR is retried inside. The defaults are
// the system's.
class FileOps {
public:
    virtual ~FileOps() = default;
    // open(2): the new descriptor, or the errno value.
    virtual std::expected<UniqueFd, int> Open(const std::string& path, int flags, mode_t mode = 0);
    virtual int Rename(const std::string& from, const std::string& to);
    // link(2): a second name for the file at from; never replaces an existing to.
    virtual int Link(const std::string& from, const std::string& to);
    virtual int Fsync(int fd);
    // fdatasync(2): the data and what is needed to read it back, not every attribute.
    virtual int Fdatasync(int fd);
    // fchmod(2): the mode of an open file, whatever name it has by now.
    virtual int Fchmod(int fd, mode_t mode);
    // fchown(2): the owner and group of an open file.
    virtual int Fchown(int fd, uid_t uid, gid_t gid);
    // unlink(2): never a directory.
    virtual int Unlink(const std::string& path);
    // remove(3): a file, or a directory that is empty.
    virtual int Remove(const std::string& path);
    virtual int Mkdir(const std::string& path, mode_t mode);
    virtual int Chmod(const std::string& path, mode_t mode);
    // stat(2) follows a symlink, lstat(2) does not.
    virtual int Stat(const std::string& path, struct stat* st);
    virtual int Lstat(const std::string& path, struct stat* st);
    // The entry names of a directory, without "." and "..", in the order the system gives.
    virtual int ReadDir(const std::string& path, std::vector<std::string>* names);
};

// The plain system calls; one shared instance.
std::shared_ptr<FileOps> SystemFileOps();

// How MkdirAll sets the modes of the directories it makes.
enum class DirModes {
    Exact,    // exactly `mode`, whatever the process's umask
    Umasked,  // `mode` less the umask, as mkdir(2) leaves it
};

// Creates path and its missing parents; directories that exist already are left as they are.
// The directories it made, outermost first, are appended to *created. Errors read
// "mkdir <path>: <reason>" (or "chmod <path>: <reason>").
core::Status MkdirAll(FileOps& fs, const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr,
                      DirModes modes = DirModes::Exact);

// A temporary file, open for reading and writing, closed and removed when this goes away
// unless it was moved away first (the removal is then a harmless no-op).
class TempFile {
public:
    TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) { o.path_.clear(); }
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // The file was renamed away: its old name may be taken by another file at once, so it
    // must not be removed any more.
    void Forget() { path_.clear(); }

private:
    UniqueFd fd_;
    std::string path_;
};

// A new file at path (which must not exist yet) with `mode` whatever the umask, close-on-exec.
core::Result<TempFile> CreateTempNamed(FileOps& fs, const std::string& path, mode_t mode = 0600);
// A new file in dir named prefix followed by random digits, with `mode`, close-on-exec.
core::Result<TempFile> CreateTemp(FileOps& fs, const std::string& dir, const std::string& prefix,
                                  mode_t mode = 0600);

// The step of a durable copy that failed.
enum class CopyStep { Copy, Sync, Rename };

// Copies everything from the descriptor `from` (read from offset 0 on) into tmp, syncs tmp and
// renames it to target, so that target never names a partial file. The directory entry is not
// synced here. Errors read "read <fromName>: ...", "write <tmp>: ...", "sync <tmp>: ..." and
// "rename <tmp> <target>: ..."; *failed, when given, tells which step it was.
core::Status DurableCopy(FileOps& fs, int from, const std::string& fromName, TempFile& tmp, const std::string& target,
                         CopyStep* failed = nullptr);

// Syncs a directory, so that entries made or removed in it survive a crash. Errors read
// "open <dir>: ..." or "sync <dir>: ...".
core::Status SyncDir(FileOps& fs, const std::string& dir);

// Moves the finished (and synced) file to dir/name and makes the new entry durable: the
// directory is synced, and so are the parents of the directories named in newDirs. When the
// rename fails because the two lie on different file systems, the file is copied into a
// temporary file inside dir (named tempPrefix and digits), synced and renamed to its name there,
// so that the name never holds a partial file; src then stays for its owner to remove. On
// failure nothing is left at dir/name.
core::Status MoveIntoDir(FileOps& fs, TempFile& src, const std::string& dir, const std::string& name,
                         const std::vector<std::string>& newDirs, const std::string& tempPrefix);

// Directory syncs shared between threads: a caller whose entry is already in a directory waits
// for one sync of it that began after it asked, and many callers share that one. A failed sync
// fails every caller it was for. Sync may be called from any thread.
class SharedDirSync {
public:
    core::Status Sync(FileOps& fs, const std::string& dir);

private:
    struct State {
        uint64_t asked = 0;       // the directory's last ticket
        uint64_t synced = 0;      // every ticket up to this one is covered by a finished sync
        uint64_t failedUpTo = 0;  // tickets up to this one got the error below
        bool running = false;
        std::optional<core::Error> err;
    };
    std::mutex mu_;
    uint64_t tickets_ = 0;
    std::condition_variable cv_;
    std::map<std::string, State> dirs_;
};

// Whether LinkIntoDir finds src synced already or syncs it itself.
enum class SrcSync {
    Done,         // src is on disk already
    WithEntries,  // src is synced beside the directories, all at once
};

// As MoveIntoDir, but src keeps its name: dir/name becomes a second link to the same file, so
// its owner can still tell, after a crash, which file it was placing (the name is removed with
// src). Where no link can be made (another file system, or one without hard links) the file is
// copied in as MoveIntoDir does. On failure nothing is left at dir/name.
// The directory syncs go through syncs when given. With SrcSync::WithEntries the file's own sync
// runs at the same time as theirs, so the name is made before the file is on disk: the caller
// must not let anything name dir/name (an index row) before this returns; a crash before then
// leaves src's name to tell which file it was. *srcSyncFailed is set when it was the file's
// own sync that failed ("sync <src>: ...").
core::Status LinkIntoDir(FileOps& fs, const TempFile& src, const std::string& dir, const std::string& name,
                         const std::vector<std::string>& newDirs, const std::string& tempPrefix,
                         SharedDirSync* syncs = nullptr, SrcSync srcSync = SrcSync::Done,
                         bool* srcSyncFailed = nullptr);

// The descriptors above 2 that a child process would inherit (no close-on-exec), from
// /proc/self/fd.
std::set<int> InheritableFds();

// The whole content of a file. Errors read "open <path>: ..." or "read <path>: ...", and keep
// the errno, so a missing file still matches core::ErrNotExist.
core::Result<std::string> ReadWholeFile(FileOps& fs, const std::string& path);

// The file's last modification time to the nanosecond, through fs. Error: "failed to stat file <path>: stat <path>: <reason>", keeping the errno, so a
// missing file still matches core::ErrNotExist.
core::Result<core::SysTime> FileModeTime(FileOps& fs, const std::string& path);

// Writes all of data to fd, retrying short writes and interrupted calls, then syncs it.
// Errors read "write <name>: ..." or "sync <name>: ...".
core::Status WriteAllAndSync(FileOps& fs, int fd, std::string_view data, const std::string& name);

// How WriteFileSynced opens, fills and syncs a file.
struct FileWrite {
    enum class Sync {
        None,  // no sync
        Data,  // fdatasync(2)
        Full,  // fsync(2)
    };
    int flags = 0;             // open(2) flags
    mode_t mode = 0;           // the mode a created file gets (less the umask, unless exactMode)
    bool exactMode = false;    // the opened file is set to exactly mode
    Sync sync = Sync::Full;
    int skipOpenErrno = 0;     // an open failing with this errno does nothing and is no error
};

// The one way a file is written and made durable: opens path as `how` says, writes all of
// data (which may be empty), syncs it and closes it. Errors read "open <path>: ...",
// "chmod <path>: ...", "write <path>: ...", "sync <path>: ..." or "close <path>: ...", and
// keep the errno.
core::Status WriteFileSynced(FileOps& fs, const std::string& path, std::string_view data, const FileWrite& how);

}  // namespace vq::helpers
