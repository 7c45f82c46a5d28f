// The listener under every fake peer of the tests: a unix stream socket or a loopback TCP port,
// and a thread that hands every accepted connection to a handler on a thread of its own, plus
// small blocking I/O helpers. Handlers run concurrently, one per connection; destruction stops
// the listener, shuts every open connection down and joins all threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/fs.h"

namespace vqtest {

// A listening socket on 127.0.0.1; port receives the port the system chose.
inline int ListenLoopbackTcp(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error(std::string("test server cannot listen on 127.0.0.1: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

class SocketServer {
public:
    using Handler = std::function<void(int fd)>;
    // Where to listen: a unix stream socket at unixPath (replaced when present, removed at the
    // end), or, when unixPath is empty, 127.0.0.1 on a port the system chooses.
    struct Address {
        std::string unixPath{};
        int backlog = 16;
    };

    SocketServer(std::string unixPath, Handler handler) : SocketServer(Address{std::move(unixPath)}, std::move(handler)) {}
    SocketServer(Address addr, Handler handler) : path_(std::move(addr.unixPath)), handler_(std::move(handler)) {
        if (path_.empty()) {
            listenFd_ = ListenLoopbackTcp(addr.backlog, port_);
        } else {
            listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
            ::unlink(path_.c_str());
            if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(listenFd_, addr.backlog) != 0)
                throw std::runtime_error("test server cannot listen on " + path_ + ": " + std::strerror(errno));
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~SocketServer() {
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        {
            std::lock_guard lk(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listenFd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    const std::string& path() const { return path_; }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard lk(mu_);
            open_.insert(fd);
            workers_.emplace_back([this, fd] {
                handler_(fd);
                std::lock_guard lk2(mu_);
                open_.erase(fd);
                ::close(fd);
            });
        }
    }
    std::string path_;
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex mu_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

inline bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one line (through "\n") into line, keeping bytes past it in buf. False at the end.
inline bool RecvLine(int fd, std::string& buf, std::string& line) {
    for (;;) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            line = buf.substr(0, nl + 1);
            buf.erase(0, nl + 1);
            return true;
        }
        char tmp[4096];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

// Descriptors of this process that a started program would inherit (no close-on-exec flag).
// What a descriptor is, for failure messages ("socket:[1234]", "pipe:[99]", a path).
inline std::string FdTarget(int fd) {
    char buf[256];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

using vq::helpers::InheritableFds;

}  // namespace vqtest
