// One HTTP/1.1 server behind any number of listeners: each accepted connection is served
// synchronously on a thread of its own (handlers may block on SQLite, the MTA or a release).
// Bodies reach the handler as a stream; responses are buffered and sent with a length, or
// chunked once they grow large. Serve, Shutdown and the listeners' Close may be called from any
// thread; Shutdown takes effect once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "apiserver/http.h"
#include "apiserver/http/conn_limits.h"
#include "apiserver/http/listener.h"
#include "apiserver/http/socket_owners.h"
#include "core/clock.h"
#include "core/result.h"

namespace vq::apiserver::http {

enum class ConnState { New, Active, Idle, Hijacked, Closed };
const char* ConnStateName(ConnState s);

struct HTTPServerOptions {
    Handler handler;
    // Called on each connection's state change with its remote address.
    std::function<void(const std::string& remoteAddr, ConnState state)> connState;
    size_t maxHeaderBytes = 1 << 20;
    // The whole request head must have arrived this long after the connection was accepted,
    // or after the first byte of a later request. It also bounds, from the answer on, the read
    // of a body that the handler left unread, after which the connection is closed. Zero: no limit.
    std::chrono::milliseconds headerTimeout{30000};
    // How long a connection may wait for its next request. Zero: no limit.
    std::chrono::milliseconds idleTimeout{60000};
    // How long a body may go without a byte; never a limit on its whole time. Zero: no limit.
    std::chrono::milliseconds bodyTimeout{60000};
    // Connections one peer may hold open; beyond it the peer's new connections are closed at
    // once with nothing read. Zero: no limit. A peer is a uid on the unix socket and on loopback
    // TCP (root is not limited on either), a source address on other TCP.
    size_t maxConnsPerPeer = 256;
    // Descriptors kept free under the process limit for the requests already accepted: below
    // that no connection is accepted. The limited peers together stop at twice that, so that
    // however many of them there are, root on the unix socket is still served.
    size_t reservedDescriptors = 64;
    // Who owns a loopback TCP client's socket; the kernel's when empty. When it does not say,
    // the client is counted by its address.
    std::shared_ptr<SocketOwners> socketOwners;
    // How many descriptors may still be opened; the process's table when empty.
    std::function<size_t()> descriptorsLeft;
    // Every time the server reads or waits on: the connections' deadlines, the answers' Date,
    // the accept back-off and the pace of the refused-peer warning. Required.
    std::shared_ptr<core::Clock> clock;
};

struct ServerState;

class HTTPServer {
public:
    // opts.clock must be set.
    explicit HTTPServer(HTTPServerOptions opts);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Accepts and serves until the listener fails (its error) or Shutdown begins
    // (ErrServerClosed). Serve closes the listener when it returns.
    core::Status Serve(Listener& listener);

    // Closes every listener that is being served, closes idle connections at once, turns off
    // keep-alive and waits until the active connections have finished or the deadline (a time
    // of the server's clock) has come; then the remaining connections are cut and
    // ErrDeadlineExceeded is returned.
    core::Status Shutdown(core::SteadyClock::time_point deadline);

    // Connections being served right now.
    size_t ActiveConnections() const;

private:
    // Shared with the connection threads, so it outlives the server object while they run.
    std::shared_ptr<ServerState> st_;
    std::mutex mu_;  // guards listeners_ and the start of the stop against a Serve that begins
    std::set<Listener*> listeners_;
};

}  // namespace vq::apiserver::http
