// One accepted connection of the HTTP server, served on its own thread from accept to close:
// it waits for each request under the head and idle limits, parses it, runs the handler with
// a body reader and a response writer, drops what the handler left unread (within bounds) and
// goes on while the connection may carry another request. ServerState is what the sessions of
// one server share with it; its members may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "apiserver/http/conn_limits.h"
#include "apiserver/http/hangup.h"
#include "apiserver/http/listener.h"
#include "apiserver/http/server.h"

namespace vq::apiserver::http {

struct ServerState {
    explicit ServerState(HTTPServerOptions o);
    ~ServerState();
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    const HTTPServerOptions opts;
    ConnTable conns;
    int stopFd = -1;  // signalled once at shutdown; idle connections wait on it
    std::shared_ptr<HangupWatcher> hangups;
};

// Serves the connection taken under id on the calling thread until it closes; closes its
// descriptor and removes it from st->conns at the end.
void ServeConnection(std::shared_ptr<ServerState> st, uint64_t id, AcceptedConn c);

}  // namespace vq::apiserver::http
