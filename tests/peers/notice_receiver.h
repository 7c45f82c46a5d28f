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
#include "support/recorder.h"

namespace vqtest {

class NoticeReceiver {
public:
    explicit NoticeReceiver(const std::string& path)
        : server_(path, [this](int fd) {
              std::string doc;
              char buf[4096];
              for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) doc.append(buf, static_cast<size_t>(n));
              docs_.Add(std::move(doc));
          }) {}

    // The documents once n have arrived, or what came within the wait.
    std::vector<std::string> Wait(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        docs_.WaitFor(n, wait);
        return docs_.All();
    }

private:
    Recorder<std::string> docs_;
    // Last: stops, and joins its handlers, before the members above go.
    SocketServer server_;
};

}  // namespace vqtest
