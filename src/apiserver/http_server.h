// One HTTP/1.1 server behind any number of listeners: each accepted connection is served
// synchronously on a thread of its own (handlers may block on SQLite, the MTA or a release).
// Bodies reach the handler as a stream; responses are buffered and sent with a length, or
// chunked once they grow large. Serve, Shutdown and the listeners' Close may be called from any
// thread; Shutdown takes effect once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "apiserver/http.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace vq::apiserver {

// Returned by Serve once Shutdown has begun.
inline const core::Error ErrServerClosed = core::Error::Fixed("http: Server closed");

enum class ConnState { New, Active, Idle, Hijacked, Closed };
const char* ConnStateName(ConnState s);

// A connection handed over by a listener; the server owns fd from then on.
struct AcceptedConn {
    int fd = -1;
    std::string remoteAddr;
    // The peer the per-peer connection limit counts this connection under ("uid 1000" on a
    // unix socket, the source address on TCP); empty for a peer that is never limited (root).
    std::string peer;
};

// A listening socket. Accept blocks until a connection arrives or Close is called (then it
// fails with ErrServerClosed). Close may be called from any thread, more than once.
class Listener {
public:
    virtual ~Listener() = default;
    virtual core::Result<AcceptedConn> Accept() = 0;
    virtual void Close() = 0;
    // The bound address as text ("127.0.0.1:8080", or the socket path).
    virtual std::string Addr() const = 0;
};

// A TCP listener on "host:port" (an empty host means every interface, an empty port 80).
core::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address);
// A unix stream listener bound at path, chmod-ed to mode right after bind (before listening),
// so that it never depends on the process's file-creation mask.
core::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, unsigned mode);
// Whether every address the listener is bound to is a loopback one.
bool IsLoopbackAddr(const std::string& addr);

struct HTTPServerOptions {
    Handler handler;
    // Called on each connection's state change with its remote address.
    std::function<void(const std::string& remoteAddr, ConnState state)> connState;
    size_t maxHeaderBytes = 1 << 20;
    // The whole request head must have arrived this long after the connection was accepted,
    // or after the first byte of a later request. Zero: no limit.
    std::chrono::milliseconds headerTimeout{30000};
    // How long a connection may wait for its next request. Zero: no limit.
    std::chrono::milliseconds idleTimeout{60000};
    // How long a body may go without a byte; never a limit on its whole time. Zero: no limit.
    std::chrono::milliseconds bodyTimeout{60000};
    // Connections one peer may hold open; beyond it the peer's new connections are closed at
    // once with nothing read. Zero: no limit.
    size_t maxConnsPerPeer = 256;
    // Descriptors kept free under the process limit for the requests already accepted: below
    // that no connection is accepted.
    size_t reservedDescriptors = 64;
    // How many descriptors may still be opened; the process's table when empty.
    std::function<size_t()> descriptorsLeft;
    // Paces the warning about a refused peer; the system clock when null.
    std::shared_ptr<core::Clock> clock;
};

// Descriptors the process may still open under its limit, measured by the lowest free one
// (the kernel hands out the lowest, so every one below it is taken).
size_t DescriptorsLeft();

class HTTPServer {
public:
    explicit HTTPServer(HTTPServerOptions opts);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Accepts and serves until the listener fails (its error) or Shutdown begins
    // (ErrServerClosed). Serve closes the listener when it returns.
    core::Status Serve(Listener& listener);

    // Closes every listener that is being served, closes idle connections at once, turns off
    // keep-alive and waits until the active connections have finished or the deadline has come;
    // then the remaining connections are cut and ErrDeadlineExceeded is returned.
    core::Status Shutdown(core::SteadyClock::time_point deadline);

    // Connections being served right now.
    size_t ActiveConnections() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace vq::apiserver
