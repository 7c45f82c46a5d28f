// The connection side of the HTTP server: Beast parses each request header and streams the
// body to the handler through a core::Reader; responses are written here. This is the one file
// that includes Beast.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "apiserver/http_server_state.h"
#include "instr/log/log.h"

namespace vq::apiserver {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace log = instr::log;
using core::Error;
using core::Fail;

namespace {

using State = HTTPServer::State;

// Bytes of an unread body that are read and dropped to keep a connection open after the
// handler is done with the request; past that the connection is closed instead.
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
// Request buffers this large are mapped on their own, so that their pages go back to the
// system when they are freed. From the heap they would stay with the thread's arena, and a
// crowd of clients that each sent most of a head and went away would leave the process big.
constexpr size_t kMappedBufferBytes = 128 << 10;

template <class T>
struct bufferAllocator {
    using value_type = T;
    bufferAllocator() = default;
    template <class U>
    bufferAllocator(const bufferAllocator<U>&) {}

    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < kMappedBufferBytes) return std::allocator<T>().allocate(n);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < kMappedBufferBytes) return std::allocator<T>().deallocate(p, n);
        ::munmap(p, bytes);
    }
    template <class U>
    bool operator==(const bufferAllocator<U>&) const { return true; }
};
using requestBuffer = beast::basic_flat_buffer<bufferAllocator<char>>;
// Body bytes asked of the socket at once. Beast reads no more than the buffer's free room, and
// the buffer is only as large as the head needed: a body would come 512 bytes per call.
constexpr size_t kBodyReadBytes = 64 << 10;
// Response bytes held back so that a small answer goes out with its length in one write.
constexpr size_t kResponseBufferBytes = 64 << 10;

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds to wait for a deadline, rounded up so that a wait never ends before it.
int msUntil(SteadyTime deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// A blocking socket as a Beast SyncReadStream. A read fails with timed_out once the deadline
// has passed, or when no byte came for the quiet limit.
class FdStream {
public:
    explicit FdStream(int fd) : fd_(fd) {}

    void expireAt(std::optional<SteadyTime> deadline) { deadline_ = deadline; }
    void quietLimit(std::chrono::milliseconds d) { quiet_ = d; }
    bool timedOut() const { return timedOut_; }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            // Bytes that are already there need no wait: most reads find the request in.
            bool waited = false;
            for (;;) {
                ssize_t n = ::recv(fd_, b.data(), b.size(), waited ? 0 : MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && !waited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!readable()) {
                        timedOut_ = true;
                        ec = net::error::timed_out;
                        return 0;
                    }
                    waited = true;
                    continue;
                }
                if (n < 0) {
                    ec.assign(errno, boost::system::system_category());
                    return 0;
                }
                if (n == 0) {
                    ec = net::error::eof;
                    return 0;
                }
                ec = {};
                return static_cast<size_t>(n);
            }
        }
        ec = {};
        return 0;
    }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        beast::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // False when the limit in force passed before a byte came.
    bool readable() {
        if (!deadline_ && quiet_.count() <= 0) return true;
        SteadyTime until = deadline_ ? *deadline_ : std::chrono::steady_clock::now() + quiet_;
        if (deadline_ && quiet_.count() > 0) until = std::min(until, std::chrono::steady_clock::now() + quiet_);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, msUntil(until));
            if (n < 0 && errno == EINTR) continue;
            // An error or a hang-up is for recv to report.
            return n != 0;
        }
    }

    int fd_;
    std::optional<SteadyTime> deadline_;
    std::chrono::milliseconds quiet_{0};
    bool timedOut_ = false;
};

// The "Date" value of this second; formatted once a second per thread, not per answer.
const std::string& dateNow() {
    thread_local int64_t second = -1;
    thread_local std::string text;
    auto now = static_cast<int64_t>(std::time(nullptr));
    if (now != second) {
        text = HTTPDate(now);
        second = now;
    }
    return text;
}

bool writeAll(int fd, std::initializer_list<std::string_view> parts) {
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
        auto left = static_cast<size_t>(n);
        while (first < cnt && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < cnt) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

class Session;

// The request parser: the request line and fields go straight into the Request (no limit on a
// single field below the header limit), body bytes straight into the handler's buffer.
class requestParser final : public bhttp::basic_parser<true> {
public:
    Request* req = nullptr;
    size_t hosts = 0;
    char* out = nullptr;
    size_t outSize = 0;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        req->method = std::string(method);
        req->requestURI = std::string(target);
        req->versionMajor = version / 10;
        req->versionMinor = version % 10;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code&) override {
        if (f == bhttp::field::host && ++hosts == 1) req->host = std::string(value);
        req->header.Add(std::string(name), std::string(value));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return put(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        return put(body, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    size_t put(beast::string_view body, beast::error_code& ec) {
        size_t n = out ? std::min(body.size(), outSize) : 0;
        if (n) std::memcpy(out, body.data(), n);
        out += n;
        outSize -= n;
        if (n < body.size()) ec = bhttp::error::need_buffer;
        return n;
    }
};

class connBodyReader final : public core::Reader {
public:
    connBodyReader(Session& s, requestParser& p, bool expectContinue)
        : s_(s), p_(p), expectContinue_(expectContinue), done_(p.is_done()) {}
    core::Result<size_t> Read(char* buf, size_t n) override;
    bool Done() const { return done_; }
    bool Failed() const { return err_.has_value(); }
    bool ContinuePending() const { return expectContinue_ && !sentContinue_; }
    // What is still to come, when the header said so.
    std::optional<uint64_t> Remaining() const {
        auto r = p_.content_length_remaining();
        return r ? std::optional<uint64_t>(*r) : std::nullopt;
    }
    core::CancelFunc cancel;
    std::function<void()> onEnd;

private:
    Session& s_;
    requestParser& p_;
    bool expectContinue_;
    bool sentContinue_ = false;
    bool done_;
    std::optional<Error> err_;
};

class connResponseWriter final : public ResponseWriter {
public:
    connResponseWriter(Session& s, const Request& r, bool keepAlive) : s_(s), r_(r), keepAlive_(keepAlive) {}
    Headers& Header() override { return header_; }
    void WriteHeader(int status) override;
    core::Result<size_t> Write(std::string_view data) override;
    bool HeaderWritten() const override { return wroteHeader_; }
    int Status() const override { return status_; }

    // Sends whatever is still held back; true while the connection can carry another request.
    bool finish();
    bool failed() const { return writeFailed_; }
    std::function<bool()> mustClose;  // asked when the header goes out

private:
    bool bodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }
    // The response head; decides whether the connection closes after this response.
    std::string headerText(std::optional<size_t> contentLength);
    bool sendHeader(std::optional<size_t> contentLength);
    bool sendBody(std::string_view data);

    Session& s_;
    const Request& r_;
    bool keepAlive_;
    Headers header_;
    Headers sentHeader_;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool headerOnWire_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;
    bool writeFailed_ = false;
    std::string body_;
    size_t headBytes_ = 0;
};

class Session {
public:
    Session(std::shared_ptr<State> st, uint64_t id, AcceptedConn c)
        : st_(std::move(st)),
          id_(id),
          fd_(c.fd),
          remoteAddr_(std::move(c.remoteAddr)),
          stream_(fd_),
          acceptedAt_(std::chrono::steady_clock::now()) {}

    void Run();

    int fd() const { return fd_; }
    FdStream& stream() { return stream_; }
    requestBuffer& buffer() { return buf_; }
    bool stopping() const { return st_->shuttingDown.load(); }

private:
    friend class connResponseWriter;
    void state(ConnState s) {
        if (st_->opts.connState) st_->opts.connState(remoteAddr_, s);
    }
    // Waits for the first byte of the next request; false when the server stops meanwhile,
    // the peer goes away or the wait's time-out passes.
    bool waitForRequest(bool first);
    bool serveOne(bool first);
    void timedOut(std::string_view waitingFor) const;
    void writePlainError(int status, std::string_view detail);

    std::shared_ptr<State> st_;
    uint64_t id_;
    int fd_;
    std::string remoteAddr_;
    FdStream stream_;
    requestBuffer buf_;
    std::shared_ptr<HangupWatcher::Entry> hangup_;
    SteadyTime acceptedAt_;
};

core::Result<size_t> connBodyReader::Read(char* buf, size_t n) {
    if (err_) return Fail(*err_);
    if (done_) return Fail(core::ErrEOF);
    if (n == 0) return size_t{0};
    if (expectContinue_ && !sentContinue_) {
        sentContinue_ = true;
        if (!writeAll(s_.fd(), {"HTTP/1.1 100 Continue\r\n\r\n"})) {
            err_ = core::ErrUnexpectedEOF;
            if (cancel) cancel();
            return Fail(*err_);
        }
    }
    for (;;) {
        if (p_.is_done()) {
            done_ = true;
            if (onEnd) onEnd();
            return Fail(core::ErrEOF);
        }
        p_.out = buf;
        p_.outSize = n;
        beast::error_code ec;
        if (auto& b = s_.buffer(); b.capacity() < kBodyReadBytes) b.reserve(kBodyReadBytes);
        bhttp::read_some(s_.stream(), s_.buffer(), p_, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        size_t got = n - p_.outSize;
        p_.out = nullptr;
        p_.outSize = 0;
        if (ec) {
            bool gone = ec == bhttp::error::partial_message || ec == net::error::eof ||
                        ec == bhttp::error::end_of_stream || ec.category() == boost::system::system_category();
            err_ = gone ? core::ErrUnexpectedEOF : Error::New("http: invalid request body: " + ec.message());
            // The client cannot get an answer any more: whatever works for it may stop.
            if (cancel) cancel();
            if (got > 0) return got;
            return Fail(*err_);
        }
        if (got > 0) {
            if (p_.is_done()) {
                done_ = true;
                if (onEnd) onEnd();
            }
            return got;
        }
    }
}

void connResponseWriter::WriteHeader(int status) {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
    sentHeader_ = header_;
}

core::Result<size_t> connResponseWriter::Write(std::string_view data) {
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed()) return Fail("http: request method or response status code does not allow body");
    if (writeFailed_) return Fail(core::ErrUnexpectedEOF);
    if (r_.method == "HEAD") {
        headBytes_ += data.size();  // counted for the length, never sent
        return data.size();
    }
    body_.append(data);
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

std::string connResponseWriter::headerText(std::optional<size_t> contentLength) {
    headerOnWire_ = true;
    bool http11 = r_.versionMajor == 1 && r_.versionMinor >= 1;
    closeAfter_ = !keepAlive_ || s_.stopping() || EqualFold(sentHeader_.Get("Connection"), "close") ||
                  (mustClose && mustClose());
    if (chunked_ && !http11) closeAfter_ = true;  // HTTP/1.0 has no chunks: the end is the close
    std::string text = std::string(StatusText(status_));
    if (text.empty()) text = fmt::format("status code {}", status_);
    std::string h = fmt::format("HTTP/{}.{} {} {}\r\n", r_.versionMajor, r_.versionMinor == 0 ? 0 : 1, status_, text);
    std::vector<const std::pair<std::string, std::string>*> fields;
    for (const auto& kv : sentHeader_.All())
        if (!EqualFold(kv.first, "Connection") && !EqualFold(kv.first, "Content-Length") &&
            !EqualFold(kv.first, "Transfer-Encoding"))
            fields.push_back(&kv);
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
    h += dateNow();
    h += "\r\n";
    if (contentLength && bodyAllowed()) h += fmt::format("Content-Length: {}\r\n", *contentLength);
    h += "\r\n";
    return h;
}

bool connResponseWriter::sendHeader(std::optional<size_t> contentLength) {
    if (!writeAll(s_.fd(), {headerText(contentLength)})) writeFailed_ = true;
    return !writeFailed_;
}

bool connResponseWriter::sendBody(std::string_view data) {
    if (data.empty() || writeFailed_ || r_.method == "HEAD") return !writeFailed_;
    bool http11 = r_.versionMajor == 1 && r_.versionMinor >= 1;
    bool ok = chunked_ && http11 ? writeAll(s_.fd(), {fmt::format("{:x}\r\n", data.size()), data, "\r\n"})
                                 : writeAll(s_.fd(), {data});
    if (!ok) writeFailed_ = true;
    return ok;
}

bool connResponseWriter::finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (!headerOnWire_) {
        // A whole answer held back goes out in one write: one system call, one segment.
        std::string head = headerText(r_.method == "HEAD" ? headBytes_ : body_.size());
        std::string_view body = bodyAllowed() && r_.method != "HEAD" ? std::string_view(body_) : std::string_view();
        if (!writeAll(s_.fd(), {head, body})) writeFailed_ = true;
    } else {
        sendBody(body_);
        bool http11 = r_.versionMajor == 1 && r_.versionMinor >= 1;
        if (chunked_ && http11 && r_.method != "HEAD" && !writeFailed_ && !writeAll(s_.fd(), {"0\r\n\r\n"}))
            writeFailed_ = true;
    }
    body_.clear();
    return !closeAfter_ && !writeFailed_;
}

void Session::timedOut(std::string_view waitingFor) const {
    auto l = log::Instance();
    if (l.Enabled(log::Level::Debug))
        l.Debug("http: connection timed out",
                {log::String("remoteAddr", remoteAddr_), log::String("waitingFor", std::string(waitingFor))});
}

bool Session::waitForRequest(bool first) {
    // The first request's head is due within the head time-out of the accept; a later one
    // may be awaited for the idle time-out.
    auto limit = first ? st_->opts.headerTimeout : st_->opts.idleTimeout;
    std::optional<SteadyTime> until;
    if (limit.count() > 0) until = (first ? acceptedAt_ : std::chrono::steady_clock::now()) + limit;
    pollfd p[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {st_->stopFd, POLLIN, 0}};
    for (;;) {
        int n = ::poll(p, 2, until ? msUntil(*until) : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            timedOut(first ? "request head" : "next request");
            return false;
        }
        // A request that has begun to arrive is served, even while stopping; an idle connection
        // just closes when the server stops.
        return (p[0].revents & POLLIN) != 0;
    }
}

void Session::writePlainError(int status, std::string_view detail) {
    std::string body = fmt::format("{} {}", status, StatusText(status));
    if (!detail.empty()) body += ": " + std::string(detail);
    writeAll(fd_, {fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
                               status, StatusText(status)),
                   body});
}

bool Session::serveOne(bool first) {
    Request r;
    requestParser parser;
    parser.req = &r;
    parser.header_limit(static_cast<std::uint32_t>(st_->opts.maxHeaderBytes));
    parser.body_limit(boost::none);  // bodies stream to the handler: no size limit here
    beast::error_code ec;
    if (auto limit = st_->opts.headerTimeout; limit.count() > 0)
        stream_.expireAt((first ? acceptedAt_ : std::chrono::steady_clock::now()) + limit);
    bhttp::read_header(stream_, buf_, parser, ec);
    stream_.expireAt(std::nullopt);
    if (stream_.timedOut()) {
        timedOut("request head");
        return false;
    }
    if (ec) {
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof ||
            ec.category() == boost::system::system_category())
            return false;  // the peer went away; nobody to answer
        if (ec == bhttp::error::header_limit) writePlainError(431, "");
        else writePlainError(400, "");
        return false;
    }
    r.remoteAddr = remoteAddr_;
    size_t hosts = parser.hosts;
    if (r.versionMajor != 1) {
        writePlainError(505, "");
        return false;
    }
    if (r.versionMinor >= 1 && hosts == 0 && r.method != "CONNECT") {
        writePlainError(400, "missing required Host header");
        return false;
    }
    if (hosts > 1) {
        writePlainError(400, "too many Host headers");
        return false;
    }
    if (!ParseRequestTarget(r)) {
        writePlainError(400, "");
        return false;
    }
    if (auto cl = parser.content_length()) r.contentLength = static_cast<int64_t>(*cl);
    else r.contentLength = parser.chunked() ? -1 : 0;

    bool expectContinue = false;
    if (std::string expect = r.header.Get("Expect"); !expect.empty()) {
        if (EqualFold(expect, "100-continue") && r.versionMinor >= 1) {
            expectContinue = !parser.is_done();
        } else {
            writePlainError(417, "");
            return false;
        }
    }

    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    r.ctx = ctx;
    // A body may take as long as it keeps moving.
    stream_.quietLimit(st_->opts.bodyTimeout);
    struct QuietOff {
        FdStream& s;
        ~QuietOff() { s.quietLimit(std::chrono::milliseconds(0)); }
    } quietOff{stream_};
    connBodyReader body(*this, parser, expectContinue);
    body.cancel = cancel;
    bool armed = false;
    auto watchHangup = [&] {
        // With the next request already buffered the client is plainly still there.
        if (!armed && buf_.size() == 0 && hangup_) {
            hangup_->Arm(cancel);
            armed = true;
        }
    };
    body.onEnd = watchHangup;
    r.body = &body;

    connResponseWriter w(*this, r, parser.keep_alive());
    w.mustClose = [&] {
        if (body.Done() || body.Failed()) return body.Failed();
        // The client waits for our go-ahead before sending the body: it will never come now.
        if (body.ContinuePending()) return true;
        auto rem = body.Remaining();
        return rem && *rem > kMaxPostHandlerReadBytes;
    };

    bool aborted = false;
    if (body.Done()) watchHangup();
    if (r.method == "OPTIONS" && r.requestURI == "*") {
        w.Header().Set("Content-Length", "0");
    } else {
        try {
            st_->opts.handler(w, r);
        } catch (const AbortHandler&) {
            aborted = true;
        } catch (const std::exception& e) {
            log::Instance().Error(fmt::format("http: panic serving {}: {}", remoteAddr_, e.what()));
            aborted = true;
        } catch (...) {
            log::Instance().Error(fmt::format("http: panic serving {}", remoteAddr_));
            aborted = true;
        }
    }
    if (armed) hangup_->Disarm();
    if (stream_.timedOut()) timedOut("request body");
    bool again = !aborted && w.finish();
    cancel();
    if (!again) return false;
    if (!body.Done()) {
        if (body.Failed() || body.ContinuePending()) return false;
        // Drop what the handler left unread, within bounds, so the connection can go on.
        char scratch[16384];
        size_t dropped = 0;
        while (!body.Done()) {
            auto n = body.Read(scratch, sizeof scratch);
            if (!n) {
                if (body.Done()) break;
                return false;
            }
            dropped += *n;
            if (dropped > kMaxPostHandlerReadBytes) return false;
        }
    }
    return !stopping();
}

void Session::Run() {
    if (st_->hangups) hangup_ = st_->hangups->Register(fd_);
    state(ConnState::New);
    for (bool first = true;; first = false) {
        if (buf_.size() == 0 && !waitForRequest(first)) break;
        state(ConnState::Active);
        bool again = false;
        try {
            again = serveOne(first);
        } catch (const std::exception& e) {
            // Nothing the parser throws may take the process down: this connection just ends.
            log::Instance().Error(fmt::format("http: error serving {}: {}", remoteAddr_, e.what()));
        }
        if (!again) break;
        state(ConnState::Idle);
    }
    state(ConnState::Closed);
    if (st_->hangups) st_->hangups->Unregister(hangup_);
    st_->removeConn(id_);  // before the close: Shutdown may still cut this descriptor until then
    ::close(fd_);
}


}  // namespace

void ServeConnection(std::shared_ptr<HTTPServer::State> st, uint64_t id, AcceptedConn c) {
    Session(std::move(st), id, std::move(c)).Run();
}

}  // namespace vq::apiserver
