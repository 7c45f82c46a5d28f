/*
 * Accepts connections and gives each one a detached thread, with limits on descriptors and on
 * connections per peer. Serve registers its listener, then loops: wait for spare descriptors,
 * accept, enter the connection in the shared state, start the thread. Shutdown sets a flag, wakes
 * whatever waits and closes the listeners, then waits for the connection table to empty. Server
 * and threads share the state through a shared_ptr, and its mutex guards the listeners, the
 * connections and the warning times.
 */
#include "apiserver/http_server.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "apiserver/http_server_state.h"
#include "core/gofmt.h"
#include "instr/log/log.h"

namespace vq::apiserver {

namespace log = instr::log;
using core::Fail;

const char* ConnStateName(ConnState s) {
    switch (s) {
        case ConnState::New: return "new";
        case ConnState::Active: return "active";
        case ConnState::Idle: return "idle";
        case ConnState::Hijacked: return "hijacked";
        case ConnState::Closed: return "closed";
    }
    return "";
}

namespace {

// These errors concern the one connection or a passing shortage, not the listening socket, so
// Serve tries again after a pause; any other code ends it.
bool temporaryAcceptError(int code) {
    switch (code) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
        case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}


constexpr auto kRefusedPeerWarningEvery = std::chrono::minutes(1);
// How often a listener that stopped for want of descriptors looks again, when no connection
// of its own ends meanwhile (the descriptors may be held by something else).
constexpr auto kDescriptorRecheck = std::chrono::milliseconds(20);

}  // namespace

// Estimates the room from the lowest free descriptor number, which the probe receives: a limit of
// 1024 and a probe of 10 give 1014. SIZE_MAX stands for no known limit, so that accepting is not
// held back.
size_t DescriptorsLeft() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    int probe = ::eventfd(0, EFD_CLOEXEC);
    // Only EMFILE says that this process is at its own limit; other failures tell nothing about
    // it.
    if (probe < 0) return errno == EMFILE ? 0 : SIZE_MAX;
    ::close(probe);
    auto lowest = static_cast<rlim_t>(probe);
    return lowest >= rl.rlim_cur ? 0 : static_cast<size_t>(rl.rlim_cur - lowest);
}

HTTPServer::HTTPServer(HTTPServerOptions opts) : st_(std::make_shared<State>()) {
    st_->opts = std::move(opts);
    if (!st_->opts.clock) st_->opts.clock = core::SystemClock();
    if (!st_->opts.descriptorsLeft) st_->opts.descriptorsLeft = DescriptorsLeft;
    st_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    st_->hangups = HangupWatcher::Start();
}

HTTPServer::~HTTPServer() = default;

core::Status HTTPServer::Serve(Listener& listener) {
    {
        // The flag is checked and the listener entered under one lock, so a concurrent Shutdown
        // either finds the listener in the set or is noticed here.
        std::lock_guard lk(st_->mu);
        if (st_->shuttingDown) {
            listener.Close();
            return Fail(ErrServerClosed);
        }
        st_->listeners.insert(&listener);
    }
    auto done = [&](core::Status s) {
        {
            std::lock_guard lk(st_->mu);
            st_->listeners.erase(&listener);
        }
        listener.Close();
        return s;
    };
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        // Waiting comes before Accept, so that a connection is not taken while the reserve is
        // short.
        if (!st_->waitForDescriptors()) return done(Fail(ErrServerClosed));
        auto c = listener.Accept();
        if (!c) {
            // Shutdown closes the listener under a pending Accept, so an error after the flag is
            // set counts as the normal end.
            if (st_->shuttingDown || core::Is(c.error(), ErrServerClosed)) return done(Fail(ErrServerClosed));
            if (temporaryAcceptError(c.error().Errno())) {
                // Successive failures wait 5, 10, 20 ms and so on up to one second; an accepted
                // connection resets the pause.
                backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
                log::Instance().Error(fmt::format("http: Accept error: {}; retrying in {}", c.error().Message(),
                                                  core::FormatDuration(backoff)));
                std::this_thread::sleep_for(backoff);
                continue;
            }
            return done(Fail(c.error()));
        }
        backoff = std::chrono::milliseconds(0);
        uint64_t id = 0;
        auto refuse = [&] {
            if (st_->opts.connState) st_->opts.connState(c->remoteAddr, ConnState::Closed);
            ::close(c->fd);
        };
        if (auto admit = st_->addConn(*c, id); admit != State::Admit::Taken) {
            if (admit == State::Admit::PeerFull) st_->warnRefused(c->peer);
            refuse();
            continue;
        }
        try {
            // The thread holds its own reference to the state, which therefore outlives the server
            // object if need be. It gets a copy of the connection, so c is still intact for refuse
            // when the thread cannot start.
            std::thread([st = st_, id, conn = *c]() mutable { ServeConnection(std::move(st), id, std::move(conn)); }).detach();
        } catch (const std::exception& e) {
            log::Instance().Error("failed to start connection thread", {log::String("error", e.what())});
            // The entry goes before the descriptor is closed; otherwise Shutdown could cut an
            // unrelated socket that had been given the same number.
            st_->removeConn(id);
            refuse();
        }
    }
}

bool HTTPServer::State::waitForDescriptors() {
    std::unique_lock lk(mu);
    // The wait releases the mutex, so connections can be removed meanwhile, and Shutdown's notify
    // ends it without waiting for the recheck.
    while (!shuttingDown && opts.descriptorsLeft() < opts.reservedDescriptors)
        connGone.wait_for(lk, kDescriptorRecheck);
    return !shuttingDown;
}

void HTTPServer::State::warnRefused(const std::string& peer) {
    auto now = opts.clock->Steady();
    {
        std::lock_guard lk(mu);
        // A peer seen for the first time warns at once; with refusals at 0, 20 and 61 seconds, the
        // first and the last are logged.
        auto [it, first] = warnedAt.try_emplace(peer, now);
        if (!first && now - it->second < kRefusedPeerWarningEvery) return;
        it->second = now;
        // Entries older than the interval would warn again anyway, so dropping them changes no
        // outcome and keeps the map from holding on to old peers.
        if (warnedAt.size() > 4096) std::erase_if(warnedAt, [&](const auto& kv) {
            return now - kv.second >= kRefusedPeerWarningEvery;
        });
    }
    log::Instance().Warn("http: too many connections from one peer; its new connections are closed",
                         {log::String("peer", peer), log::Int("limit", static_cast<int64_t>(opts.maxConnsPerPeer))});
}

core::Status HTTPServer::Shutdown(core::SteadyClock::time_point deadline) {
    std::unique_lock lk(st_->mu);
    st_->shuttingDown = true;
    st_->connGone.notify_all();
    uint64_t one = 1;
    // An eventfd stays readable until it is read, so one write wakes every thread that polls it.
    [[maybe_unused]] ssize_t n = ::write(st_->stopFd, &one, sizeof one);
    // Serve erases its listener under this mutex before returning, so the pointers are valid here.
    // Serve then closes the listener a second time, which Close must tolerate.
    for (Listener* l : st_->listeners) l->Close();
    // The wait gives up the mutex, which ending connections and Serve need in order to remove
    // their entries.
    if (st_->cv.wait_until(lk, deadline, [&] { return st_->conns.empty(); })) return core::Ok();
    // Past the deadline the remaining connections are cut, so that their threads end as soon as
    // they touch the socket again.
    for (auto& [id, c] : st_->conns) ::shutdown(c.fd, SHUT_RDWR);
    return Fail(core::ErrDeadlineExceeded);
}

size_t HTTPServer::ActiveConnections() const {
    std::lock_guard lk(st_->mu);
    return st_->conns.size();
}

}  // namespace vq::apiserver
