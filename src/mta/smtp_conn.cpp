/*
 * Speaks the client side of SMTP over a socket. Cmd writes a line and reads the reply through
 * ReadExpect, ReadReply and readLine, which share the input buffer in_. A message goes out as a
 * 354 reply to DATA, then WriteBody, then EndData; bodyState_ links the last two by recording how
 * the body ended. Reads and writes wait against the one deadline_ set at construction, so a slow
 * step leaves less time for the next.
 */
#include "mta/smtp_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "helpers/unix_socket.h"

namespace vq::mta {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

const Error ErrUnexpectedReply = Error::Fixed("smtp: unexpected reply");

namespace {

// A reply line longer than this is no SMTP server's; stop reading rather than buffer it.
constexpr size_t kMaxLine = 64 * 1024;
// Bounds the memory a server can take by sending continuation lines without end.
constexpr size_t kMaxReplyLines = 1000;
constexpr size_t kWriteChunk = 32 * 1024;

}  // namespace

bool HasLineBreakOrNul(std::string_view s) {
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // view would stop before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Code 550 with lines "no" and "such user" gives "550 no\nsuch user"; without lines the code is
// followed by a single space.
std::string SmtpReply::Text() const {
    std::string out = fmt::format("{:03d}", code);
    for (size_t i = 0; i < lines.size(); ++i) {
        out += i == 0 ? " " : "\n";
        out += lines[i];
    }
    if (lines.empty()) out += " ";
    return out;
}

Result<SmtpConn> SmtpConn::Dial(helpers::UnixDialer& dialer, const std::string& path,
                                core::SteadyClock::time_point deadline) {
    // From here on every read and write waits in poll against the same deadline.
    auto fd = VQ_TRY(dialer.Dial(path, deadline));
    // release gives the descriptor up to the SmtpConn, whose destructor closes it from now on.
    return SmtpConn(fd.release(), deadline);
}

SmtpConn::SmtpConn(SmtpConn&& other) noexcept
    : fd_(other.fd_), deadline_(other.deadline_), in_(std::move(other.in_)),
      bodyState_(other.bodyState_) {
    // Marks the source as empty, so that its destructor does not close the descriptor now owned
    // here.
    other.fd_ = -1;
}

SmtpConn::~SmtpConn() {
    if (fd_ >= 0) ::close(fd_);
}

Status SmtpConn::waitFor(short events, const char* op) { return helpers::WaitReady(fd_, events, deadline_, op); }

Status SmtpConn::writeAll(std::string_view data) { return helpers::SendAll(fd_, data, deadline_); }

// Takes one line from in_, without its LF or CR LF, and receives more until there is one. Bytes
// after the line stay in in_ for the next call, since one recv may bring several lines.
Result<std::string> SmtpConn::readLine() {
    for (;;) {
        size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            std::string line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Tested only while no line end is buffered, so in_ grows to at most 65536 + 4096 bytes
        // before the read fails.
        if (in_.size() > kMaxLine) return Fail(Error::New("smtp: reply line too long"));
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            continue;
        }
        // An end between lines is a plain EOF; one with a partial line buffered is an unexpected
        // EOF.
        if (n == 0) return Fail(in_.empty() ? core::ErrEOF : core::ErrUnexpectedEOF);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            VQ_TRY(waitFor(POLLIN, "read"));
            continue;
        }
        return Fail(Error::Wrap(Error::FromErrno(errno), "read"));
    }
}

// A '-' after the code announces another line; a space, or nothing, ends the reply. "250-a" and
// "250 b" give code 250 with lines "a" and "b".
Result<SmtpReply> SmtpConn::ReadReply() {
    SmtpReply reply;
    for (;;) {
        std::string line = VQ_TRY(readLine());
        bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                      std::isdigit(static_cast<unsigned char>(line[1])) &&
                      std::isdigit(static_cast<unsigned char>(line[2]));
        if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            return Fail(Error::New("smtp: malformed reply line: " + core::Quote(line)));
        int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (!reply.lines.empty() && code != reply.code)
            return Fail(Error::New("smtp: reply code changed within a multi-line reply: " + core::Quote(line)));
        reply.code = code;
        reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        if (line.size() <= 3 || line[3] == ' ') return reply;
        if (reply.lines.size() >= kMaxReplyLines) return Fail(Error::New("smtp: reply has too many lines"));
    }
}

Result<SmtpReply> SmtpConn::ReadExpect(int expectCode) {
    SmtpReply reply = VQ_TRY(ReadReply());
    // The number of digits in expectCode sets how much of the code must match: 25 accepts 251, as
    // 251 / 10 is 25, but refuses 354.
    bool ok = expectCode < 10 ? reply.code / 100 == expectCode
              : expectCode < 100 ? reply.code / 10 == expectCode
                                 : reply.code == expectCode;
    if (!ok) return Fail(Error::WrapText(ErrUnexpectedReply, reply.Text()));
    return reply;
}

Status SmtpConn::WriteLine(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line);
    out.append("\r\n");
    return writeAll(out);
}

Result<SmtpReply> SmtpConn::Cmd(int expectCode, std::string_view line) {
    VQ_TRY(WriteLine(line));
    return ReadExpect(expectCode);
}

// Body states: at the start of a line, inside one, or just after a CR that may begin CR LF.
enum : int { kAtLineStart = 0, kInLine = 1, kAfterCR = 2 };

// "a\n.b" is sent as "a\r\n..b": a lone LF gains a CR, an existing CR LF stays as it is, and the
// dot at the line start is doubled so the server does not take it for the end. The state outlives
// the call, so a message may be passed in pieces.
Status SmtpConn::WriteBody(std::string_view message) {
    std::string out;
    // One input character adds at most two bytes, so the buffer reaches at most kWriteChunk + 1
    // before it is flushed.
    out.reserve(kWriteChunk + 8);
    for (char c : message) {
        if (bodyState_ == kAtLineStart && c == '.') out.push_back('.');
        if (c == '\n') {
            if (bodyState_ != kAfterCR) out.push_back('\r');
            out.push_back('\n');
            bodyState_ = kAtLineStart;
        } else {
            out.push_back(c);
            bodyState_ = c == '\r' ? kAfterCR : kInLine;
        }
        if (out.size() >= kWriteChunk) {
            VQ_TRY(writeAll(out));
            out.clear();
        }
    }
    return writeAll(out);
}

Result<SmtpReply> SmtpConn::EndData() {
    // Only what is missing before the dot line is added: after "abc" a full CR LF, after a
    // trailing CR just the LF, after a finished line or an empty body nothing.
    std::string_view tail = bodyState_ == kAfterCR ? "\n.\r\n" : bodyState_ == kInLine ? "\r\n.\r\n" : ".\r\n";
    bodyState_ = kAtLineStart;
    VQ_TRY(writeAll(tail));
    return ReadExpect(250);
}

}  // namespace vq::mta
