#include "helpers/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "helpers/child_guard.h"

extern char** environ;

namespace vq::helpers {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long output is still drained after a kill; a process outside the killed group may keep
// a pipe open forever, and the caller must not wait for it.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);
// Without a pollable process handle the exit is checked this often.
constexpr int kExitCheckMs = 10;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool makePipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.reset(p[0]);
    w.reset(p[1]);
    return true;
}

void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Signal names as Go prints them in "signal: %s".
const char* signalName(int sig) {
    static const char* names[] = {
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (sig > 0 && sig < static_cast<int>(sizeof names / sizeof names[0])) return names[sig];
    return nullptr;
}

// The context's end is turned into a readable descriptor so that one poll() sees everything.
// The callback may still be running when Run returns, hence the lock around the descriptor.
struct CancelSignal {
    std::mutex mu;
    int fd = -1;
    void fire() {
        std::lock_guard lk(mu);
        if (fd >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }
    }
    void close() {
        std::lock_guard lk(mu);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Writing to a child that has stopped reading raises SIGPIPE in this thread; it is blocked for
// the run and a signal we caused is taken back, so the process never dies of it.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard() {
        if (raised_ && !wasPending_) {
            timespec zero{};
            sigtimedwait(&set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t set_{}, old_{};
    bool wasPending_ = false;
    bool raised_ = false;
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// Reads what is there; closes the descriptor at end of file or on a hard error.
void drain(Fd& fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();
        return;
    }
}

}  // namespace

std::string WaitStatusText(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 0 ? std::string() : fmt::format("exit status {}", code);
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = signalName(sig);
        std::string text = name ? fmt::format("signal: {}", name) : fmt::format("signal: signal {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status {}", status);
}

CommandResult CommandRunnerImpl::Run(const core::Context& ctx, const Command& cmd) {
    CommandResult res;
    if (auto e = ctx.Err()) {
        res.err = *e;
        return res;
    }
    auto startFailed = [&](int code) {
        res.err = core::Error::Sys("fork/exec", cmd.path, code);
        return res;
    };

    Fd outR, outW, errR, errW, inR, inW, devNull;
    if (!makePipe(outR, outW) || !makePipe(errR, errW)) return startFailed(errno);
    int childIn = -1;
    if (cmd.stdinFd >= 0) {
        childIn = cmd.stdinFd;
    } else if (cmd.stdinData) {
        if (!makePipe(inR, inW)) return startFailed(errno);
        childIn = inR.get();
    } else {
        devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!devNull.open()) return startFailed(errno);
        childIn = devNull.get();
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, childIn, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, outW.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, errW.get(), STDERR_FILENO);
    // Descriptors that some library opened without close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(const_cast<char*>(cmd.path.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return startFailed(rc);

    outW.reset();
    errW.reset();
    inR.reset();
    devNull.reset();

    // Under watch before it is given a byte: a child that could outlive this process (a mail
    // server finishing a hand-over behind a claim that the next start takes over) never starts.
    auto& guard = ChildGuard::Instance();
    auto watched = guard.Watch(pid, inW.open() ? inW.get() : -1);
    if (!watched) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        pid_t r;
        do r = ::waitpid(pid, nullptr, 0);
        while (r < 0 && errno == EINTR);
        res.err = core::Error::Wrap(watched.error(), fmt::format("fork/exec {}: the child cannot be watched", cmd.path));
        return res;
    }
    const uint64_t token = *watched;
    auto closeInput = [&] {
        if (!inW.open()) return;
        guard.InputWritten(token);
        inW.reset();
    };

    setNonBlocking(outR.get());
    setNonBlocking(errR.get());

    std::optional<SigpipeGuard> sigpipe;
    std::string_view toWrite;
    if (inW.open()) {
        sigpipe.emplace();
        setNonBlocking(inW.get());
        toWrite = *cmd.stdinData;
        if (toWrite.empty()) closeInput();
    }

    auto cancel = std::make_shared<CancelSignal>();
    cancel->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t onDoneId = cancel->fd >= 0 ? ctx.OnDone([cancel] { cancel->fire(); }) : 0;

    Fd pidfd(pidfdOpen(pid));
    std::optional<SteadyClock::time_point> deadline;
    if (cmd.timeLimit > std::chrono::nanoseconds::zero()) deadline = SteadyClock::now() + cmd.timeLimit;

    bool exited = false;
    int status = 0;
    int waitErrno = 0;
    std::optional<SteadyClock::time_point> killedAt;
    auto killGroup = [&] {
        if (killedAt) return;
        ::kill(-pid, SIGKILL);
        if (!exited) ::kill(pid, SIGKILL);
        killedAt = SteadyClock::now();
    };
    auto reap = [&](int flags) {
        if (exited) return;
        siginfo_t si{};
        int r;
        do r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | flags);
        while (r < 0 && errno == EINTR);
        if (r == 0 && si.si_pid != pid) return;  // still running
        const int waitidErr = r < 0 ? errno : 0;
        // Out of the watch while it is not reaped yet, so that its group id cannot pass to
        // another process meanwhile.
        guard.Done(token);
        int st = 0;
        pid_t w = -1;
        if (r == 0) {
            do w = ::waitpid(pid, &st, 0);
            while (w < 0 && errno == EINTR);
        }
        exited = true;
        if (w == pid) {
            status = st;
        } else {
            // Not ours to wait for any more (ECHILD: SIGCHLD ignored, the kernel reaped it).
            // Its exit status is lost, and a lost status must not pass for success.
            waitErrno = waitidErr ? waitidErr : errno;
        }
    };

    while (outR.open() || errR.open() || !exited) {
        reap(WNOHANG);
        if (exited && !outR.open() && !errR.open()) break;
        auto now = SteadyClock::now();
        if (killedAt && now - *killedAt >= kDrainAfterKill) break;
        if (!killedAt && deadline && now >= *deadline) {
            killGroup();
            continue;
        }

        pollfd pfds[5];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1, iCancel = -1;
        if (outR.open()) { iOut = n; pfds[n++] = {outR.get(), POLLIN, 0}; }
        if (errR.open()) { iErr = n; pfds[n++] = {errR.get(), POLLIN, 0}; }
        if (inW.open()) { iIn = n; pfds[n++] = {inW.get(), POLLOUT, 0}; }
        if (!killedAt && cancel->fd >= 0) { iCancel = n; pfds[n++] = {cancel->fd, POLLIN, 0}; }
        if (!exited && pidfd.open()) pfds[n++] = {pidfd.get(), POLLIN, 0};  // readable once it exited

        int timeoutMs = -1;
        auto until = [&](SteadyClock::time_point t) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
            int v = ms < 0 ? 0 : ms > 60000 ? 60000 : static_cast<int>(ms);
            timeoutMs = timeoutMs < 0 ? v : std::min(timeoutMs, v);
        };
        if (killedAt) until(*killedAt + kDrainAfterKill);
        else if (deadline) until(*deadline);
        if (!exited && !pidfd.open()) until(now + std::chrono::milliseconds(kExitCheckMs));

        int pr = ::poll(pfds, static_cast<nfds_t>(n), timeoutMs);
        if (pr < 0) {
            if (errno == EINTR) continue;
            killGroup();  // cannot watch the child any more; do not leave it running
            break;
        }
        if (iOut >= 0 && pfds[iOut].revents) drain(outR, res.stdoutText);
        if (iErr >= 0 && pfds[iErr].revents) drain(errR, res.stderrText);
        if (iIn >= 0 && pfds[iIn].revents) {
            while (!toWrite.empty()) {
                ssize_t w = ::write(inW.get(), toWrite.data(), toWrite.size());
                if (w > 0) {
                    toWrite.remove_prefix(static_cast<size_t>(w));
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (w < 0 && errno == EPIPE) sigpipe->raised();
                toWrite = {};  // the child stopped reading; what it did not take is dropped
            }
            if (toWrite.empty()) closeInput();
        }
        if (iCancel >= 0 && pfds[iCancel].revents) killGroup();
    }

    if (onDoneId) ctx.RemoveOnDone(onDoneId);
    cancel->close();
    closeInput();
    outR.reset();
    errR.reset();
    if (!exited) {
        killGroup();
        reap(0);
    }

    if (waitErrno) {
        res.err = core::Error::Wrap(core::Error::FromErrno(waitErrno), "wait");
        return res;
    }
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    std::string text = WaitStatusText(status);
    if (!text.empty()) res.err = core::Error::New(std::move(text));
    return res;
}

std::shared_ptr<CommandRunner> NewCommandRunner() { return std::make_shared<CommandRunnerImpl>(); }

}  // namespace vq::helpers
