// A fake Brask node: an HTTP receiver on 127.0.0.1 (ephemeral port) that records every request
// and answers each with the scripted status, or, when silent, never answers. Destruction stops
// the listener, shuts open connections down and joins every thread.
#pragma once

#include "peers/http_peer.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace release_test {

class FakeBraskNode {
public:
    using Request = vqtest::HttpRequest;

    FakeBraskNode() {
        fd_ = vqtest::ListenLoopbackTcp(64, port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeBraskNode() {
        stop_ = true;
        thread_.join();
        {
            std::lock_guard lk(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void Reply(int status) {
        std::lock_guard lk(mu_);
        status_ = status;
        silent_ = false;
    }
    void Silent() {
        std::lock_guard lk(mu_);
        silent_ = true;
    }
    std::vector<Request> Requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lk(mu_);
            open_.insert(c);
            workers_.emplace_back([this, c] {
                serve(c);
                {
                    std::lock_guard lk2(mu_);
                    open_.erase(c);
                }
                ::close(c);
            });
        }
    }

    void serve(int fd) {
        Request req;
        if (!vqtest::ReadHttpRequest(fd, req)) return;
        char tmp[65536];
        int status;
        bool silent;
        {
            std::lock_guard lk(mu_);
            requests_.push_back(std::move(req));
            status = status_;
            silent = silent_;
        }
        cv_.notify_all();
        if (silent) {
            while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
            }
            return;
        }
        std::string body = "{\"ok\":true}";
        std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    int status_ = 201;
    bool silent_ = false;
    std::set<int> open_;
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
};

}  // namespace release_test
