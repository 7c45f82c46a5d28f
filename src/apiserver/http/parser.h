// The request parser of the HTTP server: reads a request head off a connection into a Request
// (the request line and fields, no limit on one field below the head's limit) and then its
// body, a piece at a time, straight into the reader's buffer. The parsing library stays inside
// parser.cpp. A ConnBuffer and a RequestParser belong to one connection's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apiserver/http.h"
#include "apiserver/http/stream.h"

namespace vq::apiserver::http {

// The bytes read off one connection and not parsed yet: what arrived past one request belongs
// to the next, so it lives as long as the connection.
class ConnBuffer {
public:
    ConnBuffer();
    ~ConnBuffer();
    ConnBuffer(const ConnBuffer&) = delete;
    ConnBuffer& operator=(const ConnBuffer&) = delete;
    size_t Size() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// How reading a request head ended.
enum class HeadResult {
    Ok,
    // The peer went away (or the socket failed) before the head was whole: nobody to answer.
    Gone,
    // The head is larger than the limit (431).
    TooLarge,
    // Not a valid request head (400).
    Invalid,
};

// How reading a piece of the body ended, beside the bytes it gave.
struct BodyPiece {
    size_t n = 0;
    // Set when the read failed: the peer went away (core::ErrUnexpectedEOF) or the body is
    // not valid ("http: invalid request body: ...").
    std::optional<core::Error> err;
};

class RequestParser {
public:
    // Fills req as the head arrives; maxHeaderBytes bounds the whole head.
    RequestParser(Request& req, size_t maxHeaderBytes);
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    HeadResult ReadHeader(FdStream& s, ConnBuffer& b);
    // Up to n body bytes into out; n == 0 with no error only once the body has ended.
    BodyPiece ReadBody(FdStream& s, ConnBuffer& b, char* out, size_t n);

    // The number of Host fields the head carried.
    size_t Hosts() const;
    bool Done() const;
    bool Chunked() const;
    bool KeepAlive() const;
    std::optional<uint64_t> ContentLength() const;
    // What is still to come, when the head said so.
    std::optional<uint64_t> Remaining() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vq::apiserver::http
