// The connection limits of one HTTP server and the live connections they are counted on: how
// many connections one peer may hold, how many descriptors stay free for the requests already
// accepted, and the paced warning about a refused peer. Every operation may be called from any
// thread; each holds the table's mutex only for its own bookkeeping, never across a wait on the
// network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiserver/http/listener.h"
#include "core/clock.h"

namespace vq::apiserver::http {

// Descriptors the process may still open under its limit, measured by the lowest free one
// (the kernel hands out the lowest, so every one below it is taken).
size_t DescriptorsLeft();

class ConnTable {
public:
    // maxConnsPerPeer zero: no per-peer limit. descriptorsLeft and clock must be set.
    ConnTable(size_t maxConnsPerPeer, size_t reservedDescriptors, std::function<size_t()> descriptorsLeft,
              std::shared_ptr<core::Clock> clock);

    enum class Admit { Taken, Stopping, PeerFull, Crowded };
    // Takes the connection under a fresh id unless the table is stopping, its peer is full, or
    // its peer is a limited one and fewer than twice the reserve of descriptors are left (the
    // band between is root's, so that no set of limited peers can hold the listeners at the
    // reserve).
    Admit Add(const AcceptedConn& c, uint64_t& id);
    // Removing an id that is not there is no error.
    void Remove(uint64_t id);
    size_t Size() const;

    // Waits while fewer descriptors are left than the reserve; false once the table stops.
    bool WaitForDescriptors();
    // Logs a refused peer, once a minute per peer.
    void WarnRefused(const std::string& peer);
    // Logs a connection refused for want of descriptors, once a minute.
    void WarnCrowded();

    // Refuses every connection from now on and ends the waits for descriptors.
    void Stop();
    bool Stopping() const { return stopping_.load(); }
    // Waits until no connection is left (true) or the deadline, a time of the table's clock,
    // has come (false).
    bool WaitEmpty(core::SteadyClock::time_point deadline);
    // Shuts the live connections' sockets down, so that their threads end as soon as they touch
    // them again.
    void CutAll();

private:
    struct Conn {
        int fd;
        std::string peer;
    };

    const size_t maxConnsPerPeer_;
    const size_t reservedDescriptors_;
    const std::function<size_t()> descriptorsLeft_;
    const std::shared_ptr<core::Clock> clock_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mu_;
    std::condition_variable empty_;    // the last connection ended
    std::condition_variable connGone_; // any connection ended, or the table stopped
    std::map<uint64_t, Conn> conns_;
    std::map<std::string, size_t> perPeer_;  // live connections of each limited peer
    // When each refused peer was last warned about, so that a busy one is logged once a minute.
    std::map<std::string, core::SteadyClock::time_point> warnedAt_;
    std::optional<core::SteadyClock::time_point> warnedCrowdedAt_;
    uint64_t nextId_ = 0;
};

}  // namespace vq::apiserver::http
