// The peers of the release benchmarks: an in-process MTA that takes every message at once, and
// a Brask node on 127.0.0.1 that reads each upload in small pieces, keeps none of it, and
// answers 201. Both may be used from any number of release workers at once.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mta/mta.h"
#include "peers/socket_server.h"

namespace release_bench {

inline void die(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
    std::exit(1);
}

class StubMTA : public vq::mta::Client {
public:
    vq::core::Status SendEmail(std::string_view m, const std::string&, const std::vector<std::string>&) override {
        ++sent;
        bytes += m.size();
        return vq::core::Ok();
    }
    std::atomic<int> sent{0};
    std::atomic<size_t> bytes{0};
};

class NodeStub {
public:
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/upload"; }
    int uploads() const { return uploads_; }
    size_t bytes() const { return bytes_; }

private:
    // Reads each upload in pieces and keeps none of it, so the benchmark's peak memory is the
    // release's alone.
    void serve(int c) {
        std::string head;
        char tmp[65536];
        size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            head.append(tmp, static_cast<size_t>(n));
        }
        size_t cl = head.find("Content-Length: ");
        size_t want = cl < end ? std::strtoul(head.c_str() + cl + 16, nullptr, 10) : 0;
        size_t got = head.size() - end - 4;
        while (got < want) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        ++uploads_;
        bytes_ += got;
        vqtest::SendAll(c, "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    std::atomic<int> uploads_{0};
    std::atomic<size_t> bytes_{0};
    vqtest::SocketServer server_{{.backlog = 128}, [this](int c) { serve(c); }};
};

}  // namespace release_bench
