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
#include <string>

#include "apiserver/hangup.h"
#include "apiserver/http_server.h"

namespace vq::apiserver {

struct HTTPServer::State {
    HTTPServerOptions opts;
    std::atomic<bool> shuttingDown{false};
    int stopFd = -1;  // signalled once at shutdown; idle connections wait on it
    std::shared_ptr<HangupWatcher> hangups;

    struct Conn {
        int fd;
        std::string peer;
    };

    mutable std::mutex mu;
    std::condition_variable cv;        // the last connection ended
    std::condition_variable connGone;  // any connection ended
    std::map<uint64_t, Conn> conns;    // live connections and their descriptors
    std::map<std::string, size_t> perPeer;  // live connections of each limited peer
    // When each refused peer was last warned about, so that a busy one is logged once a minute.
    std::map<std::string, core::SteadyClock::time_point> warnedAt;
    uint64_t nextId = 0;
    std::set<Listener*> listeners;

    // Waits while fewer descriptors are left than the reserve; false once the server stops.
    bool waitForDescriptors();
    // Logs a refused peer, once a minute per peer.
    void warnRefused(const std::string& peer);

    ~State() {
        if (hangups) hangups->Stop();
        if (stopFd >= 0) ::close(stopFd);
    }

    enum class Admit { Taken, Stopping, PeerFull };
    Admit addConn(const AcceptedConn& c, uint64_t& id) {
        std::lock_guard lk(mu);
        if (shuttingDown) return Admit::Stopping;
        if (!c.peer.empty() && opts.maxConnsPerPeer > 0) {
            size_t& n = perPeer[c.peer];
            if (n >= opts.maxConnsPerPeer) return Admit::PeerFull;
            ++n;
        }
        id = ++nextId;
        conns[id] = Conn{c.fd, c.peer};
        return Admit::Taken;
    }
    void removeConn(uint64_t id) {
        std::lock_guard lk(mu);
        auto it = conns.find(id);
        if (it == conns.end()) return;
        if (auto p = perPeer.find(it->second.peer); p != perPeer.end() && --p->second == 0) perPeer.erase(p);
        conns.erase(it);
        connGone.notify_all();
        if (conns.empty()) cv.notify_all();
    }
};

// Serves one accepted connection on the calling thread until it closes.
void ServeConnection(std::shared_ptr<HTTPServer::State> st, uint64_t id, AcceptedConn c);

}  // namespace vq::apiserver
