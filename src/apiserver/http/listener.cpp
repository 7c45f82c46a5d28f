// Plain descriptors with a close signal, so that Close from another thread wakes a blocked
// Accept without racing on the descriptor.
#include "apiserver/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include <fmt/format.h>

namespace vq::apiserver::http {

using core::Error;
using core::Fail;

namespace {

// The code is passed in rather than read from errno here, because cleanup calls such as close may
// have changed errno by then.
Error opError(std::string_view text, int code) {
    return core::Wrap(Error::FromErrno(code), text);
}

std::string sockaddrText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // A dual-stack socket shows IPv4 clients as mapped IPv6 addresses, whose last four bytes,
        // from index 12, are the IPv4 address. Writing them in IPv4 form gives a client the same
        // text, and so the same peer count, on either kind of socket.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
            return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
    }
    if (sa->sa_family == AF_UNIX) {
        auto* un = reinterpret_cast<const sockaddr_un*>(sa);
        // A client that did not bind its socket has no path. The zeroed storage that the callers
        // pass in makes the first byte 0 then, and the text becomes "@".
        return un->sun_path[0] ? std::string(un->sun_path) : std::string("@");
    }
    return {};
}

std::string hostOf(const std::string& addr) {
    // The last colon is the one before the port, so "[::1]:80" gives "[::1]". With the port gone,
    // all connections from one host share one count in ConnTable.
    size_t colon = addr.rfind(':');
    return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// Root is never limited; a peer whose credentials cannot be read shares one count.
std::string unixPeer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records these credentials itself; they are not data sent by the client.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "uid unknown";
    // The empty text is what ConnTable::Add takes as a peer without limits, so user 0 gets it,
    // while user 1000 becomes "uid 1000" and is counted.
    return cred.uid == 0 ? std::string() : fmt::format("uid {}", cred.uid);
}

// Owns a listening socket and an eventfd that signals the close. Whoever is last to use the socket
// closes it: Close itself when no Accept is running, otherwise that Accept as it returns. Since
// inAccept_ is a single flag and not a count, one thread at a time may call Accept. The eventfd is
// written by Close and never read, so it stays readable and no later poll can sleep through the
// close.
class fdListener final : public Listener {
public:
    fdListener(int fd, bool tcp, std::string addr) : fd_(fd), tcp_(tcp), addr_(std::move(addr)) {
        closeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~fdListener() override {
        if (fd_ >= 0) ::close(fd_);
        if (closeFd_ >= 0) ::close(closeFd_);
    }

    core::Result<AcceptedConn> Accept() override {
        {
            std::lock_guard lk(mu_);
            if (closed_ || fd_ < 0) return Fail(ErrServerClosed);
            // Set under the same lock as the check, so a Close that comes later sees the flag and
            // leaves the descriptor open. Otherwise its number could be reused while accept()
            // still works on it.
            inAccept_ = true;
        }
        auto r = accept();
        std::lock_guard lk(mu_);
        inAccept_ = false;
        // Close sets closed_ before it takes the lock, so this may run ahead of Close's own block;
        // fd_ = -1 then tells Close that nothing is left to do.
        if (closed_ && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return r;
    }

    void Close() override {
        // Comes before the shutdown, so that an accept4 failing because of it finds the flag set
        // and ends as ErrServerClosed, not as a system error.
        closed_ = true;
        {
            // New connections are refused from now on; the descriptor itself goes at once unless
            // an Accept still waits on it, which then closes it on its way out.
            std::lock_guard lk(mu_);
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
            if (fd_ >= 0 && !inAccept_) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        // Wakes an Accept that sleeps in poll. Writing when nobody waits does no harm, as a later
        // Accept already stops at closed_.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(closeFd_, &one, sizeof one);
    }

    std::string Addr() const override { return addr_; }

private:
    core::Result<AcceptedConn> accept() {
        // The socket does not block: a waiting connection is taken at once, and poll is only
        // for an empty queue. A crowd of connections is then drained at one call each.
        for (;;) {
            if (closed_) return Fail(ErrServerClosed);
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            // On Linux the new socket does not inherit the listener's non-blocking mode, so the
            // connection starts out blocking.
            int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
            if (c < 0) {
                // Going round again after a close reaches the check at the top, which turns
                // whatever errno was left into ErrServerClosed.
                if (errno == EINTR || closed_) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(opError("accept", errno));
                // Which descriptor woke the poll is not looked at: the next round checks closed_
                // and then tries accept4 again. The wait has no timeout, so only a connection, a
                // signal or Close ends it.
                pollfd p[2] = {{fd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(opError("accept", errno));
                continue;
            }
            if (tcp_) {
                // Keepalive probes start after 15 idle seconds and repeat every 15, so a peer that
                // vanished silently is noticed in the end. TCP_NODELAY sends small writes without
                // waiting for earlier ones to be acknowledged.
                int one = 1, idle = 15;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ::setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
                ::setsockopt(c, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
                ::setsockopt(c, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
            }
            AcceptedConn conn{c, sockaddrText(reinterpret_cast<sockaddr*>(&ss)), {}};
            conn.peer = tcp_ ? hostOf(conn.remoteAddr) : unixPeer(c);
            conn.tcp = tcp_;
            if (tcp_) conn.remote = ss;
            return conn;
        }
    }

    std::mutex mu_;  // guards the descriptor's release against a waiting Accept
    int fd_;
    bool inAccept_ = false;
    int closeFd_ = -1;
    bool tcp_;
    std::string addr_;
    // Atomic because accept() reads it without holding mu_.
    std::atomic<bool> closed_{false};
};

std::string boundAddr(int fd) {
    // Asked from the kernel, so that a listener opened on port 0 reports the port it was really
    // given.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

// An empty host, as in ":8080", binds every interface in the loop below; a given host goes through
// getaddrinfo and binds one of its addresses. Either way the socket is non-blocking, which
// fdListener::accept relies on to reach its poll.
core::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address) {
    std::string addr = address.empty() ? ":80" : address;
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    // Brackets only keep the colons of an IPv6 address apart from the port; getaddrinfo wants the
    // address without them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) port = "80";

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number here too: a service name such as "http" makes the lookup fail.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is off.
    const int families[] = {AF_INET6, AF_INET};
    int lastErr = 0;
    std::string stage = "socket";
    // The empty span skips the loop when a host was given.
    for (int fam : host.empty() ? std::span<const int>(families) : std::span<const int>()) {
        int fd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // The whole text must be a number, so "80x" fails at "x". The range is checked before the
        // cast to 16 bits, which would turn 65536 into 0.
        if (!end || *end || p < 0 || p > 65535) {
            ::close(fd);
            return Fail(fmt::format("listen tcp {}: unknown port", addr));
        }
        // Turning IPV6_V6ONLY off overrides the system default, so that this one socket takes IPv4
        // clients as well.
        if (fam == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(p));
            in6->sin6_addr = in6addr_any;
            len = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(p));
            in->sin_addr.s_addr = htonl(INADDR_ANY);
            len = sizeof *in;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            lastErr = errno;
            stage = "bind";
            ::close(fd);
            // A taken port ends the search; going on to IPv4 alone could succeed and serve only
            // part of the clients.
            if (lastErr == EADDRINUSE) break;
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            lastErr = errno;
            stage = "listen";
            ::close(fd);
            continue;
        }
        return std::unique_ptr<Listener>(new fdListener(fd, true, boundAddr(fd)));
    }
    if (host.empty()) return Fail(opError(fmt::format("listen tcp {}: {}", addr, stage), lastErr));

    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
    // Prefer an IPv4 address when the name has both.
    addrinfo* pick = res;
    for (addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        // Saved first, since freeaddrinfo may change errno.
        int e = errno;
        ::freeaddrinfo(res);
        return Fail(opError(fmt::format("listen tcp {}: socket", addr), e));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        ::freeaddrinfo(res);
        return Fail(opError(fmt::format("listen tcp {}: bind", addr), e));
    }
    ::freeaddrinfo(res);
    return std::unique_ptr<Listener>(new fdListener(fd, true, boundAddr(fd)));
}

// Binding creates the socket file and fails when the path already exists. The listener leaves the
// file in place when it closes, so the caller has to remove it before listening there again.
core::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, unsigned mode) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path must leave room for a closing zero byte, which the zeroed struct supplies; with the
    // 108 bytes Linux has here, 107 characters is the longest that fits.
    if (path.empty() || path.size() >= sizeof un.sun_path)
        return Fail(opError(fmt::format("listen unix {}: bind", path), EINVAL));
    std::memcpy(un.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(opError(fmt::format("listen unix {}: socket", path), errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        int e = errno;
        ::close(fd);
        return Fail(opError(fmt::format("listen unix {}: bind", path), e));
    }
    // Every local user may connect; callers are told apart by their peer credentials.
    const char* stage = nullptr;
    // The mode is set before listen, because connects are refused until then: no client gets in
    // under the mode that the umask left.
    if (::chmod(path.c_str(), mode) != 0) stage = "chmod";
    else if (::listen(fd, SOMAXCONN) != 0) stage = "listen";
    // From here on the file is this call's own, so it is removed on failure. A failed bind above
    // leaves the path alone, as the file there may belong to another listener.
    if (stage) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Fail(opError(fmt::format("listen unix {}: {}", path, stage), e));
    }
    return std::unique_ptr<Listener>(new fdListener(fd, false, path));
}

// Judges the text alone, without a lookup, so a host name, "localhost" included, gives false.
bool IsLoopbackAddr(const std::string& addr) {
    std::string host = addr.substr(0, addr.rfind(':'));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    in_addr a4{};
    // The whole 127 block counts, not just one address: in host byte order the first byte is the
    // top one, so 0x7F000001 >> 24 = 127.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
        // The mapped form carries its first IPv4 byte at index 12, and the same 127 rule applies
        // to it.
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace vq::apiserver::http
