// The shared state of one HTTPServer: its options, the stop signal and the live connections.
// Connection threads hold it, so it outlives the server object while they run. Internal to the
// server's own files.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "apiserver/hangup.h"
#include "apiserver/http_server.h"

namespace vq::apiserver {

struct HTTPServer::State {
    HTTPServerOptions opts;
    std::atomic<bool> shuttingDown{false};
    int stopFd = -1;  // signalled once at shutdown; idle connections wait on it
    std::shared_ptr<HangupWatcher> hangups;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, int> conns;  // live connections and their descriptors
    uint64_t nextId = 0;
    std::set<Listener*> listeners;

    ~State() {
        if (hangups) hangups->Stop();
        if (stopFd >= 0) ::close(stopFd);
    }

    // False when the server is stopping: the connection is not taken.
    bool addConn(int fd, uint64_t& id) {
        std::lock_guard lk(mu);
        if (shuttingDown) return false;
        id = ++nextId;
        conns[id] = fd;
        return true;
    }
    void removeConn(uint64_t id) {
        std::lock_guard lk(mu);
        conns.erase(id);
        if (conns.empty()) cv.notify_all();
    }
};

// Serves one accepted connection on the calling thread until it closes.
void ServeConnection(std::shared_ptr<HTTPServer::State> st, uint64_t id, AcceptedConn c);

}  // namespace vq::apiserver
