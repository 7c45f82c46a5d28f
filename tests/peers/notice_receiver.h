// The notifier socket's server as the tests need it: a unix stream socket that reads each
// connection to its end and keeps what came as one document. Wait may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "peers/socket_server.h"

namespace vqtest {

class NoticeReceiver {
public:
    explicit NoticeReceiver(const std::string& path)
        : server_(path, [this](int fd) {
              std::string doc;
              char buf[4096];
              for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) doc.append(buf, static_cast<size_t>(n));
              std::lock_guard lk(mu_);
              docs_.push_back(doc);
              cv_.notify_all();
          }) {}

    // The documents once n have arrived, or what came within the wait.
    std::vector<std::string> Wait(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, wait, [&] { return docs_.size() >= n; });
        return docs_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> docs_;
    // Last: stops, and joins its handlers, before the members above go.
    SocketServer server_;
};

}  // namespace vqtest
