#include "db/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "build_info.h"
#include "helpers/paths.h"
#include "instr/log/log.h"

namespace vq::db {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
namespace log = instr::log;

namespace {

// Closes the descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Status syncDir(const std::string& path) {
    Fd d{::open(helpers::DirPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return Fail(Error::Sys("open", helpers::DirPath(path), errno));
    if (::fsync(d.fd) != 0) return Fail(Error::Sys("sync", helpers::DirPath(path), errno));
    return Ok();
}

Status removeIfExists(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
    return Fail(Error::Sys("remove", path, errno));
}

}  // namespace

std::string MarkerPath(std::string_view root) {
    std::string name = std::string(VQ_BUILD_VERSION) + ".done";
    return helpers::JoinPath({root, name});
}
std::string BackupSuffix() { return std::string("_bkp_") + VQ_BUILD_VERSION; }

Result<bool> FileExists(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    Error cause = Error::Sys("lstat", path, errno);
    return Fail(Error::WrapText(cause, fmt::format("failed to check file existence {}: {}", path, cause.Message())));
}

Status CopyFile(const std::string& source, const std::string& target, mode_t mode) {
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        Error cause = Error::Sys("open", source, errno);
        return Fail(Error::WrapText(cause, fmt::format("failed to open file {}: {}", source, cause.Message())));
    }
    const std::string tmp = target + ".tmp";
    auto createErr = [&](Error cause) {
        return Error::WrapText(cause, fmt::format("failed to create file {}: {}", target, cause.Message()));
    };
    // A temporary left by a crash is ours to replace; unlink never follows a symlink.
    if (auto st = removeIfExists(tmp); !st) return Fail(createErr(st.error()));
    Fd out{::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0) return Fail(createErr(Error::Sys("open", tmp, errno)));
    bool done = false;
    struct DropTmp {
        const std::string& p;
        bool& done;
        ~DropTmp() {
            if (!done) ::unlink(p.c_str());
        }
    } dropTmp{tmp, done};
    if (::fchmod(out.fd, mode) != 0) return Fail(createErr(Error::Sys("chmod", tmp, errno)));

    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error cause = Error::Sys("read", source, errno);
            return Fail(Error::WrapText(cause, fmt::format("failed to copy file from {} to {}: {}", source, target, cause.Message())));
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out.fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                Error cause = Error::Sys("write", tmp, errno);
                return Fail(Error::WrapText(cause, fmt::format("failed to copy file from {} to {}: {}", source, target, cause.Message())));
            }
            off += w;
        }
    }
    if (::fsync(out.fd) != 0) {
        Error cause = Error::Sys("sync", tmp, errno);
        return Fail(Error::WrapText(cause, fmt::format("failed to sync file {}: {}", target, cause.Message())));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        Error cause = Error::Sys("rename", tmp, errno);
        return Fail(Error::WrapText(cause, fmt::format("failed to rename file {} to {}: {}", tmp, target, cause.Message())));
    }
    done = true;
    if (auto st = syncDir(target); !st)
        return Fail(Error::WrapText(st.error(), fmt::format("failed to sync file {}: {}", target, st.error().Message())));
    return Ok();
}

Status DumpDBFiles(const std::string& dbFilePath, const std::string& suffix) {
    auto logger = log::Instance().With({log::String("dbFilePath", dbFilePath), log::String("suffix", suffix)});
    logger.Info("backing up db files");
    const std::string mainCopy = dbFilePath + suffix;
    if (VQ_TRY(FileExists(mainCopy))) {
        logger.Info("back up db files done");
        return Ok();
    }
    for (const char* ext : {"-shm", "-wal"}) {
        std::string src = dbFilePath + ext;
        std::string dst = src + suffix;
        if (VQ_TRY(FileExists(src))) VQ_TRY(CopyFile(src, dst, 0600));
        else VQ_TRY(removeIfExists(dst));  // from an unfinished set; it would not match the database
    }
    if (VQ_TRY(FileExists(dbFilePath))) VQ_TRY(CopyFile(dbFilePath, mainCopy, 0600));
    logger.Info("back up db files done");
    return Ok();
}

Status RemoveDBBackupFiles(const std::string& dbFilePath, const std::string& suffix) {
    Status last = Ok();
    for (const std::string& p : {dbFilePath + suffix, dbFilePath + "-shm" + suffix, dbFilePath + "-wal" + suffix})
        if (auto st = removeIfExists(p); !st) last = st;
    return last;
}

Status CreateMarker(const std::string& path) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) {
        if (errno == EEXIST) return Ok();
        return Fail(Error::Sys("open", path, errno));
    }
    if (::fchmod(f.fd, 0600) != 0) return Fail(Error::Sys("chmod", path, errno));
    if (::fsync(f.fd) != 0) return Fail(Error::Sys("sync", path, errno));
    return Ok();
}

}  // namespace vq::db
