// A Sentry-protocol receiver on 127.0.0.1 (ephemeral port) for the tests: records every
// request it gets and answers 200 (after a delay, when given one), or, when silent, reads
// requests and never answers. Its readers may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "peers/http_peer.h"

namespace vqtest {

class FakeSentry {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    explicit FakeSentry(bool answer = true, std::chrono::milliseconds answerDelay = {})
        : answer_(answer), answerDelay_(answerDelay) {}

    int Port() const { return peer_.Port(); }
    std::string Dsn(const std::string& pathPrefix = "") const {
        return fmt::format("http://pubkey@127.0.0.1:{}{}/42", Port(), pathPrefix);
    }

    std::vector<Request> Requests() {
        std::vector<Request> out;
        for (auto& r : peer_.Requests()) out.push_back({r.method, r.target, r.headers, r.body});
        return out;
    }
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) { return peer_.WaitForRequests(n, timeout); }

    // The event JSON of each recorded envelope, in arrival order.
    std::vector<boost::json::object> Events() {
        std::vector<boost::json::object> out;
        for (const auto& r : Requests()) {
            size_t h = r.body.find('\n');
            size_t i = r.body.find('\n', h + 1);
            auto item = boost::json::parse(r.body.substr(h + 1, i - h - 1)).as_object();
            size_t len = static_cast<size_t>(item.at("length").as_int64());
            out.push_back(boost::json::parse(r.body.substr(i + 1, len)).as_object());
        }
        return out;
    }

private:
    vqtest::HttpReply answer() const {
        vqtest::HttpReply r;
        r.silent = !answer_;
        r.delay = answerDelay_;
        r.reason = "OK";
        r.headers = {{"Content-Type", "application/json"}};
        r.body = R"({"id":"0"})";
        return r;
    }

    const bool answer_;
    const std::chrono::milliseconds answerDelay_;
    // Keeps connections open as the transport expects; last: stops before the members above go.
    vqtest::HttpPeer peer_{{.keepAlive = true}, [this](const vqtest::HttpRequest&) { return answer(); }};
};

}  // namespace vqtest
