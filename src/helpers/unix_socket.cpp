/*
 * Connects, waits and sends on stream sockets against an absolute deadline. Dial leaves the socket
 * non-blocking, so SendAll does not sit inside send when the buffer is full: it calls WaitReady
 * and tries again. WaitReady asks RemainingMs anew before each poll, so interruptions do not
 * extend the wait.
 */
#include "helpers/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vq::helpers {

namespace {

using core::Error;
using core::Fail;

class systemDialer : public UnixDialer {
public:
    core::Result<UniqueFd> Dial(const std::string& path, core::SteadyClock::time_point deadline) override {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // An equal length is refused too, so a zero byte still ends the path in the zeroed
        // sun_path.
        if (path.size() >= sizeof(addr.sun_path)) return Fail(Error::New("socket path too long"));
        std::memcpy(addr.sun_path, path.data(), path.size());

        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return Fail(Error::Wrap(Error::FromErrno(errno), "socket"));

        // A unix-socket connect only waits when the listener's backlog is full; the send time-out
        // bounds that wait, so the whole dial ends at the deadline too.
        int ms = RemainingMs(deadline);
        // Must come before setsockopt: a zero SO_SNDTIMEO means no time-out at all.
        if (ms == 0) return Fail(core::ErrDeadlineExceeded);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int rc;
        do {
            rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (rc != 0 && errno == EINTR && RemainingMs(deadline) > 0);
        if (rc != 0) {
            int e = errno;
            // EAGAIN is how connect reports that the send time-out ran out.
            if (e == EAGAIN || e == EINTR) return Fail(core::ErrDeadlineExceeded);
            return Fail(Error::Wrap(Error::FromErrno(e), "connect"));
        }
        // Set only after connect: on a non-blocking socket a full backlog would fail at once
        // instead of waiting.
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return Fail(Error::Wrap(Error::FromErrno(errno), "fcntl"));
        return fd;
    }
};

}  // namespace

std::shared_ptr<UnixDialer> SystemUnixDialer() {
    static const std::shared_ptr<UnixDialer> dialer = std::make_shared<systemDialer>();
    return dialer;
}

const core::Error ErrIOTimeout = core::Error::Fixed("i/o timeout");

int RemainingMs(core::SteadyClock::time_point deadline) {
    // Rounding up keeps 0 for a deadline that has passed: 0.3 ms left gives 1.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::SteadyClock::now()).count();
    if (left <= 0) return 0;
    // The cap keeps the count within int; WaitReady loops, so a later deadline still holds.
    return static_cast<int>(std::min<int64_t>(left, 1000 * 60 * 60));
}

core::Status WaitReady(int fd, short events, core::SteadyClock::time_point deadline, std::string_view op) {
    for (;;) {
        int ms = RemainingMs(deadline);
        if (ms == 0) return core::Fail(core::Wrap(ErrIOTimeout, op));
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, ms);
        // An error or hang-up on fd also counts as ready; the caller's next operation on the
        // socket meets it.
        if (rc > 0) return core::Ok();
        if (rc < 0 && errno != EINTR) return core::Fail(core::Wrap(core::Error::FromErrno(errno), op));
    }
}

core::Status SendAll(int fd, std::string_view data, core::SteadyClock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            VQ_TRY(WaitReady(fd, POLLOUT, deadline, "write"));
            continue;
        }
        // Earlier rounds may already have sent part of data. A return of 0 sets no errno, hence
        // EPIPE.
        return core::Fail(core::Wrap(core::Error::FromErrno(n < 0 ? errno : EPIPE), "write"));
    }
    return core::Ok();
}

}  // namespace vq::helpers
