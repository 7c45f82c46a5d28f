/*
 * Wraps the file system calls in FileOps, where a failure comes back as an errno number, and
 * builds durable placement of files on top of them. A finished file gets its final name by rename
 * or link, and then the directories that gained an entry are synced. Where the file system refuses
 * the direct way, the data is copied to a temporary file beside the target, synced and renamed.
 * The list of directories that MkdirAll fills in can be handed to the placement calls, so that the
 * parents of new directories are synced as well.
 */
#include "helpers/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "core/together.h"
#include "helpers/paths.h"

namespace vq::helpers {

namespace {

core::Error sys(std::string_view op, const std::string& path, int code) { return core::Error::Sys(op, path, code); }

// "rename <from> <to>: <reason>", the form the move's callers and logs are used to.
core::Error renameError(const std::string& from, const std::string& to, int code) {
    return core::Error::Sys("rename", from + " " + to, code);
}

// Yields a number from 0 to 4294967295 as text; each thread seeds its own generator, so no lock is
// needed. Numbers may repeat: it is O_EXCL in CreateTempNamed that makes a name unique.
std::string randomDigits() {
    thread_local std::mt19937 gen(std::random_device{}());
    return std::to_string(static_cast<uint32_t>(gen()));
}

// Turns a C return value into 0 or errno. The system call has to be the argument itself, since
// another call in between could change errno. It makes no second attempt.
int retried(int rc) { return rc == 0 ? 0 : errno; }

// Reads with pread from offset 0, so the source's own file position neither matters nor moves; the
// target is written at its current position. A short write is continued: if write takes 40000
// bytes of a 65536-byte chunk, the next one starts at byte 40000 with the remaining 25536.
core::Status copyData(int from, const std::string& fromName, int to, const std::string& toName) {
    constexpr size_t kChunk = 64 * 1024;
    std::string buf(kChunk, '\0');
    off_t off = 0;
    for (;;) {
        ssize_t n = ::pread(from, buf.data(), kChunk, off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Fail(sys("read", fromName, errno));
        }
        if (n == 0) return core::Ok();
        off += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return core::Fail(sys("write", toName, errno));
            }
            done += w;
        }
    }
}

}  // namespace

// EINTR starts the open again; any other errno goes back as the error value, without a path, which
// the callers add.
std::expected<UniqueFd, int> FileOps::Open(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

int FileOps::Rename(const std::string& from, const std::string& to) {
    return retried(::rename(from.c_str(), to.c_str()));
}

int FileOps::Link(const std::string& from, const std::string& to) {
    return retried(::link(from.c_str(), to.c_str()));
}

int FileOps::Fsync(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int FileOps::Fdatasync(int fd) {
    for (;;) {
        if (::fdatasync(fd) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int FileOps::Fchmod(int fd, mode_t mode) { return retried(::fchmod(fd, mode)); }

int FileOps::Fchown(int fd, uid_t uid, gid_t gid) { return retried(::fchown(fd, uid, gid)); }

int FileOps::Unlink(const std::string& path) { return retried(::unlink(path.c_str())); }

int FileOps::Remove(const std::string& path) { return retried(std::remove(path.c_str())); }

int FileOps::Mkdir(const std::string& path, mode_t mode) { return retried(::mkdir(path.c_str(), mode)); }

int FileOps::Chmod(const std::string& path, mode_t mode) { return retried(::chmod(path.c_str(), mode)); }

int FileOps::Stat(const std::string& path, struct stat* st) { return retried(::stat(path.c_str(), st)); }

int FileOps::Lstat(const std::string& path, struct stat* st) { return retried(::lstat(path.c_str(), st)); }

// Appends to names without clearing it first, in the order the directory yields, unsorted. After a
// failure part-way the names read so far stay there beside the returned errno.
int FileOps::ReadDir(const std::string& path, std::vector<std::string>* names) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errno;
    int code = 0;
    for (;;) {
        // readdir tells its end from its failure only through errno.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            code = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    ::closedir(d);
    return code;
}

std::shared_ptr<FileOps> SystemFileOps() {
    static const std::shared_ptr<FileOps> ops = std::make_shared<FileOps>();
    return ops;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

// The old descriptor is closed before the new one is stored, so fd must not be the number already
// held here: it would be kept after being closed.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Works from the outermost directory inwards: for a clean "/a/b/c" it tries "/a", "/a/b", then
// "/a/b/c". The search for "/" starts at index 1 so that a leading slash does not give an empty
// prefix. Directories that already exist keep their modes, and those made before a failure are not
// removed.
core::Status MkdirAll(FileOps& fs, const std::string& path, mode_t mode, std::vector<std::string>* created,
                      DirModes modes) {
    const std::string clean = CleanPath(path);
    // Every prefix that ends before a "/", then the whole path.
    std::vector<std::string> prefixes;
    for (size_t pos = clean.find('/', 1); pos != std::string::npos; pos = clean.find('/', pos + 1))
        prefixes.push_back(clean.substr(0, pos));
    prefixes.push_back(clean);

    for (const auto& dir : prefixes) {
        struct stat st {};
        int rc = fs.Stat(dir, &st);
        if (rc == 0) {
            if (!S_ISDIR(st.st_mode)) return core::Fail(sys("mkdir", dir, ENOTDIR));
            continue;
        }
        if (rc != ENOENT) return core::Fail(sys("mkdir", dir, rc));
        if (int code = fs.Mkdir(dir, mode); code != 0) {
            // Made by someone else in the meantime: as good as made here.
            if (code == EEXIST && fs.Stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return core::Fail(sys("mkdir", dir, code));
        }
        // mkdir's mode passes through the umask; the store's modes must not depend on it.
        if (modes == DirModes::Exact)
            if (int code = fs.Chmod(dir, mode); code != 0) return core::Fail(sys("chmod", dir, code));
        // Lists just what this call made, outermost first; a directory that someone else made in
        // the meantime took the continue above.
        if (created) created->push_back(dir);
    }
    return core::Ok();
}

// A file that was not renamed into place goes away with its owner. An empty path_ means that there
// is nothing to remove.
TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

core::Result<TempFile> CreateTempNamed(FileOps& fs, const std::string& path, mode_t mode) {
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is
    // neither opened nor truncated.
    auto fd = fs.Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (!fd) return core::Fail(sys("open", path, fd.error()));
    // From here on an early return removes the new file again through the destructor of f.
    TempFile f(std::move(*fd), path);
    // The mode passed through the umask; a change of mode is a journalled write of its own, so
    // it is made only when the umask took something away.
    struct stat st {};
    // With mode 0660 and umask 0022 the file arrives as 0640 and is changed; with 0600 it is
    // already right and the write is saved. If fstat fails the mode is unknown, so it is set
    // anyway.
    if (::fstat(f.fd(), &st) != 0 || (st.st_mode & 07777) != mode)
        if (::fchmod(f.fd(), mode) != 0) return core::Fail(sys("chmod", f.path(), errno));
    return f;
}

core::Result<TempFile> CreateTemp(FileOps& fs, const std::string& dir, const std::string& prefix, mode_t mode) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        auto f = CreateTempNamed(fs, dir + "/" + prefix + randomDigits(), mode);
        // Only a taken name leads to another try; a success or any other error is returned at
        // once.
        if (!f && f.error().Is(core::ErrExist)) continue;
        return f;
    }
    return core::Fail(sys("createtemp", dir + "/" + prefix + "*", EEXIST));
}

// The sync comes before the rename, so that after a crash target does not name data that had not
// reached the disk. The new directory entry is not synced here; that is left to the caller. When
// failed is given it receives the step that broke, and it is left untouched on success.
core::Status DurableCopy(FileOps& fs, int from, const std::string& fromName, TempFile& tmp, const std::string& target,
                         CopyStep* failed) {
    auto fail = [&](CopyStep step, core::Error err) {
        if (failed) *failed = step;
        return core::Fail(std::move(err));
    };
    if (auto st = copyData(from, fromName, tmp.fd(), tmp.path()); !st) return fail(CopyStep::Copy, st.error());
    if (int rc = fs.Fsync(tmp.fd()); rc != 0) return fail(CopyStep::Sync, sys("sync", tmp.path(), rc));
    if (int rc = fs.Rename(tmp.path(), target); rc != 0)
        return fail(CopyStep::Rename, renameError(tmp.path(), target, rc));
    // The rename used up the temporary name, so tmp must let go of it or its destructor would
    // still try to remove it.
    tmp.Forget();
    return core::Ok();
}

// Syncing a file does not cover the name that leads to it; that entry belongs to the directory,
// which needs an fsync of its own.
core::Status SyncDir(FileOps& fs, const std::string& dir) {
    auto fd = fs.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return core::Fail(sys("open", dir, fd.error()));
    if (int rc = fs.Fsync(fd->get()); rc != 0) return core::Fail(sys("sync", dir, rc));
    return core::Ok();
}

namespace {

// The entry at dir, and the entries of directories made for it, must reach the disk before the
// placement is reported; otherwise a crash could lose a file whose save was answered. The syncs
// (and the file's own, when `file` is given) run side by side: each waits for the disk, and none
// of them has to reach it before another, as nothing names the new entry before they all have.
core::Status syncNewEntry(FileOps& fs, const std::string& dir, const std::string& target,
                          const std::vector<std::string>& newDirs, SharedDirSync* syncs = nullptr,
                          const TempFile* file = nullptr, bool* fileSyncFailed = nullptr) {
    // A new directory is an entry in its parent, so each parent is added once. For dir "/s/a/b"
    // with newDirs "/s/a" and "/s/a/b" the list becomes "/s/a/b", "/s/a", "/s".
    std::vector<std::string> toSync{dir};
    for (auto it = newDirs.rbegin(); it != newDirs.rend(); ++it)
        if (std::string d = DirPath(*it); std::find(toSync.begin(), toSync.end(), d) == toSync.end()) toSync.push_back(d);
    // Every call writes to a slot of its own, so the results need no lock.
    std::vector<std::optional<core::Error>> dirErr(toSync.size());
    std::optional<core::Error> fileErr;
    std::vector<std::function<void()>> calls;
    calls.reserve(toSync.size() + 1);
    if (file)
        calls.emplace_back([&] {
            if (int rc = fs.Fsync(file->fd()); rc != 0) fileErr = sys("sync", file->path(), rc);
        });
    for (size_t i = 0; i < toSync.size(); ++i)
        calls.emplace_back([&, i] {
            if (auto st = syncs ? syncs->Sync(fs, toSync[i]) : SyncDir(fs, toSync[i]); !st) dirErr[i] = st.error();
        });
    // The calls refer to locals of this function, so all of them must have finished when this
    // returns.
    core::RunTogether(calls);
    // A failed sync takes the new name back, so that a placement reported as failed does not stay
    // visible. The file's own failure is looked at first: if a directory failed as well, the
    // caller gets the file's error and the flag.
    if (fileErr) {
        fs.Unlink(target);
        if (fileSyncFailed) *fileSyncFailed = true;
        return core::Fail(*fileErr);
    }
    for (auto& err : dirErr)
        if (err) {
            fs.Unlink(target);
            return core::Fail(*err);
        }
    return core::Ok();
}

core::Status copyInto(FileOps& fs, const TempFile& src, const std::string& dir, const std::string& target,
                      const std::string& tempPrefix) {
    // The copy goes to a temporary file beside the target, renamed once it is whole and on disk.
    TempFile tmp = VQ_TRY(CreateTemp(fs, dir, tempPrefix));
    return DurableCopy(fs, src.fd(), src.path(), tmp, target);
}

}  // namespace

// After a direct rename only directories are synced, so src's data must already be on disk if it
// is to survive a crash. After a copy to another file system src keeps its temporary name and
// stays responsible for removing it.
core::Status MoveIntoDir(FileOps& fs, TempFile& src, const std::string& dir, const std::string& name,
                         const std::vector<std::string>& newDirs, const std::string& tempPrefix) {
    const std::string target = dir + "/" + name;
    int rc = fs.Rename(src.path(), target);
    if (rc == 0) {
        src.Forget();
    } else if (rc == EXDEV) {
        VQ_TRY(copyInto(fs, src, dir, target, tempPrefix));
    } else {
        return core::Fail(renameError(src.path(), target, rc));
    }
    return syncNewEntry(fs, dir, target, newDirs);
}

// Lets callers that need the same directory synced share one fsync. Each takes a ticket, one of
// them syncs and the others wait. Say ticket 1 is syncing when 2 and 3 arrive: they wait, as that
// fsync may have started before their entries existed. Then one of the two syncs with covers = 3,
// which settles both.
core::Status SharedDirSync::Sync(FileOps& fs, const std::string& dir) {
    std::unique_lock lk(mu_);
    // Tickets grow over all directories, so a directory's state may be forgotten once settled
    // and made again: a ticket is never mistaken for a later one.
    const uint64_t ticket = ++tickets_;
    dirs_[dir].asked = ticket;
    for (;;) {
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) return core::Ok();  // forgotten only once every ticket was synced
        State& s = it->second;
        if (s.synced >= ticket) return core::Ok();
        if (s.failedUpTo >= ticket && s.err) return core::Fail(*s.err);
        if (!s.running) break;
        // The state may be erased during the wait, so s must not be used afterwards; the loop
        // looks it up again. Waiters of all directories share cv_, so a wake-up may concern
        // another one.
        cv_.wait(lk);
    }
    // This caller syncs for every ticket of the directory handed out so far.
    State& s = dirs_[dir];
    s.running = true;
    // Read before the lock is released: a ticket handed out later may stand for an entry that this
    // fsync misses, so it must not count as covered.
    const uint64_t covers = s.asked;
    // The disk is waited for without the lock, so that other directories can sync meanwhile and
    // new callers can take tickets.
    lk.unlock();
    auto st = SyncDir(fs, dir);
    lk.lock();
    State& after = dirs_[dir];
    after.running = false;
    if (st) {
        after.synced = covers;
        // If tickets came in during the sync, asked is larger than synced and the state stays for
        // them.
        if (after.synced == after.asked) dirs_.erase(dir);
    } else {
        after.failedUpTo = covers;
        after.err = st.error();
    }
    cv_.notify_all();
    return st;
}

// Gives src a second name and leaves its first one in place. If the name is taken, the direct link
// fails with EEXIST and that error is returned. srcSyncFailed is only ever set to true here, so
// the caller must clear it beforehand.
core::Status LinkIntoDir(FileOps& fs, const TempFile& src, const std::string& dir, const std::string& name,
                         const std::vector<std::string>& newDirs, const std::string& tempPrefix,
                         SharedDirSync* syncs, SrcSync srcSync, bool* srcSyncFailed) {
    const std::string target = dir + "/" + name;
    int rc = fs.Link(src.path(), target);
    bool copied = false;
    // Another file system, a link that is not permitted or not supported, or too many links on the
    // file already: a copy needs no link to src, so it can still succeed.
    if (rc == EXDEV || rc == EPERM || rc == EOPNOTSUPP || rc == EMLINK) {
        // The copy is synced on its own before it takes the name.
        VQ_TRY(copyInto(fs, src, dir, target, tempPrefix));
        copied = true;
    } else if (rc != 0) {
        return core::Fail(sys("link", src.path() + " " + target, rc));
    }
    // Syncing src helps only while target is the same inode; a copy is a separate file that
    // DurableCopy has already synced.
    const TempFile* file = srcSync == SrcSync::WithEntries && !copied ? &src : nullptr;
    return syncNewEntry(fs, dir, target, newDirs, syncs, file, srcSyncFailed);
}

namespace {
// write may take only part of the data, so the view shrinks by what was taken until it is empty.
// Empty data makes no call at all.
core::Status writeAll(int fd, std::string_view data, const std::string& name) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Fail(sys("write", name, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return core::Ok();
}
}  // namespace

// Reads up to end of file instead of relying on a size from stat, so files that report size 0, as
// many under /proc do, come back whole too.
core::Result<std::string> ReadWholeFile(FileOps& fs, const std::string& path) {
    auto fd = fs.Open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return core::Fail(sys("open", path, fd.error()));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Fail(sys("read", path, errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The result is the time of last modification; for a symbolic link it is that of the file it
// points to.
core::Result<core::SysTime> FileModeTime(FileOps& fs, const std::string& path) {
    struct stat st {};
    if (int rc = fs.Stat(path, &st); rc != 0)
        return core::Fail(core::Wrapf(sys("stat", path, rc), "failed to stat file {}", path));
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return core::SysTime(std::chrono::duration_cast<core::SysTime::duration>(since));
}

core::Status WriteAllAndSync(FileOps& fs, int fd, std::string_view data, const std::string& name) {
    VQ_TRY(writeAll(fd, data, name));
    if (int rc = fs.Fsync(fd); rc != 0) return core::Fail(sys("sync", name, rc));
    return core::Ok();
}

core::Status WriteFileSynced(FileOps& fs, const std::string& path, std::string_view data, const FileWrite& how) {
    auto opened = fs.Open(path, how.flags, how.mode);
    if (!opened) {
        if (how.skipOpenErrno && opened.error() == how.skipOpenErrno) return core::Ok();
        return core::Fail(sys("open", path, opened.error()));
    }
    UniqueFd fd = std::move(*opened);
    if (how.exactMode)
        if (int rc = fs.Fchmod(fd.get(), how.mode); rc != 0) return core::Fail(sys("chmod", path, rc));
    switch (how.sync) {
        case FileWrite::Sync::Full: VQ_TRY(WriteAllAndSync(fs, fd.get(), data, path)); break;
        case FileWrite::Sync::Data:
        case FileWrite::Sync::None:
            VQ_TRY(writeAll(fd.get(), data, path));
            // fdatasync may leave out metadata that is not needed to read the data back, such as
            // timestamps; with None the write-back is left to the kernel.
            if (how.sync == FileWrite::Sync::Data)
                if (int rc = fs.Fdatasync(fd.get()); rc != 0) return core::Fail(sys("sync", path, rc));
            break;
    }
    // A close can be the first to report a failed write-back on some file systems.
    if (::close(fd.release()) != 0) return core::Fail(sys("close", path, errno));
    return core::Ok();
}

// Lists the descriptors above 2 that a program started by exec would inherit. It is a snapshot:
// other threads may open or close descriptors while it runs. The set is also empty when
// /proc/self/fd cannot be opened.
std::set<int> InheritableFds() {
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == self) continue;
        int flags = ::fcntl(fd, F_GETFD);
        // A negative value means that the descriptor was closed after readdir named it.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
    }
    ::closedir(d);
    return out;
}

}  // namespace vq::helpers
