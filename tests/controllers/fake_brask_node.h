// A fake Brask node: an HTTP receiver on 127.0.0.1 (ephemeral port) that records every request
// and answers each with the scripted status, or, when silent, never answers. Reply() and
// Silent() may be called while requests are served.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "peers/http_peer.h"

namespace release_test {

class FakeBraskNode {
public:
    using Request = vqtest::HttpRequest;

    std::string Url(const std::string& path) const { return peer_.Url(path); }
    void Reply(int status) {
        std::lock_guard lk(mu_);
        status_ = status;
        silent_ = false;
    }
    void Silent() {
        std::lock_guard lk(mu_);
        silent_ = true;
    }
    std::vector<Request> Requests() { return peer_.Requests(); }
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) { return peer_.WaitForRequests(n, timeout); }

private:
    vqtest::HttpReply answer() {
        std::lock_guard lk(mu_);
        vqtest::HttpReply r;
        r.status = status_;
        r.body = "{\"ok\":true}";
        r.silent = silent_;
        return r;
    }

    std::mutex mu_;
    int status_ = 201;
    bool silent_ = false;
    vqtest::HttpPeer peer_{{}, [this](const vqtest::HttpRequest&) { return answer(); }};  // last: stops first
};

}  // namespace release_test
