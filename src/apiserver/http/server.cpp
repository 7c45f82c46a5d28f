/*
 * Runs the accept loop and the stop of the server. Serve waits for free descriptors, accepts a
 * connection, settles which peer it counts under, enters it in the connection table and hands it
 * to a detached thread. The table and options sit in a state object shared with those threads.
 * Shutdown marks the table as stopping, closes the registered listeners to wake their loops, then
 * waits for the table to empty. One mutex orders a starting Serve against Shutdown.
 */
#include "apiserver/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "apiserver/http/session.h"
#include "core/gofmt.h"
#include "instr/log/log.h"

namespace vq::apiserver::http {

namespace log = instr::log;
using core::Fail;

// A value outside the enum gives an empty string.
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

// True for shortages and for errors that concern a single connection or the network, after which
// the listener can still accept. Any other code ends Serve.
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

HTTPServerOptions withDefaults(HTTPServerOptions opts) {
    // The clock alone has no fallback, so the constructor throws without it.
    if (!opts.clock) throw std::invalid_argument("http: the server needs a clock");
    if (!opts.descriptorsLeft) opts.descriptorsLeft = DescriptorsLeft;
    if (!opts.socketOwners) opts.socketOwners = KernelSocketOwners();
    return opts;
}

// Every local user shares the loopback addresses, and each of 127.0.0.0/8 is one, so a loopback
// client is counted as the unix socket counts its peers: by the uid that owns its socket.
std::string loopbackPeer(SocketOwners& owners, const AcceptedConn& c) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The owner lookup needs both ends of the connection. If either step fails, the peer stays the
    // source address.
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return c.peer;
    auto uid = owners.PeerUid(local, c.remote);
    if (!uid) return c.peer;
    // Uid 1000 gives "uid 1000", the same key as on the unix socket, so one user's connections
    // over both count together. Root gets the empty, unlimited key.
    return *uid == 0 ? std::string() : fmt::format("uid {}", *uid);
}

}  // namespace

HTTPServer::HTTPServer(HTTPServerOptions opts) : st_(std::make_shared<ServerState>(withDefaults(std::move(opts)))) {}

HTTPServer::~HTTPServer() = default;

core::Status HTTPServer::Serve(Listener& listener) {
    {
        // Checking and registering under one lock leaves no gap: either Shutdown finds this
        // listener in the set, or Serve sees the stop.
        std::lock_guard lk(mu_);
        if (st_->conns.Stopping()) {
            listener.Close();
            return Fail(ErrServerClosed);
        }
        listeners_.insert(&listener);
    }
    // Unregisters before returning, so that Shutdown never touches a listener its caller may
    // already have destroyed. Close may run twice, which Listener allows.
    auto done = [&](core::Status s) {
        {
            std::lock_guard lk(mu_);
            listeners_.erase(&listener);
        }
        listener.Close();
        return s;
    };
    auto& clock = *st_->opts.clock;
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        if (!st_->conns.WaitForDescriptors()) return done(Fail(ErrServerClosed));
        auto c = listener.Accept();
        if (!c) {
            // Tested before the error code, so an Accept that fails because of the stop is not
            // retried or reported as a fault.
            if (st_->conns.Stopping() || core::Is(c.error(), ErrServerClosed)) return done(Fail(ErrServerClosed));
            if (temporaryAcceptError(c.error().Errno())) {
                // Successive failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each
                // time; one accepted connection resets this.
                backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
                log::Instance().Error(fmt::format("http: Accept error: {}; retrying in {}", c.error().Message(),
                                                  core::FormatDuration(backoff)));
                clock.Sleep(core::Context::Background(), backoff);
                continue;
            }
            return done(Fail(c.error()));
        }
        backoff = std::chrono::milliseconds(0);
        // Must precede Add, which is handed the connection with its final peer.
        if (c->tcp && IsLoopback(c->remote)) c->peer = loopbackPeer(*st_->opts.socketOwners, *c);
        uint64_t id = 0;
        auto refuse = [&] {
            if (st_->opts.connState) st_->opts.connState(c->remoteAddr, ConnState::Closed);
            ::close(c->fd);
        };
        // Entered before its thread exists, so a Shutdown that begins now already waits for it.
        if (auto admit = st_->conns.Add(*c, id); admit != ConnTable::Admit::Taken) {
            if (admit == ConnTable::Admit::PeerFull) st_->conns.WarnRefused(c->peer);
            if (admit == ConnTable::Admit::Crowded) st_->conns.WarnCrowded();
            refuse();
            continue;
        }
        try {
            // The thread takes its own reference to the state and a copy of the connection, which
            // leaves c usable in the handler below.
            std::thread([st = st_, id, conn = *c]() mutable { ServeConnection(std::move(st), id, std::move(conn)); }).detach();
        } catch (const std::exception& e) {
            log::Instance().Error("failed to start connection thread", {log::String("error", e.what())});
            // No thread will ever remove this entry, so it is undone here; otherwise Shutdown
            // would wait for it until the deadline.
            st_->conns.Remove(id);
            refuse();
        }
    }
}

core::Status HTTPServer::Shutdown(core::SteadyClock::time_point deadline) {
    {
        // Under the listeners' lock, so that a Serve that begins meanwhile sees the stop.
        std::lock_guard lk(mu_);
        // Set before the listeners close, so that a woken Accept finds the stop already marked.
        st_->conns.Stop();
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(st_->stopFd, &one, sizeof one);
        for (Listener* l : listeners_) l->Close();
    }
    // Waits with the mutex released, because each ending Serve needs it to unregister.
    if (st_->conns.WaitEmpty(deadline)) return core::Ok();
    // Past the deadline the remaining connections are cut, so that their threads end as soon as
    // they touch the socket again.
    st_->conns.CutAll();
    // Returned right after the cut, so connection threads may still be finishing.
    return Fail(core::ErrDeadlineExceeded);
}

size_t HTTPServer::ActiveConnections() const { return st_->conns.Size(); }

}  // namespace vq::apiserver::http
