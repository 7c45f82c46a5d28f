// A fake rspamd controller on a unix socket for the endpoints real rspamd lacks and for
// replies real rspamd never gives: each path gets a scripted reply (or silence, or a body cut
// short), and every request is recorded as it arrived. Every call may come from any thread.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peers/http_peer.h"

namespace vqtest {

using FakeReply = HttpReply;
using RecordedRequest = HttpRequest;

class FakeHttpServer {
public:
    explicit FakeHttpServer(std::string path)
        : peer_({.unixPath = std::move(path)}, [this](const HttpRequest& req) { return answer(req); }) {}

    void Reply(const std::string& target, FakeReply r) {
        std::lock_guard lk(mu_);
        replies_[target] = std::move(r);
    }
    const std::string& path() const { return peer_.path(); }
    std::vector<RecordedRequest> requests() const { return peer_.Requests(); }
    // Descriptors the client's process held open without close-on-exec during the last request.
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
    FakeReply answer(const HttpRequest& req) {
        std::lock_guard lk(mu_);
        inheritable_ = InheritableFds();
        for (int fd : inheritable_) targets_[fd] = FdTarget(fd);
        auto it = replies_.find(req.target);
        if (it != replies_.end()) return it->second;
        FakeReply notFound;
        notFound.status = 404;
        notFound.body = "404 page not found\n";
        return notFound;
    }

    mutable std::mutex mu_;
    std::map<std::string, FakeReply> replies_;
    std::set<int> inheritable_;
    std::map<int, std::string> targets_;
    HttpPeer peer_;  // last: its threads stop before the members above go
};

}  // namespace vqtest
