// A client's side of one SMTP conversation over a unix stream socket: reading replies, writing
// commands and a dot-stuffed message body, all cut off at one deadline fixed when it is
// opened. One conversation belongs to one task; the socket is closed when the object goes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "helpers/unix_socket.h"

namespace vq::mta {

// The failure of a read or write that reached the conversation's deadline.
using helpers::ErrIOTimeout;  // "i/o timeout"
// Wrapped by the failure of a reply with another code than the one expected; its text is the
// reply's own.
extern const core::Error ErrUnexpectedReply;  // "smtp: unexpected reply"

struct SmtpReply {
    int code = 0;
    // The text of each line, without the code and its separator.
    std::vector<std::string> lines;
    // "<code> <line>" with further lines after "\n", as the server's refusal is reported.
    std::string Text() const;
};

class SmtpConn {
public:
    // Connects to the socket at path through dialer; waiting for a busy listener ends at the
    // deadline with core::ErrDeadlineExceeded.
    static core::Result<SmtpConn> Dial(helpers::UnixDialer& dialer, const std::string& path,
                                       core::SteadyClock::time_point deadline);

    SmtpConn(SmtpConn&& other) noexcept;
    SmtpConn& operator=(SmtpConn&&) = delete;
    SmtpConn(const SmtpConn&) = delete;
    ~SmtpConn();

    // Reads one reply, all of its continuation lines included.
    core::Result<SmtpReply> ReadReply();
    // Reads one reply and fails unless its code is expectCode (a single digit matches the
    // whole class: 2 for 2xx); the failure's text is the reply's.
    core::Result<SmtpReply> ReadExpect(int expectCode);
    // Writes a command line; CR LF is added.
    core::Status WriteLine(std::string_view line);
    // Sends a command line and reads its reply with ReadExpect.
    core::Result<SmtpReply> Cmd(int expectCode, std::string_view line);

    // Copies the message into the data stream: every line ends in CR LF and a line that
    // begins with a dot gets a second one. The closing dot line is not written.
    core::Status WriteBody(std::string_view message);
    // Ends the data stream with the single-dot line (after a CR LF when the body did not end
    // in one) and reads the server's verdict, which must be 250.
    core::Result<SmtpReply> EndData();

private:
    SmtpConn(int fd, core::SteadyClock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    core::Status waitFor(short events, const char* op);
    core::Status writeAll(std::string_view data);
    core::Result<std::string> readLine();

    int fd_ = -1;
    core::SteadyClock::time_point deadline_;
    std::string in_;       // bytes read past the last returned line
    int bodyState_ = 0;  // where the body written so far ends: line start, in a line, after CR
};

// True when the text holds CR, LF or NUL, any of which would let a value end a command line
// early and smuggle in a command of its own.
bool HasLineBreakOrNul(std::string_view s);

}  // namespace vq::mta
