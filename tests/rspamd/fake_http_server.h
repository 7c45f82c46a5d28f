// A fake rspamd controller on a unix socket for the endpoints real rspamd lacks and for
// replies real rspamd never gives: each path gets a scripted reply (or silence, or a body cut
// short), and every request is recorded as it arrived.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/unix_server.h"

namespace vqtest {

struct FakeReply {
    int status = 200;
    std::string body;
    bool silent = false;     // read the request, never answer
    size_t cutAfter = std::string::npos;  // announce the whole body, send this much, close
};

struct RecordedRequest {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class FakeHttpServer {
public:
    explicit FakeHttpServer(std::string path) : server_(std::move(path), [this](int fd) { serve(fd); }) {}

    void Reply(const std::string& target, FakeReply r) {
        std::lock_guard lk(mu_);
        replies_[target] = std::move(r);
    }
    const std::string& path() const { return server_.path(); }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    std::set<int> inheritableDuringRequest() const {
        std::lock_guard lk(mu_);
        return inheritable_;
    }

    std::string targetOf(int fd) const {
        std::lock_guard lk(mu_);
        auto it = targets_.find(fd);
        return it == targets_.end() ? "?" : it->second;
    }

private:
    void serve(int fd) {
        std::string buf;
        char tmp[65536];
        size_t headEnd;
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
        }
        RecordedRequest req;
        std::string head = buf.substr(0, headEnd);
        buf.erase(0, headEnd + 4);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        req.method = first.substr(0, first.find(' '));
        req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
        for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
            size_t next = head.find("\r\n", pos + 2);
            std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string name = h.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                req.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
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
        FakeReply r;
        {
            std::lock_guard lk(mu_);
            inheritable_ = InheritableFds();
            for (int fd : inheritable_) targets_[fd] = FdTarget(fd);
            requests_.push_back(req);
            auto it = replies_.find(req.target);
            r = it != replies_.end() ? it->second : FakeReply{404, "404 page not found\n"};
        }
        if (r.silent) {
            while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
            }
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Whatever\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\n\r\n";
        out += r.cutAfter == std::string::npos ? r.body : r.body.substr(0, r.cutAfter);
        SendAll(fd, out);
        if (r.cutAfter != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    mutable std::mutex mu_;
    std::map<std::string, FakeReply> replies_;
    std::vector<RecordedRequest> requests_;
    std::set<int> inheritable_;
    std::map<int, std::string> targets_;
    UnixServer server_;
};

}  // namespace vqtest
