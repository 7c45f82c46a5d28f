// Test support: a file system that passes every call to the real one unless a test injected a
// fault for it (an errno for one kind of operation, optionally only where a predicate holds),
// and that records the calls it saw. Safe from several threads. Header only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/fs.h"
#include "helpers/paths.h"
#include "support/recorder.h"

namespace vqtest {

class FaultFs : public vq::helpers::FileOps {
public:
    enum class Op { Open, Rename, Link, Fsync, Unlink, Remove, Mkdir, Chmod, Stat, Lstat, ReadDir, Fchown };

    // One call as the double saw it. A sync is told by the path its descriptor names now.
    struct Call {
        Op op;
        std::string path;
        std::string to{};    // the new name of a rename or a link
        bool dir = false;    // a sync of a directory
    };
    using When = std::function<bool(const Call&)>;

    explicit FaultFs(std::shared_ptr<vq::helpers::FileOps> real = vq::helpers::SystemFileOps()) : real_(std::move(real)) {}

    // Every later call of op for which when holds (every one without it) fails with err.
    void Inject(Op op, int err, When when = {}) {
        std::lock_guard lk(mu_);
        faults_.push_back({op, err, std::move(when)});
    }
    // Lets every call through again.
    void Heal() {
        std::lock_guard lk(mu_);
        faults_.clear();
    }
    std::vector<Call> Calls(Op op) const {
        std::vector<Call> out;
        for (const auto& c : calls_.All())
            if (c.op == op) out.push_back(c);
        return out;
    }

    // Predicates for Inject.
    static When OnDirectory() {
        return [](const Call& c) { return c.dir; };
    }
    static When OnFile() {
        return [](const Call& c) { return !c.dir; };
    }
    // A rename between two directories, as if they lay on two file systems.
    static When BetweenDirectories() {
        return [](const Call& c) { return vq::helpers::DirPath(c.path) != vq::helpers::DirPath(c.to); };
    }
    static When PathIs(std::string path) {
        return [path = std::move(path)](const Call& c) { return c.path == path; };
    }

    std::expected<vq::helpers::UniqueFd, int> Open(const std::string& path, int flags, mode_t mode) override {
        if (int e = seen({Op::Open, path})) return std::unexpected(e);
        return real_->Open(path, flags, mode);
    }
    int Rename(const std::string& from, const std::string& to) override {
        if (int e = seen({Op::Rename, from, to})) return e;
        return real_->Rename(from, to);
    }
    int Link(const std::string& from, const std::string& to) override {
        if (int e = seen({Op::Link, from, to})) return e;
        return real_->Link(from, to);
    }
    int Fsync(int fd) override {
        struct stat st {};
        ::fstat(fd, &st);
        if (int e = seen({Op::Fsync, fdPath(fd), {}, S_ISDIR(st.st_mode)})) return e;
        return real_->Fsync(fd);
    }
    int Fchown(int fd, uid_t uid, gid_t gid) override {
        if (int e = seen({Op::Fchown, fdPath(fd), {}, false})) return e;
        return real_->Fchown(fd, uid, gid);
    }
    int Unlink(const std::string& path) override {
        if (int e = seen({Op::Unlink, path})) return e;
        return real_->Unlink(path);
    }
    int Remove(const std::string& path) override {
        if (int e = seen({Op::Remove, path})) return e;
        return real_->Remove(path);
    }
    int Mkdir(const std::string& path, mode_t mode) override {
        if (int e = seen({Op::Mkdir, path})) return e;
        return real_->Mkdir(path, mode);
    }
    int Chmod(const std::string& path, mode_t mode) override {
        if (int e = seen({Op::Chmod, path})) return e;
        return real_->Chmod(path, mode);
    }
    int Stat(const std::string& path, struct stat* st) override {
        if (int e = seen({Op::Stat, path})) return e;
        return real_->Stat(path, st);
    }
    int Lstat(const std::string& path, struct stat* st) override {
        if (int e = seen({Op::Lstat, path})) return e;
        return real_->Lstat(path, st);
    }
    int ReadDir(const std::string& path, std::vector<std::string>* names) override {
        if (int e = seen({Op::ReadDir, path})) return e;
        return real_->ReadDir(path, names);
    }

private:
    struct Fault {
        Op op;
        int err;
        When when;
    };

    static std::string fdPath(int fd) {
        char buf[PATH_MAX];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Records the call and gives the injected errno, 0 to let it through.
    int seen(Call c) {
        calls_.Add(c);
        std::lock_guard lk(mu_);
        for (const auto& f : faults_)
            if (f.op == c.op && (!f.when || f.when(c))) return f.err;
        return 0;
    }

    std::shared_ptr<vq::helpers::FileOps> real_;
    mutable std::mutex mu_;
    std::vector<Fault> faults_;
    Recorder<Call> calls_;
};

}  // namespace vqtest
