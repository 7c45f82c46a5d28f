#include "apiserver/http/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "apiserver/http/body_reader.h"
#include "apiserver/http/parser.h"
#include "apiserver/http/response_writer.h"
#include "apiserver/http/stream.h"
#include "instr/log/log.h"

namespace vq::apiserver::http {

namespace log = instr::log;

namespace {

// Bytes of an unread body that are read and dropped to keep a connection open after the
// handler is done with the request; past that the connection is closed instead.
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;

using SteadyTime = core::SteadyClock::time_point;

class Session {
public:
    Session(std::shared_ptr<ServerState> st, uint64_t id, AcceptedConn c)
        : st_(std::move(st)),
          clock_(st_->opts.clock),
          id_(id),
          fd_(c.fd),
          remoteAddr_(std::move(c.remoteAddr)),
          stream_(fd_, clock_),
          acceptedAt_(clock_->Steady()) {}

    void Run();

private:
    bool stopping() const { return st_->conns.Stopping(); }
    void state(ConnState s) {
        if (st_->opts.connState) st_->opts.connState(remoteAddr_, s);
    }
    // Waits for the first byte of the next request; false when the server stops meanwhile,
    // the peer goes away or the wait's time-out passes.
    bool waitForRequest(bool first);
    bool serveOne(bool first);
    void timedOut(std::string_view waitingFor) const;

    std::shared_ptr<ServerState> st_;
    std::shared_ptr<core::Clock> clock_;
    uint64_t id_;
    int fd_;
    std::string remoteAddr_;
    FdStream stream_;
    ConnBuffer buf_;
    std::shared_ptr<HangupWatcher::Entry> hangup_;
    SteadyTime acceptedAt_;
};

void Session::timedOut(std::string_view waitingFor) const {
    auto l = log::Instance();
    if (l.Enabled(log::Level::Debug))
        l.Debug("http: connection timed out",
                {log::String("remoteAddr", remoteAddr_), log::String("waitingFor", std::string(waitingFor))});
}

bool Session::waitForRequest(bool first) {
    // The first request's head is due within the head time-out of the accept; a later one
    // may be awaited for the idle time-out.
    auto limit = first ? st_->opts.headerTimeout : st_->opts.idleTimeout;
    std::optional<SteadyTime> until;
    if (limit.count() > 0) until = (first ? acceptedAt_ : clock_->Steady()) + limit;
    pollfd p[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {st_->stopFd, POLLIN, 0}};
    for (;;) {
        int n = ::poll(p, 2, until ? MsUntil(*clock_, *until) : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            timedOut(first ? "request head" : "next request");
            return false;
        }
        // A request that has begun to arrive is served, even while stopping; an idle connection
        // just closes when the server stops.
        return (p[0].revents & POLLIN) != 0;
    }
}

bool Session::serveOne(bool first) {
    Request r;
    RequestParser parser(r, st_->opts.maxHeaderBytes);
    if (auto limit = st_->opts.headerTimeout; limit.count() > 0)
        stream_.ExpireAt((first ? acceptedAt_ : clock_->Steady()) + limit);
    HeadResult head = parser.ReadHeader(stream_, buf_);
    stream_.ExpireAt(std::nullopt);
    if (stream_.TimedOut()) {
        timedOut("request head");
        return false;
    }
    switch (head) {
        case HeadResult::Ok: break;
        case HeadResult::Gone: return false;  // the peer went away; nobody to answer
        case HeadResult::TooLarge: WritePlainError(fd_, 431, ""); return false;
        case HeadResult::Invalid: WritePlainError(fd_, 400, ""); return false;
    }
    r.remoteAddr = remoteAddr_;
    size_t hosts = parser.Hosts();
    if (r.versionMajor != 1) {
        WritePlainError(fd_, 505, "");
        return false;
    }
    if (r.versionMinor >= 1 && hosts == 0 && r.method != "CONNECT") {
        WritePlainError(fd_, 400, "missing required Host header");
        return false;
    }
    if (hosts > 1) {
        WritePlainError(fd_, 400, "too many Host headers");
        return false;
    }
    if (!ParseRequestTarget(r)) {
        WritePlainError(fd_, 400, "");
        return false;
    }
    if (auto cl = parser.ContentLength()) r.contentLength = static_cast<int64_t>(*cl);
    else r.contentLength = parser.Chunked() ? -1 : 0;

    bool expectContinue = false;
    if (std::string expect = r.header.Get("Expect"); !expect.empty()) {
        if (EqualFold(expect, "100-continue") && r.versionMinor >= 1) {
            expectContinue = !parser.Done();
        } else {
            WritePlainError(fd_, 417, "");
            return false;
        }
    }

    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    r.ctx = ctx;
    // A body may take as long as it keeps moving.
    stream_.QuietLimit(st_->opts.bodyTimeout);
    struct QuietOff {
        FdStream& s;
        ~QuietOff() { s.QuietLimit(std::chrono::milliseconds(0)); }
    } quietOff{stream_};
    BodyReader body(stream_, buf_, parser, expectContinue);
    body.cancel = cancel;
    bool armed = false;
    auto watchHangup = [&] {
        // With the next request already buffered the client is plainly still there.
        if (!armed && buf_.Size() == 0 && hangup_) {
            hangup_->Arm(cancel);
            armed = true;
        }
    };
    body.onEnd = watchHangup;
    r.body = &body;

    ConnResponseWriter w(fd_, r, parser.KeepAlive(), [this] { return stopping(); }, clock_);
    w.mustClose = [&] {
        if (body.Done() || body.Failed()) return body.Failed();
        // The client waits for our go-ahead before sending the body: it will never come now.
        if (body.ContinuePending()) return true;
        auto rem = body.Remaining();
        return rem && *rem > kMaxPostHandlerReadBytes;
    };

    bool aborted = false;
    if (body.Done()) watchHangup();
    if (r.method == "OPTIONS" && r.requestURI == "*") {
        w.Header().Set("Content-Length", "0");
    } else {
        try {
            st_->opts.handler(w, r);
        } catch (const AbortHandler&) {
            aborted = true;
        } catch (const std::exception& e) {
            log::Instance().Error(fmt::format("http: panic serving {}: {}", remoteAddr_, e.what()));
            aborted = true;
        } catch (...) {
            log::Instance().Error(fmt::format("http: panic serving {}", remoteAddr_));
            aborted = true;
        }
    }
    if (armed) hangup_->Disarm();
    if (stream_.TimedOut()) timedOut("request body");
    bool again = !aborted && w.Finish();
    cancel();
    if (!again) return false;
    if (!body.Done()) {
        if (body.Failed() || body.ContinuePending()) return false;
        // Drop what the handler left unread, within bounds, so the connection can go on. The
        // drop is waiting for the next request as much as reading this one, so it has no longer
        // than a head has in all: a body that trickles in would otherwise hold the connection
        // as long as it never pauses for the quiet limit.
        if (auto limit = st_->opts.headerTimeout; limit.count() > 0) stream_.ExpireAt(clock_->Steady() + limit);
        struct ExpiryOff {
            FdStream& s;
            ~ExpiryOff() { s.ExpireAt(std::nullopt); }
        } expiryOff{stream_};
        char scratch[16384];
        size_t dropped = 0;
        while (!body.Done()) {
            auto n = body.Read(scratch, sizeof scratch);
            if (!n) {
                if (body.Done()) break;
                if (stream_.TimedOut()) timedOut("rest of the request body");
                return false;
            }
            dropped += *n;
            if (dropped > kMaxPostHandlerReadBytes) return false;
        }
    }
    return !stopping();
}

void Session::Run() {
    if (st_->hangups) hangup_ = st_->hangups->Register(fd_);
    state(ConnState::New);
    for (bool first = true;; first = false) {
        if (buf_.Size() == 0 && !waitForRequest(first)) break;
        state(ConnState::Active);
        bool again = false;
        try {
            again = serveOne(first);
        } catch (const std::exception& e) {
            // Nothing the parser throws may take the process down: this connection just ends.
            log::Instance().Error(fmt::format("http: error serving {}: {}", remoteAddr_, e.what()));
        }
        if (!again) break;
        state(ConnState::Idle);
    }
    state(ConnState::Closed);
    if (st_->hangups) st_->hangups->Unregister(hangup_);
    st_->conns.Remove(id_);  // before the close: Shutdown may still cut this descriptor until then
    ::close(fd_);
}

}  // namespace

ServerState::ServerState(HTTPServerOptions o)
    : opts(std::move(o)),
      conns(opts.maxConnsPerPeer, opts.reservedDescriptors, opts.descriptorsLeft, opts.clock),
      stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      hangups(HangupWatcher::Start()) {}

ServerState::~ServerState() {
    if (hangups) hangups->Stop();
    if (stopFd >= 0) ::close(stopFd);
}

void ServeConnection(std::shared_ptr<ServerState> st, uint64_t id, AcceptedConn c) {
    Session(std::move(st), id, std::move(c)).Run();
}

}  // namespace vq::apiserver::http
