/*
 * Takes an exclusive flock on a file in the storage root and hands it out as a RootLock. LockRoot
 * makes the directory, opens the file, checks what it opened, locks it, and only then changes its
 * mode and content, so a process that finds the lock taken leaves the holder's pid in place. That
 * pid is information only; the lock alone decides.
 */
#include "helpers/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "helpers/paths.h"

namespace vq::helpers {

const core::Error ErrRootLocked = core::Error::Fixed("the storage root is locked by another process");

namespace {

constexpr mode_t kRootMode = 0750;
constexpr mode_t kLockMode = 0600;

// The pid that the lock file names, or 0 when it names none.
long namedPid(int fd) {
    char buf[32];
    ssize_t n;
    do n = ::pread(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    long pid = 0;
    const char* end = buf + n;
    auto [at, ec] = std::from_chars(buf, end, pid);
    // "412\n" gives 412, while "412x", a negative number or one too large for long gives 0.
    if (ec != std::errc() || pid <= 0 || (at != end && *at != '\n')) return 0;
    return pid;
}

// The pid of this process for the administrator; a failure to write it changes nothing.
void writePid(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

core::Result<RootLock> LockRoot(FileOps& fs, const std::string& root) {
    VQ_TRY(MkdirAll(fs, root, kRootMode));
    const std::string path = JoinPath({root, kRootLockName});
    // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a program started with
    // a copy of this descriptor could keep it held after this process ends.
    auto fd = fs.Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (!fd) return core::Fail(core::Error::Sys("open", path, fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return core::Fail(core::Error::Sys("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return core::Fail(fmt::format("{} is not a regular file", path));
    // Whoever may open the file may hold its lock, and so keep every start of the service away.
    if (st.st_uid != ::geteuid())
        return core::Fail(fmt::format("{} belongs to uid {}, not to the service's uid {}", path, st.st_uid, ::geteuid()));
    for (;;) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK) return core::Fail(core::Error::Sys("flock", path, code));
        // The holder writes its pid after taking the lock, so for a moment this may find none or
        // an earlier holder's.
        const long pid = namedPid(fd->get());
        return core::Fail(core::Error::WithCause(
            ErrRootLocked, core::Error::New(pid > 0 ? fmt::format("{} is held by process {}", path, pid)
                                                    : fmt::format("{} is held", path))));
    }
    // The mode given to open counts only for a file it creates; one found with 0644 is brought to
    // 0600 here.
    if ((st.st_mode & 07777) != kLockMode)
        if (int rc = fs.Fchmod(fd->get(), kLockMode); rc != 0) return core::Fail(core::Error::Sys("chmod", path, rc));
    writePid(fd->get());
    return RootLock(std::move(*fd), path);
}

}  // namespace vq::helpers
