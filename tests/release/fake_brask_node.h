// A fake Brask node: an HTTP receiver on 127.0.0.1 (ephemeral port) that records every request
// and answers each with the scripted status, or, when silent, never answers. Destruction stops
// the listener, shuts open connections down and joins every thread.
#pragma once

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

// Serves one request per connection: the accept thread polls the listener and starts a worker for
// each client, and the worker parses the request, stores it, then answers or holds the connection
// open. The test thread scripts the answer and reads the stored requests while workers run, so the
// script, the request list and the set of open connections share one mutex. A request is stored
// before its answer is sent, so a client that has its reply will find the request already listed.
class FakeBraskNode {
public:
    struct Request {
        std::string method, target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    FakeBraskNode() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        // The address was bound with port 0, so the real port is known only by asking the socket;
        // Url() builds on it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeBraskNode() {
        stop_ = true;
        // The accept loop sees the flag within one poll timeout, about 50 ms. Once it is joined no
        // worker can be added, so workers_ can be walked below without the lock.
        thread_.join();
        {
            std::lock_guard lk(mu_);
            // Wakes workers blocked in recv, which would otherwise never be joined. The lock must
            // be released before the joins, because each worker takes it to leave open_.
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
    // Counts every request since construction, not since the call, and returns at once if n are
    // already there; false means the timeout passed first.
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
                    // Leaves the set before the close, so the destructor cannot shut down a
                    // descriptor number the system has since reused.
                    open_.erase(c);
                }
                ::close(c);
            });
        }
    }

    void serve(int fd) {
        std::string buf;
        char tmp[65536];
        size_t headEnd;
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
        }
        Request req;
        std::string head = buf.substr(0, headEnd);
        buf.erase(0, headEnd + 4);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        req.method = first.substr(0, first.find(' '));
        // For "POST /a HTTP/1.1" the method has 4 characters and the last space is at 7, so this
        // takes 2 characters from index 5: "/a".
        req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
        // pos stands on the line break before each header; the last header has no break after it,
        // so next becomes npos and ends the loop. A repeated name keeps its last value.
        for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
            size_t next = head.find("\r\n", pos + 2);
            std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string name = h.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t v = h.find_first_not_of(' ', colon + 1);
                req.headers[name] = v == std::string::npos ? "" : h.substr(v);
            }
            pos = next;
        }
        size_t length = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        while (buf.size() < length) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
        }
        req.body = buf.substr(0, length);
        int status;
        bool silent;
        {
            std::lock_guard lk(mu_);
            requests_.push_back(std::move(req));
            // Copied under the same lock that stores the request, so a Reply() or Silent() made
            // after WaitForRequests() has seen this request affects only later ones.
            status = status_;
            silent = silent_;
        }
        cv_.notify_all();
        if (silent) {
            // Discards input until the client closes or the destructor shuts the connection down.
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
