/*
 * Carries a finished message file from a temporary name to its final one and forces it to disk,
 * reporting failures as errors that name the operation and path. A caller creates directories with
 * MkdirAll, fills and syncs a file from CreateTemp, then passes both the file and the list of new
 * directories to MoveIntoDir. Ownership of a temporary file lies in its TempFile, whose destructor
 * cleans up unless Forget was called after a rename. Renames and syncs go through FileOps, while
 * the other system calls are made directly.
 */
#include "controllers/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "helpers/paths.h"

namespace vq::controllers {

namespace {

core::Error sys(std::string_view op, const std::string& path, int code) { return core::Error::Sys(op, path, code); }

// "rename <from> <to>: <reason>", the form the move's callers and logs are used to.
core::Error renameError(const std::string& from, const std::string& to, int code) {
    return core::Error::Sys("rename", from + " " + to, code);
}

// One generator per thread, so no lock is needed. Two calls may still give the same digits; O_EXCL
// in CreateTemp settles that.
std::string randomDigits() {
    thread_local std::mt19937 gen(std::random_device{}());
    return std::to_string(static_cast<uint32_t>(gen()));
}

core::Status copyFile(int from, const std::string& fromName, int to, const std::string& toName) {
    constexpr size_t kChunk = 64 * 1024;
    std::string buf(kChunk, '\0');
    off_t off = 0;
    for (;;) {
        // pread keeps its own offset, so the copy starts at byte 0 wherever writing left the
        // descriptor's position.
        ssize_t n = ::pread(from, buf.data(), kChunk, off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Fail(sys("read", fromName, errno));
        }
        if (n == 0) return core::Ok();
        off += n;
        // write may take less than asked: with n = 65536 and a first write of 40000, the next
        // round sends the remaining 25536 from offset 40000.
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

// The copy across file systems: a temporary file beside the target, renamed once it is whole
// and on disk.
core::Status copyInto(FileOps& ops, const TempFile& src, const std::string& dir, const std::string& target) {
    // Being in the target's own directory keeps the later rename within one file system. Any early
    // return below removes this file through its destructor.
    TempFile tmp = VQ_TRY(CreateTemp(dir, "emailctrl"));
    VQ_TRY(copyFile(src.fd(), src.path(), tmp.fd(), tmp.path()));
    // Synced before the rename, so that the final name cannot reach the disk ahead of the
    // contents.
    if (int rc = ops.Fsync(tmp.fd()); rc != 0) return core::Fail(sys("sync", tmp.path(), rc));
    if (int rc = ops.Rename(tmp.path(), target); rc != 0) return core::Fail(renameError(tmp.path(), target, rc));
    tmp.Forget();
    return core::Ok();
}

}  // namespace

int FileOps::Rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileOps::Fsync(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

std::shared_ptr<FileOps> SystemFileOps() {
    static const std::shared_ptr<FileOps> ops = std::make_shared<FileOps>();
    return ops;
}

std::string ParentDir(const std::string& path) {
    std::string clean = helpers::CleanPath(path);
    size_t slash = clean.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return clean.substr(0, slash);
}

core::Status MkdirAll(const std::string& path, mode_t mode, std::vector<std::string>* created) {
    const std::string clean = helpers::CleanPath(path);
    // Every prefix that ends before a "/", then the whole path.
    std::vector<std::string> prefixes;
    // The search starts at 1 to skip a leading slash: "/a/b/c" gives "/a", "/a/b" and then the
    // whole path.
    for (size_t pos = clean.find('/', 1); pos != std::string::npos; pos = clean.find('/', pos + 1))
        prefixes.push_back(clean.substr(0, pos));
    prefixes.push_back(clean);

    for (const auto& dir : prefixes) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return core::Fail(sys("mkdir", dir, ENOTDIR));
            continue;
        }
        if (errno != ENOENT) return core::Fail(sys("mkdir", dir, errno));
        if (::mkdir(dir.c_str(), mode) != 0) {
            // Saved at once, because the stat below may overwrite errno.
            int code = errno;
            // Made by someone else in the meantime: as good as made here.
            if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return core::Fail(sys("mkdir", dir, code));
        }
        // mkdir's mode passes through the umask; the store's modes must not depend on it.
        if (::chmod(dir.c_str(), mode) != 0) return core::Fail(sys("chmod", dir, errno));
        // Only directories made by this call are listed; MoveIntoDir uses the list to sync their
        // parents.
        if (created) created->push_back(dir);
    }
    return core::Ok();
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

core::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) {
    // A name already taken leads to another try with new digits; any other error ends the loop.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = dir + "/" + prefix + randomDigits();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return core::Fail(sys("open", path, errno));
        }
        // Owned from here on, so a failing fchmod still closes and removes the file.
        TempFile f(fd, std::move(path));
        if (::fchmod(fd, kFileMode) != 0) return core::Fail(sys("chmod", f.path(), errno));
        return f;
    }
    return core::Fail(sys("createtemp", dir + "/" + prefix + "*", EEXIST));
}

core::Status SyncDir(FileOps& ops, const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return core::Fail(sys("open", dir, errno));
    int rc = ops.Fsync(fd);
    ::close(fd);
    if (rc != 0) return core::Fail(sys("sync", dir, rc));
    return core::Ok();
}

core::Status MoveIntoDir(FileOps& ops, TempFile& src, const std::string& dir, const std::string& name,
                         const std::vector<std::string>& newDirs) {
    const std::string target = dir + "/" + name;
    int rc = ops.Rename(src.path(), target);
    if (rc == 0) {
        src.Forget();
    } else if (rc == EXDEV) {
        // src keeps its path here, so its destructor deletes the spool copy.
        VQ_TRY(copyInto(ops, src, dir, target));
    } else {
        return core::Fail(renameError(src.path(), target, rc));
    }

    // The entry, and the entries of directories made for it, must reach the disk before the
    // save is reported; otherwise a crash could lose a message whose save was answered.
    std::vector<std::string> toSync{dir};
    // A directory's entry lives in its parent. For dir "/r/a/b" with newDirs "/r/a", "/r/a/b", the
    // syncs run "/r/a/b", "/r/a", "/r".
    for (auto it = newDirs.rbegin(); it != newDirs.rend(); ++it) toSync.push_back(ParentDir(*it));
    std::vector<std::string> done;
    for (const auto& d : toSync) {
        // New directories with a common parent need that parent synced only once.
        if (std::find(done.begin(), done.end(), d) != done.end()) continue;
        if (auto st = SyncDir(ops, d); !st) {
            ::unlink(target.c_str());
            return st;
        }
        done.push_back(d);
    }
    return core::Ok();
}

}  // namespace vq::controllers
