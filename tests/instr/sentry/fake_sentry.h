// A Sentry-protocol receiver on 127.0.0.1 (ephemeral port) for the tests: records every
// request it gets and answers 200 (after a delay, when given one), or, when silent, reads
// requests and never answers.
#pragma once

#include "peers/http_peer.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace vq::testing {

class FakeSentry {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    explicit FakeSentry(bool answer = true, std::chrono::milliseconds answerDelay = {})
        : answer_(answer), answerDelay_(answerDelay) {
        fd_ = vqtest::ListenLoopbackTcp(8, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeSentry() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int Port() const { return port_; }
    std::string Dsn(const std::string& pathPrefix = "") const {
        return fmt::format("http://pubkey@127.0.0.1:{}{}/42", port_, pathPrefix);
    }

    std::vector<Request> Requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
    }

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
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }

    void serve(int c) {
        std::string buf;
        char chunk[8192];
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            while (takeRequest(buf, c)) {
            }
        }
        ::close(c);
    }

    bool takeRequest(std::string& buf, int c) {
        size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        Request r;
        std::string head = buf.substr(0, end);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        r.method = first.substr(0, first.find(' '));
        r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
            pos = e + 2;
        }
        size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        if (buf.size() < end + 4 + length) return false;
        r.body = buf.substr(end + 4, length);
        buf.erase(0, end + 4 + length);
        {
            std::lock_guard lk(mu_);
            requests_.push_back(std::move(r));
        }
        cv_.notify_all();
        if (answer_) {
            std::this_thread::sleep_for(answerDelay_);
            std::string body = R"({"id":"0"})";
            std::string resp = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
            (void)::write(c, resp.data(), resp.size());
        }
        return true;
    }

    const bool answer_;
    const std::chrono::milliseconds answerDelay_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace vq::testing
