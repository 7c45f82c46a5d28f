// Dialling a unix stream socket: the seam through which the clients of local peers (the
// Postfix re-inject socket, the sender-limit notifier) connect, so that tests can refuse a
// connection or stall it without a real listener. The system dialer holds no state and may be
// used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "helpers/fs.h"

namespace vq::helpers {

class UnixDialer {
public:
    virtual ~UnixDialer() = default;
    // A connected, close-on-exec, non-blocking socket. Failures: "socket path too long",
    // "socket: <reason>", "connect: <reason>" (the errno kept, so ENOENT still matches
    // core::ErrNotExist), or core::ErrDeadlineExceeded when a full listener keeps the connect
    // waiting past the deadline.
    virtual core::Result<UniqueFd> Dial(const std::string& path, core::SteadyClock::time_point deadline) = 0;
};

std::shared_ptr<UnixDialer> SystemUnixDialer();

// A socket operation that waited past its deadline.
extern const core::Error ErrIOTimeout;  // "i/o timeout"

// The time left until deadline in whole milliseconds, rounded up, as poll(2) takes it: 0 once it
// has passed, at most an hour.
int RemainingMs(core::SteadyClock::time_point deadline);

// Waits until fd is ready for events or deadline passes. Errors: "<op>: i/o timeout" (matching
// ErrIOTimeout) or "<op>: <reason>".
core::Status WaitReady(int fd, short events, core::SteadyClock::time_point deadline, std::string_view op);

// Sends all of data on a stream socket without raising SIGPIPE. On a non-blocking socket a peer
// that stops reading is waited for until deadline, so it cannot hold the sender for ever.
// Errors: "write: i/o timeout" or "write: <reason>" (EPIPE when the peer took nothing).
core::Status SendAll(int fd, std::string_view data, core::SteadyClock::time_point deadline);

}  // namespace vq::helpers
