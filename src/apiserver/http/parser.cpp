// The one file of the HTTP server that includes Beast: its parser reads the head and the body
// off an FdStream through the small adapter below.
#include "apiserver/http/parser.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace vq::apiserver::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// Request buffers this large are mapped on their own, so that their pages go back to the
// system when they are freed. From the heap they would stay with the thread's arena, and a
// crowd of clients that each sent most of a head and went away would leave the process big.
constexpr size_t kMappedBufferBytes = 128 << 10;
// Body bytes asked of the socket at once. Beast reads no more than the buffer's free room, and
// the buffer is only as large as the head needed: a body would come 512 bytes per call.
constexpr size_t kBodyReadBytes = 64 << 10;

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

// An FdStream as a Beast SyncReadStream; a read that timed out fails with timed_out.
class beastStream {
public:
    explicit beastStream(FdStream& s) : s_(s) {}

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            auto n = s_.ReadSome(static_cast<char*>(b.data()), b.size());
            if (n) {
                ec = {};
                return *n;
            }
            if (n.error().Is(core::ErrEOF)) ec = net::error::eof;
            else if (n.error().Is(ErrReadTimedOut)) ec = net::error::timed_out;
            else ec.assign(n.error().Errno(), boost::system::system_category());
            return 0;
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
    FdStream& s_;
};

// The request line and fields go straight into the Request, body bytes straight into the
// reader's buffer.
class requestParser final : public bhttp::basic_parser<true> {
public:
    Request* req = nullptr;
    size_t hosts = 0;
    char* out = nullptr;
    size_t outSize = 0;
    // Body bytes taken of a body with a Content-Length. Counted here rather than asked of
    // content_length_remaining(): GCC 12 takes that one's empty result for an uninitialised
    // read when it optimises, a false warning that would fail the build.
    uint64_t lengthBodyTaken = 0;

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
    size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        size_t n = put(body, ec);
        lengthBodyTaken += n;
        return n;
    }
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

// Errors that mean the peer went away, or the socket failed, rather than a bad request.
bool peerGone(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof ||
           ec.category() == boost::system::system_category();
}

}  // namespace

struct ConnBuffer::Impl {
    beast::basic_flat_buffer<bufferAllocator<char>> buf;
};

ConnBuffer::ConnBuffer() : impl_(std::make_unique<Impl>()) {}
ConnBuffer::~ConnBuffer() = default;
size_t ConnBuffer::Size() const { return impl_->buf.size(); }

struct RequestParser::Impl {
    requestParser p;
};

RequestParser::RequestParser(Request& req, size_t maxHeaderBytes) : impl_(std::make_unique<Impl>()) {
    impl_->p.req = &req;
    impl_->p.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    impl_->p.body_limit(boost::none);  // bodies stream to the handler: no size limit here
}

RequestParser::~RequestParser() = default;

HeadResult RequestParser::ReadHeader(FdStream& s, ConnBuffer& b) {
    beast::error_code ec;
    beastStream bs(s);
    bhttp::read_header(bs, b.impl().buf, impl_->p, ec);
    if (!ec) return HeadResult::Ok;
    if (peerGone(ec)) return HeadResult::Gone;
    return ec == bhttp::error::header_limit ? HeadResult::TooLarge : HeadResult::Invalid;
}

BodyPiece RequestParser::ReadBody(FdStream& s, ConnBuffer& b, char* out, size_t n) {
    auto& p = impl_->p;
    p.out = out;
    p.outSize = n;
    beast::error_code ec;
    auto& buf = b.impl().buf;
    if (buf.capacity() < kBodyReadBytes) buf.reserve(kBodyReadBytes);
    beastStream bs(s);
    bhttp::read_some(bs, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    BodyPiece piece;
    piece.n = n - p.outSize;
    p.out = nullptr;
    p.outSize = 0;
    if (ec) piece.err = peerGone(ec) ? core::ErrUnexpectedEOF : core::Error::New("http: invalid request body: " + ec.message());
    return piece;
}

size_t RequestParser::Hosts() const { return impl_->p.hosts; }
bool RequestParser::Done() const { return impl_->p.is_done(); }
bool RequestParser::Chunked() const { return impl_->p.chunked(); }
bool RequestParser::KeepAlive() const { return impl_->p.keep_alive(); }

std::optional<uint64_t> RequestParser::ContentLength() const {
    auto cl = impl_->p.content_length();
    return cl ? std::optional<uint64_t>(*cl) : std::nullopt;
}

std::optional<uint64_t> RequestParser::Remaining() const {
    auto cl = ContentLength();
    if (!cl) return std::nullopt;
    return *cl - impl_->p.lengthBodyTaken;
}

}  // namespace vq::apiserver::http
