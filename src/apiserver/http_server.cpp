#include "apiserver/http_server.h"

#include <sys/eventfd.h>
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


}  // namespace

HTTPServer::HTTPServer(HTTPServerOptions opts) : st_(std::make_shared<State>()) {
    st_->opts = std::move(opts);
    st_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    st_->hangups = HangupWatcher::Start();
}

HTTPServer::~HTTPServer() = default;

core::Status HTTPServer::Serve(Listener& listener) {
    {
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
        auto c = listener.Accept();
        if (!c) {
            if (st_->shuttingDown || core::Is(c.error(), ErrServerClosed)) return done(Fail(ErrServerClosed));
            if (temporaryAcceptError(c.error().Errno())) {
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
        if (!st_->addConn(c->fd, id)) {
            refuse();
            continue;
        }
        try {
            std::thread([st = st_, id, conn = *c]() mutable { ServeConnection(std::move(st), id, std::move(conn)); }).detach();
        } catch (const std::exception& e) {
            log::Instance().Error("failed to start connection thread", {log::String("error", e.what())});
            st_->removeConn(id);
            refuse();
        }
    }
}

core::Status HTTPServer::Shutdown(core::SteadyClock::time_point deadline) {
    std::unique_lock lk(st_->mu);
    st_->shuttingDown = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(st_->stopFd, &one, sizeof one);
    for (Listener* l : st_->listeners) l->Close();
    if (st_->cv.wait_until(lk, deadline, [&] { return st_->conns.empty(); })) return core::Ok();
    // Past the deadline the remaining connections are cut, so that their threads end as soon as
    // they touch the socket again.
    for (auto& [id, fd] : st_->conns) ::shutdown(fd, SHUT_RDWR);
    return Fail(core::ErrDeadlineExceeded);
}

size_t HTTPServer::ActiveConnections() const {
    std::lock_guard lk(st_->mu);
    return st_->conns.size();
}

}  // namespace vq::apiserver
