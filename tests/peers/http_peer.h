// The one fake HTTP peer of the tests: a listener (127.0.0.1 or a unix socket) that reads each
// request, records it and answers what the test's responder scripts (a reply, a late reply, a
// body cut short, or silence). The responder runs on the connection's thread, several at once;
// Requests() and WaitForRequests() may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/socket_server.h"
#include "support/recorder.h"

namespace vqtest {

struct HttpRequest {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Reads one request from fd; buf carries bytes read past it into the next call. False when the
// peer went away before the request was whole.
inline bool ReadHttpRequest(int fd, std::string& buf, HttpRequest& req) {
    char tmp[65536];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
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
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            size_t v = h.find_first_not_of(' ', colon + 1);
            req.headers[name] = v == std::string::npos ? "" : h.substr(v);
        }
        pos = next;
    }
    size_t length = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < length) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
}

inline bool ReadHttpRequest(int fd, HttpRequest& req) {
    std::string buf;
    return ReadHttpRequest(fd, buf, req);
}

struct HttpReply {
    int status = 200;
    std::string body;
    bool silent = false;                  // read on, never answer
    size_t cutAfter = std::string::npos;  // announce the whole body, send this much, close
    std::chrono::milliseconds delay{0};   // before the answer
    std::string reason = "Whatever";
    std::vector<std::pair<std::string, std::string>> headers{};  // besides Connection and Content-Length
};

class HttpPeer {
public:
    using Responder = std::function<HttpReply(const HttpRequest&)>;
    struct Options {
        std::string unixPath{};  // empty: 127.0.0.1 on a port the system chooses
        int backlog = 64;
        bool keepAlive = false;  // serve further requests on a connection instead of closing it
    };

    HttpPeer(Options opts, Responder responder)
        : keepAlive_(opts.keepAlive),
          responder_(std::move(responder)),
          server_(SocketServer::Address{opts.unixPath, opts.backlog}, [this](int fd) { serve(fd); }) {}

    int Port() const { return server_.port(); }
    const std::string& path() const { return server_.path(); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }
    int accepted() const { return server_.accepted(); }

    std::vector<HttpRequest> Requests() const { return requests_.All(); }
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) { return requests_.WaitFor(n, timeout); }

private:
    void serve(int fd) {
        std::string buf;
        for (;;) {
            HttpRequest req;
            if (!ReadHttpRequest(fd, buf, req)) return;
            HttpReply r = responder_(req);
            requests_.Add(std::move(req));
            if (r.silent) continue;
            if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
            std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
            if (!keepAlive_) out += "Connection: close\r\n";
            for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
            out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
            out += r.cutAfter == std::string::npos ? r.body : r.body.substr(0, r.cutAfter);
            if (!SendAll(fd, out)) return;
            if (r.cutAfter != std::string::npos) {
                // Lets the client read the part before it sees the end.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            if (!keepAlive_) return;
        }
    }

    const bool keepAlive_;
    Responder responder_;
    Recorder<HttpRequest> requests_;
    SocketServer server_;  // last: its threads stop before the members above go
};

}  // namespace vqtest
