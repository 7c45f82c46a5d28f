/*
 * Reads and writes one connection's socket. ReadSome tries recv first and turns to readable only
 * when nothing has arrived; readable polls no longer than the nearer of the deadline and the quiet
 * limit allows. WriteAll has no limit of its own and loops until the kernel has taken the last
 * byte.
 */
#include "apiserver/http/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vq::apiserver::http {

// With 0.2 ms left this gives 1, where truncation would give 0 and end the wait early; a deadline
// already past gives 0, so poll only looks.
int MsUntil(core::Clock& clock, core::SteadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.Steady());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

core::Result<size_t> FdStream::ReadSome(char* buf, size_t n) {
    // Bytes that are already there need no wait: most reads find the request in.
    bool waited = false;
    for (;;) {
        ssize_t got = ::recv(fd_, buf, n, waited ? 0 : MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && !waited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!readable()) {
                timedOut_ = true;
                return core::Fail(ErrReadTimedOut);
            }
            // With no limit set readable returns true at once, so the second recv goes without
            // MSG_DONTWAIT and does the blocking itself.
            waited = true;
            continue;
        }
        if (got < 0) return core::Fail(core::Error::FromErrno(errno));
        if (got == 0) return core::Fail(core::ErrEOF);
        return static_cast<size_t>(got);
    }
}

bool FdStream::readable() {
    if (!deadline_ && quiet_.count() <= 0) return true;
    // The deadline stays fixed across reads while the quiet limit starts anew at each wait; the
    // earlier one counts.
    auto until = deadline_ ? *deadline_ : clock_->Steady() + quiet_;
    if (deadline_ && quiet_.count() > 0) until = std::min(until, clock_->Steady() + quiet_);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, MsUntil(*clock_, until));
        if (n < 0 && errno == EINTR) continue;
        // An error or a hang-up is for recv to report.
        return n != 0;
    }
}

bool WriteAll(int fd, std::initializer_list<std::string_view> parts) {
    iovec iov[8];
    int cnt = 0;
    for (auto p : parts)
        if (!p.empty() && cnt < 8) iov[cnt++] = {const_cast<char*>(p.data()), p.size()};
    int first = 0;
    while (first < cnt) {
        msghdr m{};
        m.msg_iov = iov + first;
        m.msg_iovlen = static_cast<size_t>(cnt - first);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A send may stop inside a part: of parts of 100 and 50 bytes with 120 sent, the first is
        // passed over and the second resumes at byte 20 with 30 left.
        auto left = static_cast<size_t>(n);
        while (first < cnt && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < cnt) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace vq::apiserver::http
