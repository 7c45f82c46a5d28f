#include "helpers/child_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

namespace vq::helpers {

namespace {

enum class Op : uint32_t { Watch = 1, InputWritten = 2, Done = 3 };

struct Message {
    Op op;
    int32_t pid;
    uint64_t token;
};

// Most children under watch at once; beyond that no child is started, since it could outlive us.
constexpr size_t kMaxWatched = 4096;
// The watcher's socket, once it has moved its descriptors.
constexpr int kWatcherSocket = 3;

struct Watched {
    uint64_t token;
    pid_t pid;
    int input;
};
// The watcher's table. It is used only in the forked watcher, which runs one thread, so it
// needs no lock, and it lives outside the stack of whichever thread forked.
Watched gWatched[kMaxWatched];

size_t findWatched(size_t n, uint64_t token) {
    for (size_t i = 0; i < n; ++i)
        if (gWatched[i].token == token) return i;
    return n;
}

// One argument of a system call as the full register the kernel reads.
template <typename T>
long rawArg(T v) {
    if constexpr (std::is_null_pointer_v<T>) return 0;
    else if constexpr (std::is_pointer_v<T>) return reinterpret_cast<long>(v);
    else return static_cast<long>(v);
}

// The system calls themselves, not their library wrappers: a sanitizer's wrapper may take a
// lock that another thread of the process held at the fork, and would wait for it forever.
template <typename... Args>
long raw(long number, Args... args) {
    return ::syscall(number, rawArg(args)...);
}

// The watcher, in the forked copy of a process that may run many threads: only calls that are
// safe after such a fork (plain system calls, no allocation, no locks) until it leaves.
[[noreturn]] void runWatcher(int sock) {
    // Only SIGKILL ends it: a stop signal meant for the service must not end the watch first.
    sigset_t all;
    sigfillset(&all);
    raw(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, _NSIG / 8);
    // Out of the service's group, so that a signal to that group does not reach it either.
    raw(SYS_setpgid, 0, 0);
    if (sock != kWatcherSocket) raw(SYS_dup3, sock, kWatcherSocket, 0);
    // The service's descriptors (its listeners, its databases, the pipes a caller waits on for
    // the end of its output) are not the watcher's to keep open.
    int null = static_cast<int>(raw(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
    if (null >= 0)
        for (int fd = 0; fd < 3; ++fd)
            if (fd != null) raw(SYS_dup3, null, fd, 0);
    if (raw(SYS_close_range, kWatcherSocket + 1, ~0U, 0) != 0)
        for (int fd = kWatcherSocket + 1; fd < 65536; ++fd) raw(SYS_close, fd);

    size_t n = 0;
    for (;;) {
        Message m{};
        iovec iov{&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t got = raw(SYS_recvmsg, kWatcherSocket, &h, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        int fd = -1;
        for (cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&h) : nullptr; c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (got <= 0) break;  // the service is gone (or the socket failed): end what it left
        size_t at = findWatched(n, m.token);
        switch (m.op) {
            case Op::Watch: {
                if (static_cast<size_t>(got) == sizeof m && at == n && n < kMaxWatched) {
                    gWatched[n++] = Watched{m.token, m.pid, fd};
                    fd = -1;
                }
                // The sender waits for this: a watcher killed with the message still unread
                // answers with its end instead, and the sender starts another.
                const char ack = 'k';
                while (raw(SYS_sendto, kWatcherSocket, &ack, 1, MSG_NOSIGNAL, nullptr, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            case Op::InputWritten:
                if (at < n && gWatched[at].input >= 0) {
                    raw(SYS_close, gWatched[at].input);
                    gWatched[at].input = -1;
                }
                break;
            case Op::Done:
                if (at < n) {
                    if (gWatched[at].input >= 0) raw(SYS_close, gWatched[at].input);
                    gWatched[at] = gWatched[--n];
                }
                break;
        }
        if (fd >= 0) raw(SYS_close, fd);
    }
    // Killed before the inputs close: no child reads the end of a message that never came whole.
    for (size_t i = 0; i < n; ++i) {
        raw(SYS_kill, -gWatched[i].pid, SIGKILL);
        raw(SYS_kill, gWatched[i].pid, SIGKILL);
    }
    raw(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace

struct ChildGuard::State {
    std::mutex mu;
    pid_t owner = 0;  // the process whose watcher this is
    pid_t watcher = -1;
    int sock = -1;
    uint64_t next = 1;
    struct Entry {
        pid_t pid;
        int input;  // -1 once the input is written
    };
    std::map<uint64_t, Entry> live;

    core::Status start() {
        if (owner != ::getpid()) {
            // A forked copy of the process: the watcher and the socket are its parent's, and so
            // are the children in the table.
            if (sock >= 0) ::close(sock);
            sock = -1;
            watcher = -1;
            live.clear();
            owner = ::getpid();
        }
        if (sock >= 0) return core::Ok();
        if (watcher > 0) ::waitpid(watcher, nullptr, WNOHANG);  // the watcher that went away
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return core::Fail(core::Error::Sys("socketpair", "child watcher", errno));
        // Not fork(): its handlers would run in the copy, where other threads' locks may be held.
        pid_t p = ::_Fork();
        if (p == 0) {
            ::close(sv[0]);
            runWatcher(sv[1]);
        }
        int forkErr = errno;
        ::close(sv[1]);
        if (p < 0) {
            ::close(sv[0]);
            return core::Fail(core::Error::Sys("fork", "child watcher", forkErr));
        }
        sock = sv[0];
        watcher = p;
        // The children that the watcher which went away was watching.
        for (const auto& [token, e] : live)
            if (!sendRaw(Op::Watch, e.pid, token, e.input)) return lost();
        return core::Ok();
    }

    bool sendRaw(Op op, pid_t pid, uint64_t token, int fd) {
        Message m{op, pid, token};
        iovec iov{&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        if (fd >= 0) {
            std::memset(control, 0, sizeof control);
            h.msg_control = control;
            h.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        for (;;) {
            if (::sendmsg(sock, &h, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) break;
            if (errno != EINTR) return false;
        }
        if (op != Op::Watch) return true;
        // A child is watched only once the watcher has read its message: one that is sent a
        // SIGKILL may still take messages into its socket that it never reads.
        for (;;) {
            char ack = 0;
            ssize_t got = ::recv(sock, &ack, 1, 0);
            if (got == 1) return true;
            if (got == 0) errno = EPIPE;
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
    }

    core::Status lost() {
        int err = errno;
        // Only a watcher that is gone is replaced. Closing the socket of one that is still
        // there would make it end every child it watches, hand-overs under way among them.
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
            if (sock >= 0) ::close(sock);
            sock = -1;
        }
        return core::Fail(core::Error::Sys("send", "child watcher", err));
    }

    // Sends one message, starting a new watcher once when the one there went away.
    core::Status send(Op op, pid_t pid, uint64_t token, int fd) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (auto st = start(); !st) {
                if (attempt == 1) return st;
                continue;
            }
            if (sendRaw(op, pid, token, fd)) return core::Ok();
            auto st = lost();
            if (attempt == 1) return st;
        }
        return core::Ok();
    }
};

ChildGuard& ChildGuard::Instance() {
    // Never destroyed: children may still run while the process exits, and the watcher must
    // see the end of the process, not the end of an object.
    static ChildGuard* guard = [] {
        auto* g = new ChildGuard();
        g->state_ = new State();
        return g;
    }();
    return *guard;
}

core::Status ChildGuard::Start() {
    std::lock_guard lk(state_->mu);
    return state_->start();
}

core::Result<uint64_t> ChildGuard::Watch(pid_t pid, int inputFd) {
    std::lock_guard lk(state_->mu);
    // Started (or, in a forked copy, started anew with an empty table) before this child is
    // put into the table.
    if (auto st = state_->start(); !st) return core::Fail(st.error());
    if (state_->live.size() >= kMaxWatched)
        return core::Fail(core::Error::New("too many children under watch at once"));
    uint64_t token = state_->next++;
    // In the table first: a watcher started anew by this send is told about this child too.
    state_->live[token] = State::Entry{pid, inputFd};
    auto st = state_->send(Op::Watch, pid, token, inputFd);
    if (!st) {
        state_->live.erase(token);
        // The watcher may have taken it before its answer was lost: the caller kills and reaps
        // the child, so its group id must not stay on the watcher's list.
        if (state_->sock >= 0) (void)state_->sendRaw(Op::Done, pid, token, -1);
        return core::Fail(st.error());
    }
    return token;
}

void ChildGuard::InputWritten(uint64_t token) {
    std::lock_guard lk(state_->mu);
    auto it = state_->live.find(token);
    if (it == state_->live.end()) return;
    it->second.input = -1;
    // Should the watcher be gone, the new one is not given the input again: nothing to do.
    (void)state_->send(Op::InputWritten, it->second.pid, token, -1);
}

void ChildGuard::Done(uint64_t token) {
    std::lock_guard lk(state_->mu);
    auto it = state_->live.find(token);
    if (it == state_->live.end()) return;
    pid_t pid = it->second.pid;
    state_->live.erase(it);
    (void)state_->send(Op::Done, pid, token, -1);
}

}  // namespace vq::helpers
