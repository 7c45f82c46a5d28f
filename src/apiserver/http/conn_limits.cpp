/*
 * Counts live connections, decides whether a new one may enter, and helps a server wind down. A
 * connection enters through Add, which gives it an id, and must leave through Remove with that id,
 * which gives back its peer's share and wakes the waits. For shutdown, Stop refuses newcomers,
 * CutAll breaks the sockets that remain, and WaitEmpty waits for their Remove calls. One mutex
 * guards the maps, the warning times and the id counter.
 */
#include "apiserver/http/conn_limits.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "instr/log/log.h"

namespace vq::apiserver::http {

namespace log = instr::log;

namespace {

constexpr auto kRefusedPeerWarningEvery = std::chrono::minutes(1);
// How often a listener that stopped for want of descriptors looks again, when no connection
// of its own ends meanwhile (the descriptors may be held by something else).
constexpr auto kDescriptorRecheck = std::chrono::milliseconds(20);

}  // namespace

size_t DescriptorsLeft() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    int probe = ::eventfd(0, EFD_CLOEXEC);
    // A full descriptor table means none are left. Other failures say nothing about this limit, so
    // they count as plenty and refuse nobody.
    if (probe < 0) return errno == EMFILE ? 0 : SIZE_MAX;
    ::close(probe);
    auto lowest = static_cast<rlim_t>(probe);
    // With a limit of 1024 and 10 as the lowest free number, 1014 is returned. Free numbers above
    // the lowest are not told from used ones. The comparison keeps the unsigned subtraction from
    // wrapping.
    return lowest >= rl.rlim_cur ? 0 : static_cast<size_t>(rl.rlim_cur - lowest);
}

ConnTable::ConnTable(size_t maxConnsPerPeer, size_t reservedDescriptors, std::function<size_t()> descriptorsLeft,
                     std::shared_ptr<core::Clock> clock)
    : maxConnsPerPeer_(maxConnsPerPeer),
      reservedDescriptors_(reservedDescriptors),
      descriptorsLeft_(std::move(descriptorsLeft)),
      clock_(std::move(clock)) {}

ConnTable::Admit ConnTable::Add(const AcceptedConn& c, uint64_t& id) {
    // An empty peer text marks a peer without limits. With a reserve of 64, limited peers are
    // refused below 128 left, while WaitForDescriptors holds listeners back only below 64.
    const bool limited = !c.peer.empty();
    // Read before the lock: it is a system call.
    const bool crowded = limited && reservedDescriptors_ > 0 && descriptorsLeft_() < 2 * reservedDescriptors_;
    std::lock_guard lk(mu_);
    if (stopping_) return Admit::Stopping;
    if (crowded) return Admit::Crowded;
    if (!c.peer.empty() && maxConnsPerPeer_ > 0) {
        size_t& n = perPeer_[c.peer];
        // A refusal leaves no zero count behind: the limit is above 0 here, so a full peer already
        // had its entry.
        if (n >= maxConnsPerPeer_) return Admit::PeerFull;
        ++n;
    }
    id = ++nextId_;
    conns_[id] = Conn{c.fd, c.peer};
    return Admit::Taken;
}

void ConnTable::Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // Peers that were never counted have no entry. Erasing at zero keeps the map no larger than
    // the set of connected peers.
    if (auto p = perPeer_.find(it->second.peer); p != perPeer_.end() && --p->second == 0) perPeer_.erase(p);
    conns_.erase(it);
    connGone_.notify_all();
    if (conns_.empty()) empty_.notify_all();
}

size_t ConnTable::Size() const {
    std::lock_guard lk(mu_);
    return conns_.size();
}

bool ConnTable::WaitForDescriptors() {
    // The descriptor count is taken with the mutex held, so descriptorsLeft_ must not call back
    // into this table.
    std::unique_lock lk(mu_);
    while (!stopping_ && descriptorsLeft_() < reservedDescriptors_) connGone_.wait_for(lk, kDescriptorRecheck);
    return !stopping_;
}

void ConnTable::WarnRefused(const std::string& peer) {
    auto now = clock_->Steady();
    {
        std::lock_guard lk(mu_);
        auto [it, first] = warnedAt_.try_emplace(peer, now);
        if (!first && now - it->second < kRefusedPeerWarningEvery) return;
        it->second = now;
        // Entries this old would no longer hold back a warning, so dropping them changes nothing
        // but the map's size.
        if (warnedAt_.size() > 4096) std::erase_if(warnedAt_, [&](const auto& kv) {
            return now - kv.second >= kRefusedPeerWarningEvery;
        });
    }
    log::Instance().Warn("http: too many connections from one peer; its new connections are closed",
                         {log::String("peer", peer), log::Int("limit", static_cast<int64_t>(maxConnsPerPeer_))});
}

void ConnTable::WarnCrowded() {
    auto now = clock_->Steady();
    {
        std::lock_guard lk(mu_);
        if (warnedCrowdedAt_ && now - *warnedCrowdedAt_ < kRefusedPeerWarningEvery) return;
        warnedCrowdedAt_ = now;
    }
    log::Instance().Warn("http: few descriptors are left; new connections of limited peers are closed",
                         {log::Int("reserve", static_cast<int64_t>(reservedDescriptors_))});
}

void ConnTable::Stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    connGone_.notify_all();
}

bool ConnTable::WaitEmpty(core::SteadyClock::time_point deadline) {
    // The wait itself is on the host's clock: what is left of it is read off the table's.
    auto left = deadline - clock_->Steady();
    std::unique_lock lk(mu_);
    return empty_.wait_for(lk, left, [&] { return conns_.empty(); });
}

void ConnTable::CutAll() {
    std::lock_guard lk(mu_);
    // Only shut down, not closed: the descriptor stays with its connection, which must call Remove
    // before closing it, or a reused number could be hit here.
    for (auto& [id, c] : conns_) ::shutdown(c.fd, SHUT_RDWR);
}

}  // namespace vq::apiserver::http
