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

#include "peers/http_peer.h"
#include "peers/unix_server.h"

namespace vqtest {

struct FakeReply {
    int status = 200;
    std::string body;
    bool silent = false;     // read the request, never answer
    size_t cutAfter = std::string::npos;  // announce the whole body, send this much, close
};

using RecordedRequest = vqtest::HttpRequest;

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
        RecordedRequest req;
        if (!vqtest::ReadHttpRequest(fd, req)) return;
        char tmp[65536];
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
