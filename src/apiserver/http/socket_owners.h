// Who holds the other end of a TCP connection made on this host: the kernel's socket
// diagnostics give the uid that owns the socket with a given pair of ends, so that loopback
// callers can be told apart as the unix socket's peer credentials tell them apart. PeerUid may
// be called from any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vq::apiserver::http {

class SocketOwners {
public:
    virtual ~SocketOwners() = default;
    // The uid owning the client's socket of the connection whose ends are given as the server's
    // socket sees them (local: the server's address, remote: the client's); none when the kernel
    // does not say (the socket is gone, or the interface is missing).
    virtual std::optional<uint32_t> PeerUid(const sockaddr_storage& local, const sockaddr_storage& remote) = 0;
};

// The kernel's socket diagnostics: one request message sent on a NETLINK_SOCK_DIAG socket, the
// answer's first datagram back. Ask may be called from any thread.
class SockDiag {
public:
    virtual ~SockDiag() = default;
    // None when the kernel cannot be asked or does not answer in time.
    virtual std::optional<std::string> Ask(std::string_view request) = 0;
};

std::shared_ptr<SockDiag> KernelSockDiag();

// Owners as the diagnostics answer them: one query per call. Only an established socket has
// an owner; a record of a closed one (TIME_WAIT) carries uid 0 and names nobody.
std::shared_ptr<SocketOwners> NewSocketOwners(std::shared_ptr<SockDiag> diag);

// NewSocketOwners over KernelSockDiag, one shared instance.
std::shared_ptr<SocketOwners> KernelSocketOwners();

// Whether the address is a loopback one (127.0.0.0/8, ::1, or 127.x.y.z mapped into IPv6).
bool IsLoopback(const sockaddr_storage& addr);

}  // namespace vq::apiserver::http
