// Dialling a unix stream socket: the seam through which the clients of local peers (the
// Postfix re-inject socket, the sender-limit notifier) connect, so that tests can refuse a
// connection or stall it without a real listener. The system dialer holds no state and may be
// used from any thread.
#pragma once

#include <memory>
#include <string>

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

}  // namespace vq::helpers
