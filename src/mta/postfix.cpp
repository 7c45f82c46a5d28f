#include "mta/postfix.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/gofmt.h"
#include "mta/smtp_conn.h"

namespace vq::mta {

using core::Error;
using core::Fail;
using core::Status;
namespace log = instr::log;

const Error ErrLineBreakInAddress = Error::Fixed("smtp: a line must not contain CR, LF or NUL");

namespace {

constexpr const char* kLocalName = "localhost";

Error stepError(std::string_view step, const Error& cause) {
    return core::Wrapf(cause, "postfix release: {}", step);
}

std::set<std::string> extensions(const SmtpReply& ehlo) {
    std::set<std::string> ext;
    // The first line greets; every later one names an extension and its parameters.
    for (size_t i = 1; i < ehlo.lines.size(); ++i) {
        std::string word = ehlo.lines[i].substr(0, ehlo.lines[i].find(' '));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        ext.insert(word);
    }
    return ext;
}

}  // namespace

postfixClient::postfixClient(std::string socketPath, std::chrono::nanoseconds timeout,
                             std::shared_ptr<helpers::UnixDialer> dialer)
    : socketPath_(std::move(socketPath)), timeout_(timeout), dialer_(std::move(dialer)),
      logger_(log::Instance().With({log::String("component", "postfixMTA")})) {}

Status postfixClient::SendEmail(std::string_view message, const std::string& sender,
                                const std::vector<std::string>& recipients) {
    auto logger = logger_.With({log::String("socket", socketPath_),
                                log::Int("recipientsCount", static_cast<int64_t>(recipients.size()))});
    auto start = core::SteadyClock::now();
    auto deadline = start + timeout_;

    // An address with a line break would end its command early and let the rest pass as a
    // command of its own; refuse before any connection is made.
    if (HasLineBreakOrNul(sender)) return Fail(stepError("MAIL FROM", ErrLineBreakInAddress));
    for (const auto& rcpt : recipients)
        if (HasLineBreakOrNul(rcpt)) return Fail(stepError("RCPT TO " + core::Quote(rcpt), ErrLineBreakInAddress));

    auto conn = SmtpConn::Dial(*dialer_, socketPath_, deadline);
    if (!conn) return Fail(stepError("dial " + socketPath_, conn.error()));
    SmtpConn& c = *conn;

    if (auto r = c.ReadExpect(220); !r) return Fail(stepError("smtp handshake", r.error()));

    std::set<std::string> ext;
    auto ehlo = c.Cmd(250, fmt::format("EHLO {}", kLocalName));
    if (ehlo) {
        ext = extensions(*ehlo);
    } else if (core::Is(ehlo.error(), ErrUnexpectedReply)) {
        // A server without ESMTP refuses EHLO but still speaks plain SMTP.
        if (auto r = c.Cmd(250, fmt::format("HELO {}", kLocalName)); !r) return Fail(stepError("HELO", r.error()));
    } else {
        return Fail(stepError("HELO", ehlo.error()));  // the connection itself failed
    }

    std::string mail = fmt::format("MAIL FROM:<{}>", sender);
    if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
    if (ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto r = c.Cmd(250, mail); !r) return Fail(stepError("MAIL FROM", r.error()));

    for (const auto& rcpt : recipients)
        if (auto r = c.Cmd(25, fmt::format("RCPT TO:<{}>", rcpt)); !r) return Fail(stepError("RCPT TO " + rcpt, r.error()));

    if (auto r = c.Cmd(354, "DATA"); !r) return Fail(stepError("DATA", r.error()));
    if (auto s = c.WriteBody(message); !s) return Fail(stepError("write body", s.error()));
    if (auto r = c.EndData(); !r) return Fail(stepError("end DATA", r.error()));

    // The message is queued once the server answered 250 to its end. Reporting a failed QUIT
    // as a failed send would keep it in quarantine and a second release would deliver it twice.
    if (auto r = c.Cmd(221, "QUIT"); !r)
        logger.Warn("message accepted, but QUIT failed", {log::Err(stepError("QUIT", r.error()))});

    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyClock::now() - start);
    logger.Debug("postfix release ok", {log::Int("durationMs", took.count())});
    return core::Ok();
}

}  // namespace vq::mta
