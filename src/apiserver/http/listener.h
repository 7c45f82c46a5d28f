// The listening sockets of the HTTP server: a Listener hands over accepted connections, one at
// a time, with the peer they count under. Accept blocks on one thread; Close may be called from
// any thread, more than once, and wakes a blocked Accept.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace vq::apiserver::http {

// Returned by Accept once the listener is closed, and by Serve once Shutdown has begun.
inline const core::Error ErrServerClosed = core::Error::Fixed("http: Server closed");

// A connection handed over by a listener; the server owns fd from then on.
struct AcceptedConn {
    int fd = -1;
    std::string remoteAddr;
    // The peer the per-peer connection limit counts this connection under ("uid 1000" on a
    // unix socket, the source address on TCP); empty for a peer that is never limited (root).
    // The server counts a loopback TCP peer by its uid instead (see HTTPServerOptions).
    std::string peer;
    bool tcp = false;
    sockaddr_storage remote{};  // on TCP: the client's address
};

// A listening socket. Accept blocks until a connection arrives or Close is called (then it
// fails with ErrServerClosed).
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

}  // namespace vq::apiserver::http
