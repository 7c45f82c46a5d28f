// What the load benchmarks' clients share: one keep-alive HTTP answer read off a socket, and
// the latency percentiles of a run. Each client thread owns its socket and its buffer.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchload {

// Reads one whole answer (its head, then Content-Length bytes) and returns its status: -1 for a
// head without one, 0 when the connection ended before the whole answer. Bytes that belong to
// the next answer stay in buf.
inline int ReadStatus(int fd, std::string& buf) {
    char tmp[8192];
    size_t need = std::string::npos;
    int status = 0;
    for (;;) {
        size_t hdr = buf.find("\r\n\r\n");
        if (hdr != std::string::npos && need == std::string::npos) {
            size_t cl = buf.find("Content-Length: ");
            size_t len = cl < hdr ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
            need = hdr + 4 + len;
            status = buf.size() >= 12 ? std::atoi(buf.substr(9, 3).c_str()) : 0;
        }
        if (need != std::string::npos && buf.size() >= need) {
            buf.erase(0, need);
            return status > 0 ? status : -1;
        }
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return 0;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

// Reads one whole answer; true when its status is want.
inline bool ReadAnswer(int fd, std::string& buf, int want) { return ReadStatus(fd, buf) == want; }

// The round trips of every client of a run, in microseconds.
class Latencies {
public:
    explicit Latencies(const std::vector<std::vector<uint32_t>>& perClient) {
        for (const auto& l : perClient) all_.insert(all_.end(), l.begin(), l.end());
        std::sort(all_.begin(), all_.end());
    }
    size_t Count() const { return all_.size(); }
    // The p-quantile (0..1) in milliseconds; 0 without samples.
    double Ms(double p) const {
        if (all_.empty()) return 0.0;
        return all_[std::min(all_.size() - 1, static_cast<size_t>(p * static_cast<double>(all_.size())))] / 1000.0;
    }

private:
    std::vector<uint32_t> all_;
};

}  // namespace benchload
