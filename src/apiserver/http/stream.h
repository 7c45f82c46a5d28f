// The socket of one HTTP connection as the server reads and writes it: a blocking descriptor
// whose reads give up once a deadline has passed or no byte came for a quiet limit, and one
// send loop for the bytes of an answer. A stream belongs to its connection's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace vq::apiserver::http {

// A read that the deadline or the quiet limit ended before a byte came.
inline const core::Error ErrReadTimedOut = core::Error::Fixed("http: read timed out");

// Milliseconds from now until a deadline, rounded up so that a wait never ends before it.
int MsUntil(core::Clock& clock, core::SteadyClock::time_point deadline);

class FdStream {
public:
    FdStream(int fd, std::shared_ptr<core::Clock> clock) : fd_(fd), clock_(std::move(clock)) {}

    int fd() const { return fd_; }
    void ExpireAt(std::optional<core::SteadyClock::time_point> deadline) { deadline_ = deadline; }
    // How long a read may wait for its first byte; zero: no limit.
    void QuietLimit(std::chrono::milliseconds d) { quiet_ = d; }
    // Whether a read has ever timed out on this stream.
    bool TimedOut() const { return timedOut_; }

    // Some bytes (at least one) into buf, waiting when none is there: core::ErrEOF when the peer
    // closed, ErrReadTimedOut when a limit passed, the system's error otherwise.
    core::Result<size_t> ReadSome(char* buf, size_t n);

private:
    // False when the limit in force passed before a byte came.
    bool readable();

    int fd_;
    std::shared_ptr<core::Clock> clock_;
    std::optional<core::SteadyClock::time_point> deadline_;
    std::chrono::milliseconds quiet_{0};
    bool timedOut_ = false;
};

// Sends every part, in order, in as few system calls as the socket takes them (at most eight
// parts); false when the peer is gone.
bool WriteAll(int fd, std::initializer_list<std::string_view> parts);

}  // namespace vq::apiserver::http
