/*
 * Builds the answer to one request and puts it on the socket. A handler sets fields and calls
 * Write; the status line and fields are frozen at the first WriteHeader, and body bytes gather in
 * one buffer. If that buffer never passes its limit, Finish sends head and body together, with a
 * length. Otherwise the head goes out early without one, and the body follows piece by piece.
 * Finish must come last, since it flushes the rest and reports whether the connection can be used
 * again.
 */
#include "apiserver/http/response_writer.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "apiserver/http/stream.h"

namespace vq::apiserver::http {

using core::Fail;

namespace {

// Response bytes held back so that a small answer goes out with its length in one write.
constexpr size_t kResponseBufferBytes = 64 << 10;

// The "Date" value of this second; formatted once a second per thread, not per answer.
const std::string& dateNow(core::Clock& clock) {
    // Kept per thread, so no lock is needed; the returned reference holds until this thread's next
    // call.
    thread_local int64_t second = -1;
    thread_local std::string text;
    auto now = static_cast<int64_t>(
        std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
    if (now != second) {
        text = HTTPDate(now);
        second = now;
    }
    return text;
}

}  // namespace

void ConnResponseWriter::WriteHeader(int status) {
    // The first status wins: later calls change neither it nor the fields copied below.
    if (wroteHeader_) return;
    // The status line needs three digits, so 42 or 1000 goes out as 500.
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
    // A copy, so what the handler does to Header() after this point no longer reaches the client.
    sentHeader_ = header_;
}

core::Result<size_t> ConnResponseWriter::Write(std::string_view data) {
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed()) return Fail("http: request method or response status code does not allow body");
    if (writeFailed_) return Fail(core::ErrUnexpectedEOF);
    if (r_.method == "HEAD") {
        headBytes_ += data.size();  // counted for the length, never sent
        return data.size();
    }
    body_.append(data);
    // Exactly 65536 bytes are still held back; one more sends the whole buffer as one piece,
    // however large the last write made it.
    if (body_.size() > kResponseBufferBytes) {
        if (!headerOnWire_) {
            chunked_ = true;
            if (!sendHeader(std::nullopt)) return Fail(core::ErrUnexpectedEOF);
        }
        if (!sendBody(body_)) return Fail(core::ErrUnexpectedEOF);
        body_.clear();
    }
    return data.size();
}

std::string ConnResponseWriter::headerText(std::optional<size_t> contentLength) {
    headerOnWire_ = true;
    bool http11 = r_.versionMajor == 1 && r_.versionMinor >= 1;
    // Decided once per answer, as the head must announce it; Finish later returns the same
    // decision.
    closeAfter_ = !keepAlive_ || stopping_() || EqualFold(sentHeader_.Get("Connection"), "close") ||
                  (mustClose && mustClose());
    if (chunked_ && !http11) closeAfter_ = true;  // HTTP/1.0 has no chunks: the end is the close
    std::string text = std::string(StatusText(status_));
    if (text.empty()) text = fmt::format("status code {}", status_);
    std::string h = fmt::format("HTTP/{}.{} {} {}\r\n", r_.versionMajor, r_.versionMinor == 0 ? 0 : 1, status_, text);
    std::vector<const std::pair<std::string, std::string>*> fields;
    // These three fields are worked out below from how the answer is really sent, so the handler's
    // values are dropped.
    for (const auto& kv : sentHeader_.All())
        if (!EqualFold(kv.first, "Connection") && !EqualFold(kv.first, "Content-Length") &&
            !EqualFold(kv.first, "Transfer-Encoding"))
            fields.push_back(&kv);
    // Stable, so repeated fields such as Set-Cookie keep the order in which they were added.
    std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (auto* kv : fields) {
        h += kv->first;
        h += ": ";
        h += kv->second;
        h += "\r\n";
    }
    if (closeAfter_) h += "Connection: close\r\n";
    else if (!http11) h += "Connection: keep-alive\r\n";
    if (chunked_ && http11 && bodyAllowed()) h += "Transfer-Encoding: chunked\r\n";
    h += "Date: ";
    h += dateNow(*clock_);
    h += "\r\n";
    if (contentLength && bodyAllowed()) h += fmt::format("Content-Length: {}\r\n", *contentLength);
    h += "\r\n";
    return h;
}

bool ConnResponseWriter::sendHeader(std::optional<size_t> contentLength) {
    if (!WriteAll(fd_, {headerText(contentLength)})) writeFailed_ = true;
    return !writeFailed_;
}

bool ConnResponseWriter::sendBody(std::string_view data) {
    // An empty piece must not be framed: a chunk of size zero would end the body early.
    if (data.empty() || writeFailed_ || r_.method == "HEAD") return !writeFailed_;
    bool http11 = r_.versionMajor == 1 && r_.versionMinor >= 1;
    // 70000 bytes go out as the line "11170", the size in hexadecimal, then the data and a line
    // break.
    bool ok = chunked_ && http11 ? WriteAll(fd_, {fmt::format("{:x}\r\n", data.size()), data, "\r\n"})
                                 : WriteAll(fd_, {data});
    if (!ok) writeFailed_ = true;
    return ok;
}

bool ConnResponseWriter::Finish() {
    if (!wroteHeader_) WriteHeader(200);
    // Still unsent means the full length is known. For HEAD it is the count of bytes the handler
    // wrote, though none follow.
    if (!headerOnWire_) {
        // A whole answer held back goes out in one write: one system call, one segment.
        std::string head = headerText(r_.method == "HEAD" ? headBytes_ : body_.size());
        std::string_view body = bodyAllowed() && r_.method != "HEAD" ? std::string_view(body_) : std::string_view();
        if (!WriteAll(fd_, {head, body})) writeFailed_ = true;
    } else {
        sendBody(body_);
        bool http11 = r_.versionMajor == 1 && r_.versionMinor >= 1;
        // The zero chunk marks the end of the body; without it the client would keep waiting on a
        // kept-alive connection.
        if (chunked_ && http11 && r_.method != "HEAD" && !writeFailed_ && !WriteAll(fd_, {"0\r\n\r\n"}))
            writeFailed_ = true;
    }
    body_.clear();
    return !closeAfter_ && !writeFailed_;
}

// Sends no Content-Length, so the client takes the body to end where the connection closes.
void WritePlainError(int fd, int status, std::string_view detail) {
    std::string body = fmt::format("{} {}", status, StatusText(status));
    if (!detail.empty()) body += ": " + std::string(detail);
    WriteAll(fd, {fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
                              status, StatusText(status)),
                  body});
}

}  // namespace vq::apiserver::http
